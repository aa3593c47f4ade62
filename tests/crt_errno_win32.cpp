// On Windows errno is the C runtime's _errno() function. The driver's import table says which
// C runtime DLL it takes _errno from, and its bound entry is the very routine the driver calls.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "tests/crt_errno.h"

bool crt_errno_of(void* library, CrtErrno& out) {
    out = CrtErrno{};
    const auto* base = static_cast<const unsigned char*>(library);
    if (base == nullptr) return false;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return false;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return false;
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return false;
    for (const auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         d->Name != 0; ++d) {
        // The lookup table keeps the names; the address table holds what the loader bound.
        const DWORD lookup = d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk;
        const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + lookup);
        const auto* bound = reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++bound) {
            if (IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal)) continue;
            const auto* by_name =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), "_errno") != 0) continue;
            out.location = reinterpret_cast<int* (*)()>(static_cast<uintptr_t>(bound->u1.Function));
            std::snprintf(out.runtime, sizeof out.runtime, "%s",
                          reinterpret_cast<const char*>(base + d->Name));
            return true;
        }
    }
    return false;
}
