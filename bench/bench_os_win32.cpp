// System services of the bench on Windows: CPU time from GetProcessTimes, the environment through
// _putenv_s, whether the process runs under Wine, and the pauses of the platform layer (Sleep,
// WaitForSingleObject).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench_common.h"

double process_cpu_seconds() {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user) == 0) return -1.0;
    // FILETIME counts 100 ns units.
    const auto seconds = [](const FILETIME& t) {
        const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
        return static_cast<double>(ticks) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

bool bench_setenv(const char* name, const char* value) {
    return _putenv_s(name, value) == 0;
}

const char* bench_platform_name() {
    // Wine's ntdll exports wine_get_version; Windows' does not.
    static char name[64] = "Windows";
    using version_fn = const char* (*)();
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto version =
        ntdll != nullptr
            ? reinterpret_cast<version_fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))
            : nullptr;
    if (version != nullptr) std::snprintf(name, sizeof name, "Windows (Wine %s)", version());
    return name;
}

bool driver_signals_counted() {
    return false;
}

// The pauses of the driver, as the Win32 platform layer makes them. Their length follows the
// process's timer resolution: the bench neither raises nor lowers it (no timeBeginPeriod).
bool time_pauses(PauseKind kind, int64_t* samples_ns, int count) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "");  // auto-reset, unsignalled, as the driver's
    if (event == nullptr) {
        std::fprintf(stderr, "canhub bench: CreateEventA failed (error %lu)\n", GetLastError());
        return false;
    }
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        const int64_t started = now_ns();
        switch (kind) {
            case PauseKind::sleep_1ms: Sleep(1); break;
            case PauseKind::wait_1ms: ok = WaitForSingleObject(event, 1) == WAIT_TIMEOUT; break;
            case PauseKind::wait_15ms: ok = WaitForSingleObject(event, 15) == WAIT_TIMEOUT; break;
        }
        samples_ns[i] = now_ns() - started;
    }
    if (!ok) std::fprintf(stderr, "canhub bench: a timed wait on an unsignalled event did not time out\n");
    CloseHandle(event);
    return ok;
}
