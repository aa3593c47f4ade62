// Loading a shared library by name at run time, as every host of canhub does: LoadLibraryA and
// GetProcAddress on Windows, dlopen and dlsym natively. The build links one implementation.
#pragma once

// nullptr when the library cannot be loaded; dynlib_error() then says why.
void* dynlib_open(const char* name);
void* dynlib_symbol(void* library, const char* name);
void dynlib_close(void* library);
const char* dynlib_error();

// File names of the driver and of the virtual adapter on this platform.
extern const char* const dynlib_driver_name;
extern const char* const dynlib_virtual_adapter_name;
