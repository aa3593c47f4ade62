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

bool bench_setenv(const char* name, const char* value) {
    return setenv(name, value, 1) == 0;
}

const char* bench_platform_name() {
    return "Linux";
}

bool driver_signals_counted() {
    return true;
}
