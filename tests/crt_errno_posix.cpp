// Natively errno is glibc's __errno_location(); looked up through the driver library's handle,
// the symbol resolves in the library's own dependencies, the C library it uses.
#include <dlfcn.h>

#include <cstdio>

#include "tests/crt_errno.h"

bool crt_errno_of(void* library, CrtErrno& out) {
    out = CrtErrno{};
    if (library == nullptr) return false;
    out.location = reinterpret_cast<int* (*)()>(dlsym(library, "__errno_location"));
    if (out.location == nullptr) return false;
    Dl_info info{};
    const char* name = dladdr(reinterpret_cast<void*>(out.location), &info) != 0 && info.dli_fname != nullptr
                           ? info.dli_fname
                           : "the C library";
    std::snprintf(out.runtime, sizeof out.runtime, "%s", name);
    return true;
}
