// Run-time loading on Windows.
#include <windows.h>

#include <cstdio>

#include "tools/dynlib.h"

const char* const dynlib_driver_name = "canhub.dll";
const char* const dynlib_virtual_adapter_name = "PCAN_USB.dll";

static char last_error[128];

void* dynlib_open(const char* name) {
    HMODULE module = LoadLibraryA(name);
    if (module == nullptr) std::snprintf(last_error, sizeof last_error, "error %lu", GetLastError());
    return reinterpret_cast<void*>(module);
}

void* dynlib_symbol(void* library, const char* name) {
    FARPROC proc = GetProcAddress(static_cast<HMODULE>(library), name);
    if (proc == nullptr) std::snprintf(last_error, sizeof last_error, "%s not found", name);
    return reinterpret_cast<void*>(proc);
}

void dynlib_close(void* library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

const char* dynlib_error() {
    return last_error;
}
