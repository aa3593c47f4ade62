// System services of the bench natively: CPU time from getrusage, the environment through
// setenv, and the pauses of the platform layer (nanosleep, pthread_cond_timedwait).
#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

namespace {

// One timed wait on a condition variable nobody signals, as the POSIX platform layer waits
// for its events: until the CLOCK_MONOTONIC deadline, waking early only spuriously.
bool timed_wait(pthread_cond_t& cond, pthread_mutex_t& mutex, long ms) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += ms * 1000000L;
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
    pthread_mutex_lock(&mutex);
    int rc = 0;
    while (rc == 0) rc = pthread_cond_timedwait(&cond, &mutex, &deadline);
    pthread_mutex_unlock(&mutex);
    return rc == ETIMEDOUT;
}

}  // namespace

bool time_pauses(PauseKind kind, int64_t* samples_ns, int count) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_t cond;
    pthread_cond_init(&cond, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        const int64_t started = now_ns();
        switch (kind) {
            case PauseKind::sleep_1ms: {
                timespec left{0, 1000000L};
                while (nanosleep(&left, &left) != 0 && errno == EINTR) {
                }
                break;
            }
            case PauseKind::wait_1ms: ok = timed_wait(cond, mutex, 1); break;
            case PauseKind::wait_15ms: ok = timed_wait(cond, mutex, 15); break;
        }
        samples_ns[i] = now_ns() - started;
    }
    if (!ok) std::fprintf(stderr, "canhub bench: a timed wait on a condition variable failed\n");
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
    return ok;
}
