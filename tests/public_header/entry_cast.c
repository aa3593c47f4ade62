// Compiled by the public-header tests as C99, C11 and C++ with -Wall -Wextra -pedantic -Werror
// (tests/public_header.cmake): the two ways the header's opening comment gives to turn the
// loader's address into an entry point's type compile without a warning. With the MinGW-w64
// compilers it is the GetProcAddress form, natively the dlsym one. A plain cast of FARPROC to
// the entry point's type warns (-Wcast-function-type); CANHUB_TEST_PLAIN_CAST keeps that
// cast, and the test that defines it expects the warning, so the check is known to bite.
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <string.h>

#include "canhub.h"

canOpen_driver_fn canhub_find_open(void* library);
canReceive_driver_fn canhub_find_receive(void* library);

canOpen_driver_fn canhub_find_open(void* library) {
#ifdef _WIN32
#ifdef CANHUB_TEST_PLAIN_CAST
    return (canOpen_driver_fn)GetProcAddress((HMODULE)library, "canOpen_driver");
#else
    return (canOpen_driver_fn)(canhub_function)GetProcAddress((HMODULE)library, "canOpen_driver");
#endif
#else
    canOpen_driver_fn open_port;
    void* address = dlsym(library, "canOpen_driver");
#ifdef CANHUB_TEST_PLAIN_CAST
    open_port = (canOpen_driver_fn)address;
#else
    memcpy(&open_port, &address, sizeof open_port);
#endif
    return open_port;
#endif
}

canReceive_driver_fn canhub_find_receive(void* library) {
#ifdef _WIN32
    return (canReceive_driver_fn)(canhub_function)GetProcAddress((HMODULE)library, "canReceive_driver");
#else
    canReceive_driver_fn receive;
    void* address = dlsym(library, "canReceive_driver");
    memcpy(&receive, &address, sizeof receive);
    return receive;
#endif
}
