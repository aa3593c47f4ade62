// The wake of `canhub serve`'s poll (tools/serve_net.h) as its intake uses it: a thread that
// adds entries to a list and gives the wake only when it finds the list empty, and a polling
// thread that takes the whole list after each poll. Every entry must be taken soon after it
// was added: a wake swallowed by the poll would leave the wake marked as given with no byte on
// its way, so no later net_wake would ever wake the poll again and entries would wait for the
// poll's time-out (an hour in the server).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>

#include "tools/serve_net.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(ServeWake, EveryEntryIsTakenAfterAWakeFromAnotherThread) {
    char error[160] = "";
    ASSERT_TRUE(net_start(error, sizeof error)) << error;
    std::mutex lock;
    int64_t pending = 0;  // entries added and not yet taken
    Clock::time_point oldest{};
    std::atomic<bool> done{false};
    constexpr int64_t entries = 200000;
    constexpr auto run_for = std::chrono::seconds(20);

    std::thread producer([&] {
        std::minstd_rand random(7);
        const Clock::time_point end = Clock::now() + run_for;
        for (int64_t i = 0; i < entries && Clock::now() < end; ++i) {
            bool wake = false;
            {
                std::lock_guard<std::mutex> hold(lock);
                if (pending++ == 0) {
                    oldest = Clock::now();
                    wake = true;
                }
            }
            if (wake) net_wake();
            // Irregular gaps, so entries come at every point of the polling thread's round.
            if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 50));
        }
        done.store(true);
        net_wake();
    });

    // The poll's own limit is long; an entry left waiting half of it was never woken for. Every
    // other round the poll returns at once, as the server's does when a socket is ready, so a
    // wake may come while the poll is not waiting and be found by the next one with nothing new
    // to take.
    constexpr int poll_ms = 4000;
    int64_t slept_through = 0;
    std::minstd_rand random(11);
    for (;;) {
        const bool finished = done.load();
        const bool at_once = random() % 2 == 0;
        net_poll(nullptr, 0, at_once ? 0 : poll_ms);
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> hold(lock);
        if (pending > 0 && now - oldest > std::chrono::milliseconds(poll_ms / 2)) ++slept_through;
        pending = 0;
        if (finished || slept_through > 0) break;
    }
    producer.join();
    net_finish();
    EXPECT_EQ(slept_through, 0) << "the poll slept through a wake with entries waiting";
}

}  // namespace
