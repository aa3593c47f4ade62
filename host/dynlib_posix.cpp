// Run-time loading natively.
#include <dlfcn.h>

#include "host/dynlib.h"

const char* const dynlib_driver_name = "libcanhub.so";
const char* const dynlib_virtual_adapter_name = "libPCAN_USB.so";

void* dynlib_open(const char* name) {
    return dlopen(name, RTLD_NOW);
}

void* dynlib_symbol(void* library, const char* name) {
    return dlsym(library, name);
}

void dynlib_close(void* library) {
    dlclose(library);
}

const char* dynlib_error() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}
