// A storm of SIGALRM for the native tests: while one is in scope, the process gets a signal
// every 200 us, handled without SA_RESTART, so every interruptible system call of the thread
// under test keeps failing with EINTR. Hosts that use timers or profilers live like this.
#pragma once

#if !defined(_WIN32)
#include <signal.h>
#include <sys/time.h>

#include <atomic>

inline std::atomic<long> signal_storm_count{0};

inline void signal_storm_handler(int) {
    signal_storm_count.fetch_add(1, std::memory_order_relaxed);
}

struct SignalStorm {
    struct sigaction previous {};

    SignalStorm() {
        struct sigaction action {};
        action.sa_handler = signal_storm_handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
        sigaction(SIGALRM, &action, &previous);
        const itimerval every{{0, 200}, {0, 200}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~SignalStorm() {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous, nullptr);
    }
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;
};
#endif
