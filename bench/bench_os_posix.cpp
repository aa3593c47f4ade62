// System services of the bench natively: CPU time from getrusage and the environment through
// setenv.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench_common.h"

double process_cpu_seconds() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return -1.0;
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool ensure_private_virtual_bus() {
    const char* bus = std::getenv("CANHUB_VIRTUAL_BUS");
    if (bus == nullptr) return setenv("CANHUB_VIRTUAL_BUS", "private", 0) == 0;
    if (std::strcmp(bus, "private") == 0) return true;
    std::fprintf(stderr,
                 "canhub bench: CANHUB_VIRTUAL_BUS is '%s'; the bench runs on a private virtual bus only,\n"
                 "so that it neither disturbs nor is disturbed by other processes. Unset it or set it to 'private'.\n",
                 bus);
    return false;
}

const char* bench_platform_name() {
    return "Linux";
}

bool driver_signals_counted() {
    return true;
}
