// Races between opens and closes: the adapter's service state must never be left half-done
// when the first opens or the last closes of several threads meet.
#include <atomic>
#include <vector>

#include "driver_fixture.h"

using LifecycleRace = DriverTest;

TEST_F(LifecycleRace, SimultaneousFirstOpensShareOneReceiveEvent) {
    constexpr int threads = 8;
    std::atomic<int> ready{0};
    std::vector<std::thread> openers;
    for (int p = 0; p < threads; ++p) {
        openers.emplace_back([&, p] {
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            EXPECT_EQ(canOpen_driver(&desc[p]), &desc[p]);
        });
    }
    for (std::thread& t : openers) t.join();
    for (int p = 0; p < threads; ++p) track(&desc[p]);

    const SimCounters c = counters();
    EXPECT_EQ(c.init_calls, 1);
    EXPECT_EQ(c.registered, rx_event.handle);
    if (plat_events_alive() >= 0) {
        EXPECT_EQ(plat_events_alive(), threads + 1) << "one wake event per port and one receive event";
    }
}

TEST_F(LifecycleRace, AnOpenPortAlwaysHasTheAdapterInService) {
    // Each thread opens and closes its own port over and over, so the close of the last port
    // keeps meeting other threads' opens. Whoever holds a port must find the adapter up.
    constexpr int threads = 4;
    constexpr int rounds = 300;
    std::atomic<int> not_in_service{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                if (canOpen_driver(&desc[t]) != &desc[t]) {
                    ++not_in_service;
                    continue;
                }
                const SimCounters c = counters();
                if (c.registered == plat_no_event) ++not_in_service;
                if (round % 3 == 0) {
                    CanFrame frame = make_frame(static_cast<uint16_t>(0x100 + t), 1);
                    canSend_driver(&desc[t], &frame);
                }
                canClose_driver(&desc[t]);
            }
        });
    }
    for (std::thread& t : workers) t.join();

    EXPECT_EQ(not_in_service.load(), 0);
    const SimCounters c = counters();
    EXPECT_EQ(c.initialised, 0);
    EXPECT_EQ(c.registered, plat_no_event);
    EXPECT_EQ(rx_event.handle, plat_no_event);
}

TEST_F(LifecycleRace, ReceiveCallsOutliveTheLastCloseSafely) {
    // Receive calls blocked on every port while all ports close at once: each must return 1,
    // and the events they held must be gone once they have.
    constexpr int ports = 6;
    for (int round = 0; round < 20; ++round) {
        for (int p = 0; p < ports; ++p) ASSERT_EQ(canOpen_driver(&desc[p]), &desc[p]);
        std::vector<std::thread> receivers;
        std::atomic<int> ended{0};
        for (int p = 0; p < ports; ++p) {
            receivers.emplace_back([&, p] {
                CanFrame out{};
                while (canReceive_driver(&desc[p], &out) == 0) {
                }
                ++ended;
            });
        }
        std::vector<std::thread> closers;
        for (int p = 0; p < ports; ++p) closers.emplace_back([&, p] { canClose_driver(&desc[p]); });
        for (std::thread& t : closers) t.join();
        for (std::thread& t : receivers) t.join();
        EXPECT_EQ(ended.load(), ports);
        if (plat_events_alive() >= 0) {
            ASSERT_EQ(plat_events_alive(), 0) << "round " << round;
        }
        EXPECT_EQ(counters().registered, plat_no_event);
    }
}
