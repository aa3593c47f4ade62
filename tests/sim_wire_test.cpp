// Behaviour of the virtual adapter's shared bus, held by its server process: the choice of bus,
// frames crossing between real processes and never coming back to their writer, frames outliving their
// writer, the loss of a reader that falls behind, the paced transmit queue, and nothing left running after
// close. Every bus here has a name of its own ("simtest-<pid>-<n>"), so these tests never hear other tests;
// the environment gives every test process a private bus to start with.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "adapter/pcan_usb.h"
#include "platform/platform.h"
#include "sim/sim_control.h"
#include "tests/sim_wire_fixture.h"
#include "tests/sim_wire_spawn.h"
#include "tests/sim_messages.h"

namespace {

// Bounds every wait, so a broken bus fails the test instead of hanging it.
constexpr uint32_t wait_bound_ms = 30000;
constexpr uint16_t rate_1m = 0x0014;
constexpr uint16_t rate_5k = 0x7F7F;
constexpr uint32_t hello_id = 0x7F0;  // the peer's "attached" frame
// The adapter's receive FIFO, in frames (sim/rx_fifo.cpp).
constexpr int64_t fifo_frames = 1024;
constexpr int64_t ring_frames = 4096;  // the adapter's backlog beyond the FIFO (sim/wire.h)

// Runs the peer program to its end with these arguments; its exit code, -1 when it did not end
// within the bound, -2 when it could not be started.
int run_peer(std::initializer_list<const char*> args) {
    PeerProcess peer{};
    if (!peer_start(args.begin(), static_cast<int>(args.size()), &peer)) return -2;
    return peer_wait(&peer, wait_bound_ms);
}

class SimBusTest : public SimBusFixture {
   protected:
    SimBusTest() : SimBusFixture("simtest") {}

    char rate_text[16] = {};

    // Joins this test's bus at the given rate, with `readable` registered.
    void join(uint16_t rate) {
        ASSERT_EQ(sim_bus_select(bus), 0);
        adapter_set_receive_event(readable);
        ASSERT_EQ(adapter_init(rate, 0), status_ok);
        ASSERT_EQ(sim_counters().bus_attached, 1);
    }

    // Reads one message, waiting on the receive event with a bound.
    bool receive(AdapterMessage* out) {
        for (int waits = 0; waits < 2; ++waits) {
            if (adapter_read(out) == status_ok) return true;
            if (plat_event_wait(readable, wait_bound_ms) != plat_wait_first) return false;
            if (adapter_read(out) == status_ok) return true;
        }
        return false;
    }

    // Reads until each of `total` frames was received or counted lost and the FIFO is empty,
    // every frame after the one before it; `each(got, read)` sees each frame with the count read
    // before it. `read` and `previous` (the last id) are the caller's.
    template <typename Each>
    void read_until_accounted(int64_t total, int64_t* read, int64_t* previous, Each each) {
        for (;;) {
            AdapterMessage got = {};
            if (adapter_read(&got) == status_ok) {
                ASSERT_GT(static_cast<int64_t>(got.id), *previous) << "frames out of order";
                each(got, *read);
                if (HasFatalFailure()) return;
                *previous = got.id;
                ++*read;
                continue;
            }
            const SimCounters now = sim_counters();
            if (now.bus_received + now.bus_lost >= total && now.rx_pending == 0) return;
            ASSERT_NE(plat_event_wait(readable, wait_bound_ms), plat_wait_timeout)
                << *read << " read, " << now.bus_lost << " lost";
        }
    }
};

TEST_F(SimBusTest, EveryTestProcessStartsOnAPrivateUnpacedBus) {
    // The property canhub_test sets reaches the test process, natively and under Wine.
    const char* value = std::getenv("CANHUB_VIRTUAL_BUS");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "private");
    char name[64];
    ASSERT_EQ(sim_bus_name(name, sizeof name), 0);
    EXPECT_STREQ(name, "private");

    ASSERT_EQ(adapter_init(rate_5k, 0), status_ok);
    const SimCounters now = sim_counters();
    EXPECT_EQ(now.bus_attached, 0);
    EXPECT_EQ(now.bus_threads, 0);
    // Far more writes than the transmit queue holds, at the slowest rate: none is refused.
    for (int i = 0; i < 10 * sim_tx_queue_depth; ++i) {
        const AdapterMessage message = sim_message(static_cast<uint32_t>(i));
        ASSERT_EQ(adapter_write(&message), status_ok) << "write " << i;
    }
    EXPECT_EQ(sim_bus_send(nullptr), 1);
    const AdapterMessage message = sim_message(1);
    EXPECT_EQ(sim_bus_send(&message), 2) << "a private bus has no other nodes";
}

TEST_F(SimBusTest, OnlyBusNamesAreSelectedAndARefusedOneChangesNothing) {
    struct Case {
        const char* name;
        int32_t result;
    };
    const Case cases[] = {
        {"simtest-ok", 0},                                 // letters, digits and '-'
        {"A_b-9", 0},                                      // '_' and capitals
        {"private", 0},                                    // no sharing
        {"x234567890123456789012345678901234567890", 0},   // 40 characters
        {"x2345678901234567890123456789012345678901", 1},  // 41 characters
        {"", 1},                                           // empty
        {"has space", 1},
        {"dot.name", 1},
        {"slash/name", 1},
        {"back\\slash", 1},
        {"Local\\canhub", 1},
        {"caf\xc3\xa9", 1},  // not ASCII
    };
    char name[64];
    for (const Case& c : cases) {
        ASSERT_EQ(sim_bus_select("before"), 0);
        EXPECT_EQ(sim_bus_select(c.name), c.result) << c.name;
        ASSERT_EQ(sim_bus_name(name, sizeof name), 0);
        EXPECT_STREQ(name, c.result == 0 ? c.name : "before") << c.name;
    }
    // Back to the environment's choice; a buffer too small for the name is refused.
    ASSERT_EQ(sim_bus_select(nullptr), 0);
    ASSERT_EQ(sim_bus_name(name, sizeof name), 0);
    EXPECT_STREQ(name, "private");
    EXPECT_EQ(sim_bus_name(name, 7), 1);
    EXPECT_EQ(sim_bus_name(nullptr, 64), 1);
    EXPECT_EQ(sim_bus_name(name, 8), 0);
}

TEST_F(SimBusTest, TheEnvironmentNamesTheBusOfEveryProcess) {
    struct Case {
        const char* value;     // nullptr: unset
        const char* expected;  // the peer's selected bus
    };
    const Case cases[] = {
        {nullptr, "canhub"},                 // the default bus
        {"private", "private"},              // no sharing
        {"simtest-env_1", "simtest-env_1"},  // a bus name
        {"bad name!", "refused"},            // not a name: refused, said on stderr
        {"a.b", "refused"},
        {"x2345678901234567890123456789012345678901", "refused"},  // 41 characters
    };
    for (const Case& c : cases) {
        set_environment("CANHUB_VIRTUAL_BUS", c.value);
        EXPECT_EQ(run_peer({"--expect-bus", c.expected}), 0) << (c.value ? c.value : "(unset)");
    }
    set_environment("CANHUB_VIRTUAL_BUS", "private");
}

TEST_F(SimBusTest, FramesCrossBetweenProcessesAndNeverReturnToTheirWriter) {
    join(rate_1m);
    constexpr int frames = 50;
    PeerProcess peer{};
    const char* const args[] = {"--bus", bus,       "--hello", "--expect", "50",   "--expect-base",
                                "0x200", "--write", "50",      "--base",   "0x100"};
    ASSERT_TRUE(peer_start(args, 11, &peer));

    AdapterMessage got = {};
    const bool hello = receive(&got);
    if (!hello || got.id != hello_id) {
        ADD_FAILURE() << "no hello from the peer";
        peer_wait(&peer, 0);
        return;
    }
    for (int i = 0; i < frames; ++i) {
        const AdapterMessage message = sim_message(0x200 + static_cast<uint32_t>(i));
        AdapterStatus status = adapter_write(&message);
        for (int retry = 0; status == sim_status_tx_full && retry < 10000; ++retry) {
            plat_sleep_ms(1);
            status = adapter_write(&message);
        }
        ASSERT_EQ(status, status_ok);
    }
    for (int i = 0; i < frames; ++i) {
        ASSERT_TRUE(receive(&got)) << "frame " << i << " of the peer";
        EXPECT_TRUE(same_message(got, sim_message(0x100 + static_cast<uint32_t>(i)))) << "got id " << got.id;
    }
    EXPECT_EQ(peer_wait(&peer, wait_bound_ms), 0) << "the peer saw a wrong frame or its own";

    // The reader takes the ring in order, so our own frames, written before the peer's, would
    // be in the FIFO by now had they come back.
    EXPECT_EQ(adapter_read(&got), status_rx_empty);
    const SimCounters now = sim_counters();
    EXPECT_EQ(now.bus_received, frames + 1);
    EXPECT_EQ(now.bus_lost, 0);
    EXPECT_EQ(now.written, frames);
}

TEST_F(SimBusTest, FramesAcceptedJustBeforeTheirWriterExitsStillArrive) {
    join(rate_5k);
    // 20 frames of 111 bits at 5 kbit/s keep the wire busy for about 0.44 s after the writes,
    // while the writer exits at once.
    constexpr int frames = 20;
    ASSERT_EQ(run_peer({"--bus", bus, "--rate", "0x7F7F", "--write", "20", "--base", "0x300"}), 0);
    for (int i = 0; i < frames; ++i) {
        AdapterMessage got = {};
        ASSERT_TRUE(receive(&got)) << "frame " << i << " after the writer exited";
        EXPECT_TRUE(same_message(got, sim_message(0x300 + static_cast<uint32_t>(i)))) << "got id " << got.id;
    }
    EXPECT_EQ(sim_counters().bus_lost, 0);
}

TEST_F(SimBusTest, AReaderThatFallsBehindLosesTheOldestFramesAndCountsThem) {
    join(rate_1m);
    // Nothing is read while the peer writes, so the FIFO fills, the ring overwrites what the
    // reader left in it, and at least this many frames cannot be kept.
    constexpr int64_t total = 6000;
    constexpr int64_t at_least_lost = total - fifo_frames - ring_frames;
    ASSERT_EQ(run_peer({"--bus", bus, "--unpaced", "--write", "6000", "--base", "0"}), 0);

    int64_t read = 0;
    int64_t previous = -1;
    int64_t first_of_newest = -1;  // the read index of id total - ring_frames
    ASSERT_NO_FATAL_FAILURE(
        read_until_accounted(total, &read, &previous, [&](const AdapterMessage& got, int64_t n) {
            ASSERT_TRUE(same_message(got, sim_message(got.id)));
            if (got.id == total - ring_frames) first_of_newest = n;
        }));
    const SimCounters now = sim_counters();
    EXPECT_EQ(now.bus_received, read);
    EXPECT_EQ(now.bus_received + now.bus_lost, total);
    EXPECT_EQ(now.bus_dropped_by_fault, 0) << "a reader that fell behind is no fault's drop";
    // The server's queue and the connection hold some of what the reader left unread (under
    // Wine a pipe holds it all), so the loss is at most all but the FIFO and the backlog.
    EXPECT_LE(now.bus_lost, at_least_lost);
    // What was lost was the oldest: the newest ring's worth all arrived, ending with the last.
    EXPECT_EQ(previous, total - 1);
    ASSERT_GE(first_of_newest, 0);
    EXPECT_EQ(read - first_of_newest, ring_frames);
}

// A drop fault's frames are the bus's loss and counted apart as the fault's, also when the FIFO
// fills and the receiving thread leaves frames in the ring for later rounds: nothing here falls
// behind (the ring holds every frame), so every frame lost is one the fault dropped.
TEST_F(SimBusTest, FramesADropFaultTakesAreCountedAsTheFaultsEvenWhenTheFifoFills) {
    join(rate_1m);
    constexpr int64_t total = 3000;  // more than the FIFO holds, less than the ring
    static_assert(total > fifo_frames && total < ring_frames);
    const SimFault drop{sim_fault_drop, 2, 0, 60000, 0, 0};
    ASSERT_EQ(sim_fault_post(bus, &drop), 0);
    ASSERT_EQ(run_peer({"--bus", bus, "--unpaced", "--write", "3000", "--base", "0"}), 0);

    int64_t read = 0;
    int64_t previous = -1;
    ASSERT_NO_FATAL_FAILURE(
        read_until_accounted(total, &read, &previous, [](const AdapterMessage&, int64_t) {}));
    const SimCounters now = sim_counters();
    EXPECT_EQ(now.bus_received, read);
    EXPECT_EQ(now.bus_received + now.bus_lost, total);
    EXPECT_GT(now.bus_dropped_by_fault, 0);
    EXPECT_EQ(now.bus_dropped_by_fault, now.bus_lost) << "no frame fell behind";
    EXPECT_EQ(sim_fault_clear(bus), 0);
}

TEST_F(SimBusTest, AFullTransmitQueueRefusesWritesWithTheDocumentedStatus) {
    join(rate_5k);
    // At 5 kbit/s a frame takes 22 ms, so the queue fills long before its first frame is out.
    int accepted = 0;
    AdapterStatus status = status_ok;
    for (; accepted < 20 * sim_tx_queue_depth; ++accepted) {
        const AdapterMessage message = sim_message(static_cast<uint32_t>(accepted));
        status = adapter_write(&message);
        if (status != status_ok) break;
    }
    EXPECT_EQ(status, sim_status_tx_full);
    EXPECT_GE(accepted, sim_tx_queue_depth);
    SimCounters now = sim_counters();
    EXPECT_EQ(now.bus_tx_full, 1);
    EXPECT_EQ(now.written, accepted) << "a refused frame must not be logged";
    EXPECT_EQ(now.write_calls, accepted + 1);

    // Unpaced, the same bus takes every write.
    sim_set_paced(0);
    for (int i = 0; i < 20 * sim_tx_queue_depth; ++i) {
        const AdapterMessage message = sim_message(static_cast<uint32_t>(i));
        ASSERT_EQ(adapter_write(&message), status_ok) << "unpaced write " << i;
    }
    // A scripted answer still comes first, as on a private bus.
    sim_set_paced(1);
    sim_script(sim_op_write, status_bus_off, 1);
    const AdapterMessage message = sim_message(1);
    EXPECT_EQ(adapter_write(&message), status_bus_off);
}

TEST_F(SimBusTest, AFrameFromAnotherNodeReachesThisProcessAndSignalsItsEvent) {
    join(rate_1m);
    const AdapterMessage sent = sim_message(0x42);
    ASSERT_EQ(sim_bus_send(&sent), 0);
    AdapterMessage got = {};
    ASSERT_TRUE(receive(&got));
    EXPECT_TRUE(same_message(got, sent));
    const SimCounters now = sim_counters();
    EXPECT_EQ(now.bus_received, 1);
    EXPECT_EQ(now.written, 0) << "the node's frame is not this process's write";
    EXPECT_EQ(sim_bus_send(nullptr), 1);
}

TEST_F(SimBusTest, CloseAndResetLeaveNothingRunningOrOpen) {
    ASSERT_EQ(sim_bus_select(bus), 0);
    // One round first: ThreadSanitizer starts a thread of its own when the first thread starts.
    ASSERT_EQ(adapter_init(rate_1m, 0), status_ok);
    adapter_close();
    const int baseline = thread_count();
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(adapter_init(rate_1m, 0), status_ok);
        // A re-initialisation stays on the bus with the same thread.
        ASSERT_EQ(adapter_init(rate_5k, 0), status_ok);
        SimCounters now = sim_counters();
        ASSERT_EQ(now.bus_attached, 1);
        ASSERT_EQ(now.bus_threads, 1);
        if (baseline >= 0) {
            ASSERT_EQ(thread_count(), baseline + 1);
        }
        EXPECT_TRUE(wait_clients(1, wait_bound_ms)) << "the bus's server counts this process";

        if (round % 2 == 0) {
            adapter_close();
        } else {
            sim_reset();
            ASSERT_EQ(sim_bus_select(bus), 0);
        }
        now = sim_counters();
        ASSERT_EQ(now.bus_attached, 0) << "round " << round;
        ASSERT_EQ(now.bus_threads, 0) << "round " << round;
        if (baseline >= 0) {
            // A joined thread may still be listed for a moment: the kernel wakes the join
            // before it has taken the thread out of the process's list.
            int threads = thread_count();
            for (uint32_t waited = 0; waited < wait_bound_ms && threads != baseline; waited += 1) {
                plat_sleep_ms(1);
                threads = thread_count();
            }
            ASSERT_EQ(threads, baseline) << "round " << round;
        }
        EXPECT_TRUE(wait_clients(0, wait_bound_ms))
            << "the server still counts this process, round " << round;
    }
    // A write attaches too, when nothing was initialised.
    const AdapterMessage message = sim_message(5);
    EXPECT_EQ(adapter_write(&message), status_ok);
    EXPECT_EQ(sim_counters().bus_threads, 1);
}

// A bus's server is asked by name: what it says of itself, and who has none.
TEST_F(SimBusTest, ABusServerIsAskedByNameAlone) {
    SimBusInfo info{};
    EXPECT_EQ(sim_bus_info(nullptr, &info), 1);
    EXPECT_EQ(sim_bus_info("bad.name", &info), 1);
    EXPECT_EQ(sim_bus_info(bus, nullptr), 1);
    EXPECT_EQ(sim_bus_info(bus, &info), 2) << "nobody has joined the bus yet";

    join(rate_1m);
    ASSERT_TRUE(wait_clients(1, wait_bound_ms));
    ASSERT_EQ(sim_bus_info(bus, &info), 0);
    EXPECT_STREQ(info.name, bus);
    EXPECT_NE(info.pid, 0u);
    EXPECT_NE(info.pid, this_process_id()) << "the server is a process of its own";
    EXPECT_EQ(info.clients, 1u);

    // Once this process has left and the server is stopped, no server answers.
    sim_reset();
    ASSERT_EQ(sim_bus_stop(bus), 0);
    EXPECT_EQ(sim_bus_info(bus, &info), 2);
}

// A process killed while attached gives no detach; its server sees its connection end, so the
// bus still empties.
TEST_F(SimBusTest, APeerKilledWhileAttachedIsReclaimed) {
    join(rate_1m);
    PeerProcess peer{};
    // The peer announces itself and then waits for a frame that never comes.
    const char* const args[] = {"--bus", bus, "--hello", "--expect", "1", "--timeout-ms", "60000"};
    ASSERT_TRUE(peer_start(args, 7, &peer));
    AdapterMessage got = {};
    const bool hello = receive(&got);
    EXPECT_EQ(peer_wait(&peer, 0), -1) << "the peer should still have been waiting";
    ASSERT_TRUE(hello);
    ASSERT_EQ(got.id, hello_id);

    adapter_close();
    ASSERT_EQ(adapter_init(rate_1m, 0), status_ok);
    adapter_close();
    EXPECT_TRUE(wait_clients(0, wait_bound_ms));
}

// Two writers, a node sending from outside and a reader at once, with no more frames than the
// ring holds: every frame from outside arrives once and in order, none of our own does, and
// nothing is lost.
TEST_F(SimBusTest, ConcurrentWritesSendsAndReadsLoseAndDuplicateNothing) {
    join(rate_1m);
    sim_set_paced(0);
    constexpr int writers = 2;
    constexpr uint32_t per_writer = 500;
    constexpr uint32_t foreign = 3000;
    static_assert(writers * per_writer + foreign <= ring_frames);
    constexpr uint32_t foreign_base = 0x100000;
    std::atomic<bool> broken{false};

    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
        threads.emplace_back([t] {
            for (uint32_t i = 0; i < per_writer; ++i) {
                const AdapterMessage message = sim_message((uint32_t(t) << 16) | i);
                ASSERT_EQ(adapter_write(&message), status_ok);
            }
        });
    }
    threads.emplace_back([] {
        for (uint32_t i = 0; i < foreign; ++i) {
            const AdapterMessage message = sim_message(foreign_base + i);
            ASSERT_EQ(sim_bus_send(&message), 0);
        }
    });
    uint32_t next = 0;
    while (next < foreign && !broken.load()) {
        AdapterMessage got = {};
        if (adapter_read(&got) != status_ok) {
            if (plat_event_wait(readable, wait_bound_ms) == plat_wait_timeout) broken = true;
            continue;
        }
        if (got.id != foreign_base + next || !same_message(got, sim_message(got.id))) {
            ADD_FAILURE() << "got id " << got.id << " where " << foreign_base + next << " was due";
            broken = true;
            break;
        }
        ++next;
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_FALSE(broken.load()) << next << " of " << foreign << " arrived";
    AdapterMessage got = {};
    EXPECT_EQ(adapter_read(&got), status_rx_empty);
    const SimCounters now = sim_counters();
    EXPECT_EQ(now.bus_received, foreign);
    EXPECT_EQ(now.bus_lost, 0);
    EXPECT_EQ(now.written, writers * per_writer);
}

// Detaching while another thread sends on the bus and reads from the adapter: the receiving
// thread is joined every time, with no deadlock between the adapter's locks and the wire lock.
TEST_F(SimBusTest, CloseWhileTrafficFlowsJoinsTheReceivingThread) {
    ASSERT_EQ(sim_bus_select(bus), 0);
    adapter_set_receive_event(readable);
    sim_set_paced(0);
    std::atomic<bool> stop{false};
    std::thread traffic([&] {
        uint32_t id = 0;
        while (!stop.load()) {
            const AdapterMessage message = sim_message(id++);
            sim_bus_send(&message);  // 2 while detached
            AdapterMessage got;
            adapter_read(&got);
            SimCounters now;
            sim_get_counters(&now);
        }
    });
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(adapter_init(rate_1m, 0), status_ok);
        plat_sleep_ms(1);
        adapter_close();
        ASSERT_EQ(sim_counters().bus_threads, 0);
    }
    stop = true;
    traffic.join();
}

}  // namespace
