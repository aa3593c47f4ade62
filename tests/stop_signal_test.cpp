// The host tool's running flag natively: SIGINT and SIGTERM clear it whichever thread the
// kernel hands them to, and the main thread sees the change. A process-directed signal goes to
// any thread that does not block it (a receive thread of `canhub dump`, the virtual adapter's
// bus thread), and `timeout` passes a Ctrl-C on to its child twice (to the child and to its
// process group), so two threads may run the handler at once while the main loop reads the flag.
// Under ThreadSanitizer a flag that is not atomic shows up here as a data race.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tools/system/stop_signal.h"

namespace {

// A thread that only waits until it is told to end, so that a signal can be sent to it. The
// constructor returns once the thread runs its loop: a signal sent while the thread is still
// being set up can be lost under ThreadSanitizer, whose handler then finds no thread state.
struct IdleThread {
    std::atomic<bool> running{false};
    std::atomic<bool> done{false};
    std::thread thread{[this] {
        running.store(true);
        while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }};
    IdleThread() {
        while (!running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~IdleThread() {
        done.store(true);
        thread.join();
    }
};

// Reads the flag from this thread until it clears, as the subcommands' loops do; false when it
// is still set after `ms` milliseconds.
bool flag_clears(int ms) {
    for (int i = 0; i < ms; ++i) {
        if (!g_running) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !g_running;
}

// Sends the signal to `target` until this thread sees the flag clear, at most 10 s in all.
// Sent again after each 100 ms: under load ThreadSanitizer's runtime sometimes drops a signal
// sent to a sleeping thread (a few in a hundred in a probe of its own; never without it).
bool signal_clears_flag(pthread_t target, int signal) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (pthread_kill(target, signal) != 0) return false;
        if (flag_clears(100)) return true;
    }
    return false;
}

class StopSignal : public ::testing::TestWithParam<int> {
   protected:
    void SetUp() override {
        stop_signal_install();
        g_running = true;
    }
};

TEST_P(StopSignal, HandlerIsInstalledWithoutRestart) {
    // Without SA_RESTART a main thread asleep in a system call wakes and looks at the flag.
    struct sigaction current {};
    ASSERT_EQ(sigaction(GetParam(), nullptr, &current), 0);
    EXPECT_NE(current.sa_handler, SIG_DFL);
    EXPECT_NE(current.sa_handler, SIG_IGN);
    EXPECT_EQ(current.sa_flags & SA_RESTART, 0);
}

TEST_P(StopSignal, SignalOnAnotherThreadClearsTheFlagSeenByThisOne) {
    IdleThread other;
    EXPECT_TRUE(signal_clears_flag(other.thread.native_handle(), GetParam()));
}

TEST_P(StopSignal, SignalTwiceOnTwoThreadsAtOnce) {
    // The double Ctrl-C of `timeout`: one delivery on this thread, one on another, repeated so
    // that the two handlers overlap at least now and then.
    IdleThread other;
    for (int round = 0; round < 50; ++round) {
        g_running = true;
        ASSERT_EQ(pthread_kill(other.thread.native_handle(), GetParam()), 0);
        ASSERT_EQ(pthread_kill(pthread_self(), GetParam()), 0);
        ASSERT_TRUE(flag_clears(10000)) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SIGINT ? std::string("SIGINT") : std::string("SIGTERM");
                         });

}  // namespace
