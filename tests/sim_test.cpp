// Behaviour of the virtual adapter, through the five vendor operations and the control API:
// the receive FIFO, the receive event, scripted answers, init and close, the bus log, and
// serialisation of calls from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "adapter/pcan_usb.h"
#include "platform/platform.h"
#include "sim/sim_control.h"
#include "tests/sim_messages.h"

namespace {

// Bounds every wait, so a broken adapter fails the test instead of hanging it.
constexpr uint32_t wait_bound_ms = 10000;

class SimTest : public ::testing::Test {
   protected:
    void SetUp() override {
        sim_reset();
    }
    void TearDown() override {
        sim_reset();
    }
};

TEST_F(SimTest, ReadsInjectedMessagesInOrderThenReportsEmpty) {
    const AdapterMessage sent[] = {
        sim_message(0x123),
        sim_message(0x1ABCDEF0, msg_extended, 3),
        sim_message(0x7FF, msg_remote, 0),
        sim_message(0, msg_status, 4),
    };
    for (const AdapterMessage& message : sent) ASSERT_EQ(sim_inject(&message), 0);
    EXPECT_EQ(sim_counters().rx_pending, 4);

    for (const AdapterMessage& expected : sent) {
        AdapterMessage got = {};
        ASSERT_EQ(adapter_read(&got), status_ok);
        EXPECT_TRUE(same_message(got, expected)) << "id " << expected.id;
    }

    AdapterMessage untouched;
    std::memset(&untouched, 0xA5, sizeof untouched);
    AdapterMessage sentinel = untouched;
    EXPECT_EQ(adapter_read(&untouched), status_rx_empty);
    EXPECT_EQ(std::memcmp(&untouched, &sentinel, sizeof untouched), 0);
    EXPECT_EQ(sim_counters().rx_pending, 0);
    EXPECT_EQ(sim_counters().read_calls, 5);
}

TEST_F(SimTest, FullFifoRefusesInjectAndKeepsOrderAcrossWrap) {
    // Move the ring's start away from slot 0 first, so filling it wraps around.
    for (uint32_t id = 0; id < 5; ++id) {
        const AdapterMessage message = sim_message(id);
        ASSERT_EQ(sim_inject(&message), 0);
        AdapterMessage got;
        ASSERT_EQ(adapter_read(&got), status_ok);
    }
    int64_t capacity = 0;
    for (uint32_t id = 1000; capacity < 1'000'000; ++id, ++capacity) {
        const AdapterMessage message = sim_message(id);
        if (sim_inject(&message) != 0) break;
    }
    ASSERT_GT(capacity, 0);
    ASSERT_LT(capacity, 1'000'000) << "the FIFO never filled";
    EXPECT_EQ(sim_counters().rx_pending, capacity);

    // A refused message leaves the FIFO as it was; one read makes room for exactly one.
    AdapterMessage got;
    ASSERT_EQ(adapter_read(&got), status_ok);
    EXPECT_EQ(got.id, 1000u);
    const AdapterMessage last = sim_message(0xABC);
    EXPECT_EQ(sim_inject(&last), 0);
    EXPECT_EQ(sim_inject(&last), 1);

    for (int64_t i = 1; i < capacity; ++i) {
        ASSERT_EQ(adapter_read(&got), status_ok);
        ASSERT_EQ(got.id, static_cast<uint32_t>(1000 + i));
    }
    ASSERT_EQ(adapter_read(&got), status_ok);
    EXPECT_TRUE(same_message(got, last));
    EXPECT_EQ(adapter_read(&got), status_rx_empty);
}

TEST_F(SimTest, InjectSignalsOnlyTheRegisteredEvent) {
    const PlatEvent first = plat_event_create();
    const PlatEvent second = plat_event_create();
    ASSERT_NE(first, plat_no_event);
    ASSERT_NE(second, plat_no_event);
    const AdapterMessage message = sim_message(1);

    // Nothing registered: an inject signals no event at all (counted natively only).
    const int64_t signals_before = plat_event_signal_count();
    ASSERT_EQ(sim_inject(&message), 0);
    if (signals_before >= 0) {
        EXPECT_EQ(plat_event_signal_count(), signals_before);
    }

    adapter_set_receive_event(first);
    EXPECT_EQ(sim_counters().registered, first);
    ASSERT_EQ(sim_inject(&message), 0);
    ASSERT_EQ(sim_inject(&message), 0);
    EXPECT_EQ(plat_event_wait(first, 0), plat_wait_first);
    EXPECT_EQ(plat_event_wait(first, 0), plat_wait_timeout) << "the event must be auto-reset";

    adapter_set_receive_event(second);
    ASSERT_EQ(sim_inject(&message), 0);
    EXPECT_EQ(plat_event_wait(second, 0), plat_wait_first);
    EXPECT_EQ(plat_event_wait(first, 0), plat_wait_timeout);

    adapter_set_receive_event(plat_no_event);
    EXPECT_EQ(sim_counters().registered, plat_no_event);
    ASSERT_EQ(sim_inject(&message), 0);
    EXPECT_EQ(plat_event_wait(first, 0), plat_wait_timeout);
    EXPECT_EQ(plat_event_wait(second, 0), plat_wait_timeout);

    // A full FIFO takes nothing, so nothing became readable and nothing is signalled.
    adapter_set_receive_event(first);
    while (sim_inject(&message) == 0) {
    }
    ASSERT_EQ(plat_event_wait(first, 0), plat_wait_first);
    EXPECT_EQ(sim_inject(&message), 1);
    EXPECT_EQ(plat_event_wait(first, 0), plat_wait_timeout);

    // Reset unregisters the event, and close leaves it registered.
    adapter_set_receive_event(second);
    adapter_close();
    EXPECT_EQ(sim_counters().registered, second);
    sim_reset();
    EXPECT_EQ(sim_counters().registered, plat_no_event);
    ASSERT_EQ(sim_inject(&message), 0);
    EXPECT_EQ(plat_event_wait(second, 0), plat_wait_timeout);
    EXPECT_EQ(sim_counters().set_event_calls, 0);

    plat_event_destroy(first);
    plat_event_destroy(second);
}

// While another thread injects without pause, switching the registration must leave the old
// event alone from the moment adapter_set_receive_event returns: the driver destroys it then.
TEST_F(SimTest, OldEventIsNeverSignalledAfterTheSwitchReturns) {
    const PlatEvent old_event = plat_event_create();
    const PlatEvent new_event = plat_event_create();
    ASSERT_NE(old_event, plat_no_event);
    ASSERT_NE(new_event, plat_no_event);
    std::atomic<bool> stop{false};

    for (int round = 0; round < 20; ++round) {
        adapter_set_receive_event(old_event);
        stop = false;
        std::thread injector([&] {
            const AdapterMessage message = sim_message(9);
            AdapterMessage got;
            while (!stop.load()) {
                sim_inject(&message);
                adapter_read(&got);
            }
        });
        ASSERT_EQ(plat_event_wait(old_event, wait_bound_ms), plat_wait_first);
        adapter_set_receive_event(new_event);
        plat_event_wait(old_event, 0);  // a signal from before the switch may still be pending
        // Several injects after the switch, each seen on the new event.
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(plat_event_wait(new_event, wait_bound_ms), plat_wait_first);
        }
        EXPECT_EQ(plat_event_wait(old_event, 0), plat_wait_timeout) << "round " << round;
        stop = true;
        injector.join();
        plat_event_wait(new_event, 0);
    }
    adapter_set_receive_event(plat_no_event);
    plat_event_destroy(old_event);
    plat_event_destroy(new_event);
}

TEST_F(SimTest, ScriptsQueuePerOperationAndAreConsumedOneUseAtATime) {
    sim_script(sim_op_write, status_heavy_errors, 1);
    sim_script(sim_op_write, status_bus_off, 2);
    sim_script(sim_op_write, status_ok, 1);  // a scripted 0 is a normal write
    sim_script(sim_op_write, status_light_errors, 1);
    sim_script(sim_op_write, status_light_errors, 0);  // no entry at all
    sim_script(3, status_bus_off, -1);                 // not an operation: ignored
    sim_script(-1, status_bus_off, -1);

    const AdapterStatus expected[] = {status_heavy_errors, status_bus_off, status_bus_off, status_ok,
                                      status_light_errors, status_ok,      status_ok};
    uint32_t id = 0;
    int64_t accepted = 0;
    for (AdapterStatus want : expected) {
        const AdapterMessage message = sim_message(id++);
        ASSERT_EQ(adapter_write(&message), want) << "write " << id - 1;
        if (want == status_ok) {
            AdapterMessage logged;
            ASSERT_EQ(sim_get_written(accepted++, &logged), 0);
            EXPECT_TRUE(same_message(logged, message)) << "a refused write must log nothing";
        }
    }
    const SimCounters after = sim_counters();
    EXPECT_EQ(after.write_calls, 7);
    EXPECT_EQ(after.written, 3);

    // The other operations had no scripts of their own.
    const AdapterMessage message = sim_message(1);
    ASSERT_EQ(sim_inject(&message), 0);
    AdapterMessage got;
    EXPECT_EQ(adapter_read(&got), status_ok);
    EXPECT_EQ(adapter_init(0x001C, 0), status_ok);
}

TEST_F(SimTest, ScriptedReadLeavesTheFifoAndRepeatsUntilCleared) {
    const AdapterMessage message = sim_message(0x55);
    ASSERT_EQ(sim_inject(&message), 0);
    sim_script(sim_op_read, status_ok, 1);
    sim_script(sim_op_read, status_light_errors, 1);
    sim_script(sim_op_read, status_heavy_errors, -1);
    sim_script(sim_op_read, status_bus_off, 1);  // never reached behind a repeating entry

    AdapterMessage got = {};
    EXPECT_EQ(adapter_read(&got), status_ok);  // the scripted 0 read the message
    EXPECT_TRUE(same_message(got, message));
    ASSERT_EQ(sim_inject(&message), 0);
    got = {};
    EXPECT_EQ(adapter_read(&got), status_light_errors);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(adapter_read(&got), status_heavy_errors);
    EXPECT_EQ(got.id, 0u) << "a scripted failure must not touch the message";
    EXPECT_EQ(sim_counters().rx_pending, 1);

    sim_clear_scripts();
    EXPECT_EQ(adapter_read(&got), status_ok);
    EXPECT_TRUE(same_message(got, message));

    // Reset drops a repeating entry as well.
    sim_script(sim_op_read, status_heavy_errors, -1);
    sim_reset();
    EXPECT_EQ(adapter_read(&got), status_rx_empty);
}

TEST_F(SimTest, SlowCallIsCountedAndScriptedAtItsStartAndPausesWithoutTheLock) {
    // One slow read with a scripted answer; while it pauses, another read and the control API
    // get through, and the scripted answer stays with the slow call that took it.
    sim_script(sim_op_read, status_bus_off, 1);
    constexpr uint32_t slow_ms = 1000;  // far longer than a fast read takes, even under Wine
    sim_delay(sim_op_read, slow_ms, 1);
    const AdapterMessage message = sim_message(0x42);
    ASSERT_EQ(sim_inject(&message), 0);
    AdapterStatus slow_status = 0xFFFF;
    std::atomic<bool> slow_done{false};
    std::thread slow([&] {
        AdapterMessage got = {};
        slow_status = adapter_read(&got);
        slow_done = true;
    });
    while (sim_counters().read_calls < 1) std::this_thread::yield();
    AdapterMessage got = {};
    EXPECT_EQ(adapter_read(&got), status_ok) << "a fast call is not held up by a slow one";
    EXPECT_TRUE(same_message(got, message));
    EXPECT_FALSE(slow_done.load());
    slow.join();
    EXPECT_EQ(slow_status, status_bus_off);
    EXPECT_EQ(adapter_read(&got), status_rx_empty) << "the delay was for one call only";
    EXPECT_EQ(sim_counters().read_calls, 3);
}

TEST_F(SimTest, InitRecordsCodesAndAScriptedFailureLeavesItUninitialised) {
    const AdapterMessage message = sim_message(3);
    ASSERT_EQ(sim_inject(&message), 0);

    sim_script(sim_op_init, status_bus_off, 2);
    EXPECT_EQ(adapter_init(0x0014, 0), status_bus_off);
    EXPECT_EQ(adapter_init(0x011C, 0), status_bus_off);
    SimCounters now = sim_counters();
    EXPECT_EQ(now.initialised, 0);
    EXPECT_EQ(now.init_calls, 2);
    EXPECT_EQ(now.last_init_code, 0x011C);

    EXPECT_EQ(adapter_init(0x031C, 0), status_ok);
    now = sim_counters();
    EXPECT_EQ(now.initialised, 1);
    EXPECT_EQ(now.last_init_code, 0x031C);
    EXPECT_EQ(now.rx_pending, 1) << "init must not clear the FIFO";

    EXPECT_EQ(adapter_close(), status_ok);
    now = sim_counters();
    EXPECT_EQ(now.initialised, 0);
    EXPECT_EQ(now.close_calls, 1);
    EXPECT_EQ(now.rx_pending, 1);

    // The history keeps the first codes since the reset, every init call counted.
    for (int i = 3; i < sim_init_history + 10; ++i) {
        adapter_init(static_cast<uint16_t>(0x1000 + i), 0);
    }
    now = sim_counters();
    EXPECT_EQ(now.init_calls, sim_init_history + 10);
    EXPECT_EQ(now.last_init_code, 0x1000 + sim_init_history + 9);
    EXPECT_EQ(now.init_codes[0], 0x0014);
    EXPECT_EQ(now.init_codes[1], 0x011C);
    EXPECT_EQ(now.init_codes[2], 0x031C);
    for (int i = 3; i < sim_init_history; ++i) EXPECT_EQ(now.init_codes[i], 0x1000 + i);

    sim_reset();
    now = sim_counters();
    EXPECT_EQ(now.init_calls, 0);
    EXPECT_EQ(now.initialised, 0);
    EXPECT_EQ(now.init_codes[0], 0);
    EXPECT_EQ(now.rx_pending, 0);
}

TEST_F(SimTest, BusLogKeepsTheNewestWritesAndNeverLoopsBack) {
    constexpr int64_t total = sim_log_capacity + 10;
    for (int64_t i = 0; i < total; ++i) {
        const AdapterMessage message = sim_message(static_cast<uint32_t>(i));
        ASSERT_EQ(adapter_write(&message), status_ok);
    }
    EXPECT_EQ(sim_counters().written, total);
    EXPECT_EQ(sim_counters().rx_pending, 0);
    AdapterMessage got;
    EXPECT_EQ(adapter_read(&got), status_rx_empty);

    for (int64_t index : {int64_t{0}, int64_t{1}, int64_t{sim_log_capacity - 1}}) {
        ASSERT_EQ(sim_get_written(index, &got), 0) << "index " << index;
        EXPECT_TRUE(same_message(got, sim_message(static_cast<uint32_t>(index + 10))));
    }
    for (int64_t index : {int64_t{-1}, int64_t{sim_log_capacity}, int64_t{total}}) {
        EXPECT_EQ(sim_get_written(index, &got), 1) << "index " << index;
    }

    sim_reset();
    EXPECT_EQ(sim_counters().written, 0);
    EXPECT_EQ(sim_get_written(0, &got), 1);
}

TEST_F(SimTest, NullPointersAreRefusedWithoutACrash) {
    EXPECT_NE(adapter_read(nullptr), status_ok);
    EXPECT_NE(adapter_write(nullptr), status_ok);
    EXPECT_EQ(sim_inject(nullptr), 1);
    EXPECT_EQ(sim_get_written(0, nullptr), 1);
    sim_get_counters(nullptr);
    EXPECT_EQ(sim_counters().written, 0);
    EXPECT_EQ(sim_counters().rx_pending, 0);
}

// Injectors, readers and writers at once: every injected message is read exactly once, every
// write is logged exactly once, and the counters add up.
TEST_F(SimTest, ConcurrentInjectReadAndWriteLoseAndDuplicateNothing) {
    constexpr int injectors = 3;
    constexpr int readers = 3;
    constexpr int writers = 2;
    constexpr uint32_t per_injector = 3000;
    constexpr uint32_t per_writer = 1500;
    static_assert(writers * per_writer <= sim_log_capacity);
    constexpr int64_t total_injected = int64_t{injectors} * per_injector;

    const PlatEvent readable = plat_event_create();
    ASSERT_NE(readable, plat_no_event);
    adapter_set_receive_event(readable);

    static std::atomic<int> seen[injectors][per_injector];
    for (auto& row : seen) {
        for (auto& cell : row) cell = 0;
    }
    std::atomic<int64_t> read_total{0};
    std::atomic<int64_t> read_calls{0};
    // Set by a reader that saw a wrong answer, so that no thread waits for messages that will
    // never be read and the test ends with the failure instead of hanging.
    std::atomic<bool> broken{false};

    std::vector<std::thread> threads;
    for (int t = 0; t < injectors; ++t) {
        threads.emplace_back([t, &broken] {
            for (uint32_t i = 0; i < per_injector && !broken.load(); ++i) {
                const AdapterMessage message = sim_message((uint32_t(t) << 16) | i);
                // A full FIFO waits for the readers to drain it.
                while (sim_inject(&message) != 0 && !broken.load()) plat_sleep_ms(1);
            }
        });
    }
    for (int t = 0; t < readers; ++t) {
        threads.emplace_back([&] {
            int64_t calls = 0;
            while (read_total.load() < total_injected && !broken.load()) {
                AdapterMessage got;
                ++calls;
                const AdapterStatus status = adapter_read(&got);
                if (status == status_rx_empty) {
                    // Another reader may take the message a signal announced, so the wait is
                    // bounded and the total is checked again.
                    plat_event_wait(readable, 20);
                    continue;
                }
                const uint32_t source = got.id >> 16;
                const uint32_t index = got.id & 0xFFFF;
                if (status != status_ok || source >= uint32_t{injectors} || index >= per_injector ||
                    !same_message(got, sim_message(got.id))) {
                    ADD_FAILURE() << "read status " << status << ", id " << got.id;
                    broken = true;
                    break;
                }
                seen[source][index].fetch_add(1);
                read_total.fetch_add(1);
            }
            read_calls.fetch_add(calls);
        });
    }
    for (int t = 0; t < writers; ++t) {
        threads.emplace_back([t] {
            for (uint32_t i = 0; i < per_writer; ++i) {
                const AdapterMessage message = sim_message((uint32_t(t) << 16) | i);
                ASSERT_EQ(adapter_write(&message), status_ok);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    adapter_set_receive_event(plat_no_event);
    plat_event_destroy(readable);
    ASSERT_FALSE(broken.load());

    for (int t = 0; t < injectors; ++t) {
        for (uint32_t i = 0; i < per_injector; ++i) {
            ASSERT_EQ(seen[t][i].load(), 1) << "injector " << t << " message " << i;
        }
    }
    const SimCounters after = sim_counters();
    EXPECT_EQ(after.rx_pending, 0);
    EXPECT_EQ(after.read_calls, read_calls.load());
    EXPECT_EQ(after.write_calls, writers * per_writer);
    ASSERT_EQ(after.written, writers * per_writer);

    // Each writer's messages are logged once each, in the order that writer sent them.
    uint32_t next[writers] = {};
    for (int64_t index = 0; index < after.written; ++index) {
        AdapterMessage got;
        ASSERT_EQ(sim_get_written(index, &got), 0);
        const uint32_t source = got.id >> 16;
        ASSERT_LT(source, uint32_t{writers});
        ASSERT_EQ(got.id & 0xFFFF, next[source]++);
    }
    for (uint32_t count : next) EXPECT_EQ(count, per_writer);
}

}  // namespace
