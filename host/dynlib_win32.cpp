// Run-time loading on Windows.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "host/dynlib.h"

const char* const dynlib_driver_name = "canhub.dll";
const char* const dynlib_virtual_adapter_name = "PCAN_USB.dll";

static char last_error[160];

void* dynlib_open(const char* name) {
    HMODULE module = LoadLibraryA(name);
    if (module == nullptr) {
        // The system's own wording, on one line; "module not found" also means that a library
        // this one needs (for canhub.dll, PCAN_USB.dll) is missing.
        const DWORD code = GetLastError();
        char text[96] = "";
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                       sizeof text, nullptr);
        for (char* p = text; *p != '\0'; ++p) {
            if (*p == '\r' || *p == '\n') *p = ' ';
        }
        size_t length = std::strlen(text);
        while (length > 0 && text[length - 1] == ' ') text[--length] = '\0';
        std::snprintf(last_error, sizeof last_error, "error %lu%s%s", code, length > 0 ? ": " : "", text);
    }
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
