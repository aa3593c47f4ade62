// The cross-process bench's system half on Windows: CreateProcess and a bounded wait for the
// children, two anonymous pipes inherited by `PROGRAM --raw-echo READ WRITE` for the raw echo.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/cross_process.h"

namespace {

bool start(const char* program, const char* command_line, bool inherit, CrossChild* out) {
    static char line[4096];
    std::snprintf(line, sizeof line, "%s", command_line);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    (void)program;  // found through the command line's first word, with or without .exe
    if (!CreateProcessA(nullptr, line, nullptr, nullptr, inherit ? TRUE : FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        return false;
    }
    CloseHandle(info.hThread);
    out->handle = reinterpret_cast<intptr_t>(info.hProcess);
    return true;
}

}  // namespace

bool cross_spawn(const char* program, const char* const* argv, CrossChild* out) {
    char line[4096];
    size_t used = 0;
    for (int i = 0; argv[i] != nullptr && used < sizeof line; ++i) {
        used += static_cast<size_t>(
            std::snprintf(line + used, sizeof line - used, i == 0 ? "\"%s\"" : " %s", argv[i]));
    }
    return used < sizeof line && start(program, line, false, out);
}

int cross_wait(CrossChild* child, uint32_t timeout_ms) {
    const HANDLE process = reinterpret_cast<HANDLE>(child->handle);
    if (WaitForSingleObject(process, timeout_ms) != WAIT_OBJECT_0) {
        TerminateProcess(process, 9);
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
        return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return static_cast<int>(code);
}

bool raw_echo_start(const char* program, RawLink* link) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE down_read = nullptr, down_write = nullptr, up_read = nullptr, up_write = nullptr;
    if (!CreatePipe(&down_read, &down_write, &inherit, 0)) return false;
    if (!CreatePipe(&up_read, &up_write, &inherit, 0)) return false;
    SetHandleInformation(down_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(up_read, HANDLE_FLAG_INHERIT, 0);
    char line[600];
    std::snprintf(line, sizeof line, "\"%s\" --raw-echo %llu %llu", program,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(down_read)),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(up_write)));
    const bool started = start(program, line, true, &link->child);
    CloseHandle(down_read);
    CloseHandle(up_write);
    link->to_child = reinterpret_cast<intptr_t>(down_write);
    link->from_child = reinterpret_cast<intptr_t>(up_read);
    return started;
}

bool raw_round_trip(RawLink* link, uint8_t* message) {
    DWORD done = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(link->to_child), message, raw_message_size, &done, nullptr) ||
        done != raw_message_size) {
        return false;
    }
    DWORD got = 0;
    while (got < raw_message_size) {
        DWORD part = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(link->from_child), message + got, raw_message_size - got,
                      &part, nullptr) ||
            part == 0) {
            return false;
        }
        got += part;
    }
    return true;
}

void raw_echo_stop(RawLink* link) {
    CloseHandle(reinterpret_cast<HANDLE>(link->to_child));
    CloseHandle(reinterpret_cast<HANDLE>(link->from_child));
    cross_wait(&link->child, 5000);
}

int raw_echo_child(const char* read_handle, const char* write_handle) {
    const HANDLE in =
        reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(read_handle, nullptr, 10)));
    const HANDLE out =
        reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(write_handle, nullptr, 10)));
    uint8_t message[raw_message_size];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in, message, sizeof message, &got, nullptr) || got == 0) return 0;
        DWORD done = 0;
        if (!WriteFile(out, message, got, &done, nullptr) || done != got) return 0;
    }
}

bool cross_setenv(const char* name, const char* value) {
    return SetEnvironmentVariableA(name, value) != 0 && _putenv_s(name, value) == 0;
}

uint32_t cross_pid() {
    return GetCurrentProcessId();
}
