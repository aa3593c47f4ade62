// A port that changes hands while a receive or send call of the earlier holder is still running:
// taken over by another descriptor, or closed and opened again by the same one. The running call
// must end with no frame and no signal of the new holder's, and must not touch the adapter or the
// descriptor on behalf of a hold it has lost. The virtual adapter's slow calls (sim_delay) keep
// the earlier call inside the adapter while the port changes hands, so every case is exact.
#include "driver_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <atomic>

namespace {

// Long enough for the test thread to hand the port over while the call sits in the adapter,
// even under Wine or a sanitizer on a busy machine.
constexpr uint32_t slow_call_ms = 500;
constexpr uint16_t new_owner_frame_id = 0x6A6;
constexpr uint16_t bus_frame_id = 0x3B3;

// A call of the host's, run on its own thread and joined with a generous bound.
struct RunningCall {
    std::thread thread;
    std::atomic<bool> done{false};
    uint8_t result = 0xFF;
    CanFrame frame{};

    template <typename Body>
    void start(Body body) {
        thread = std::thread([this, body] {
            result = body(frame);
            done = true;
        });
    }
    // False when the call did not end; it is then left to the tear-down's close to end it.
    bool join() {
        if (!eventually([this] { return done.load(); })) {
            thread.detach();
            return false;
        }
        thread.join();
        return true;
    }
};

enum class Change { takeover, close_and_reopen };
enum class When { inside_the_read, in_the_bus_off_wait };

struct HandoverCase {
    Change change;
    When when;
    AdapterStatus status;  // the answer of the read under way when the port changes hands;
                           // status_ok: a frame from the bus
    uint8_t result;        // what the earlier call returns
    const char* what;
};

void PrintTo(const HandoverCase& c, std::ostream* os) {
    *os << c.what;
}

class Handover : public DriverTest, public ::testing::WithParamInterface<HandoverCase> {};

TEST_P(Handover, EarlierCallEndsWithoutTheNewHoldersFrameOrSignal) {
    const HandoverCase& c = GetParam();
    BoardDescriptor* first = open(6);
    BoardDescriptor* sender = open(0);
    BoardDescriptor second{"6", "500K"};

    const bool bus_frame = c.status == status_ok;
    if (bus_frame) {
        inject(make_message(bus_frame_id, msg_standard, 2));
    } else {
        sim_script(sim_op_read, c.status, 1);
    }
    if (c.when == When::inside_the_read) sim_delay(sim_op_read, slow_call_ms, 1);
    const SimCounters before = counters();
    RunningCall call;
    call.start([first](CanFrame& out) { return canReceive_driver(first, &out); });
    if (c.when == When::inside_the_read) {
        ASSERT_TRUE(eventually([&] { return counters().read_calls > before.read_calls; }));
    } else {
        // The bus-off was read while the port was still the call's own: it recovers the
        // adapter and then waits up to 1000 ms on the port's wake event.
        ASSERT_TRUE(eventually([&] { return counters().init_calls > before.init_calls; }));
    }
    const int64_t inits_at_change = counters().init_calls;

    BoardDescriptor* holder = nullptr;
    if (c.change == Change::takeover) {
        holder = track(canOpen_driver(&second));
        ASSERT_EQ(holder, &second);
    } else {
        canClose_driver(first);
        holder = canOpen_driver(first);
        ASSERT_EQ(holder, first);
    }
    const CanFrame frame = make_frame(new_owner_frame_id, 3);
    ASSERT_EQ(canSend_driver(sender, &frame), 0);

    ASSERT_TRUE(call.join()) << c.what << ": the earlier call never ended";
    EXPECT_EQ(call.result, c.result) << c.what;
    EXPECT_NE(call.frame.identifier, new_owner_frame_id) << c.what << ": the earlier call took the frame";
    // A recovery on behalf of a hold that is gone does nothing.
    EXPECT_EQ(counters().init_calls, inits_at_change) << c.what;
    // The push of the frame signalled the port's wake event. Had the earlier call consumed that
    // signal and left, a receive call of the new holder already waiting would sleep through it.
    PlatEvent wake = plat_no_event;
    plat_lock(port_table[6].lock);
    wake = port_table[6].wake_event.handle;
    plat_unlock(port_table[6].lock);
    ASSERT_NE(wake, plat_no_event);
    EXPECT_EQ(plat_event_wait(wake, 0), plat_wait_first) << c.what << ": the wake-up was taken";

    // A frame the earlier call read from the bus is not lost either: it is queued for every
    // open port, the new holder included, after the frame sent during the read.
    ASSERT_EQ(queued(6), bus_frame ? 2 : 1) << c.what << ": the frames are not waiting for the new holder";
    CanFrame out{};
    ASSERT_EQ(canReceive_driver(holder, &out), 0) << c.what;
    EXPECT_EQ(out.identifier, new_owner_frame_id) << c.what;
    if (bus_frame) {
        ASSERT_EQ(canReceive_driver(holder, &out), 0) << c.what;
        EXPECT_EQ(out.identifier, bus_frame_id) << c.what;
        EXPECT_EQ(queued(0), 1) << c.what << ": the sibling port did not get the bus frame";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Handover,
    ::testing::Values(HandoverCase{Change::takeover, When::inside_the_read, status_light_errors, 1,
                                   "taken over during a read that answers light errors"},
                      HandoverCase{Change::takeover, When::inside_the_read, status_heavy_errors, 1,
                                   "taken over during a read that answers heavy errors"},
                      HandoverCase{Change::takeover, When::inside_the_read, status_rx_empty, 1,
                                   "taken over during a read that finds nothing"},
                      HandoverCase{Change::takeover, When::inside_the_read, status_bus_off,
                                   status_byte_bus_off, "taken over during a read that answers bus off"},
                      HandoverCase{Change::takeover, When::in_the_bus_off_wait, status_bus_off,
                                   status_byte_bus_off, "taken over during the wait after a bus-off"},
                      HandoverCase{Change::takeover, When::inside_the_read, status_ok, 1,
                                   "taken over during a read that brings a bus frame"},
                      HandoverCase{Change::close_and_reopen, When::inside_the_read, status_ok, 1,
                                   "closed and reopened during a read that brings a bus frame"},
                      HandoverCase{Change::close_and_reopen, When::inside_the_read, status_light_errors, 1,
                                   "closed and reopened during a read that answers light errors"},
                      HandoverCase{Change::close_and_reopen, When::inside_the_read, status_rx_empty, 1,
                                   "closed and reopened during a read that finds nothing"},
                      HandoverCase{Change::close_and_reopen, When::inside_the_read, status_bus_off,
                                   status_byte_bus_off,
                                   "closed and reopened during a read that answers bus off"},
                      HandoverCase{Change::close_and_reopen, When::in_the_bus_off_wait, status_bus_off,
                                   status_byte_bus_off,
                                   "closed and reopened during the wait after a bus-off"}));

// A descriptor the host frees once its close has returned. Natively its bit-rate text is
// replaced by a rate nobody opened with, so a recovery that read it would initialise the adapter
// at that rate; under AddressSanitizer the descriptor is poisoned too, so any read of it aborts.
struct FreedDescriptor {
    static constexpr const char* marker_rate = "5K";
    static constexpr uint16_t marker_code = 0x7F7F;
    alignas(8) BoardDescriptor descriptor{"0", "500K"};

    void free_it() {
        descriptor.baud_text = marker_rate;
#if defined(__SANITIZE_ADDRESS__)
        ASAN_POISON_MEMORY_REGION(&descriptor, sizeof descriptor);
#endif
    }
    void restore() {
#if defined(__SANITIZE_ADDRESS__)
        ASAN_UNPOISON_MEMORY_REGION(&descriptor, sizeof descriptor);
#endif
        descriptor = BoardDescriptor{"0", "500K"};
    }
};

bool initialised_at(uint16_t code) {
    const SimCounters c = counters();
    for (int i = 0; i < sim_init_history && i < c.init_calls; ++i) {
        if (c.init_codes[i] == code) return true;
    }
    return false;
}

enum class Path { receive, send, send_behind_slow_init };

struct FreedCase {
    Path path;
    const char* what;
};

void PrintTo(const FreedCase& c, std::ostream* os) {
    *os << c.what;
}

class RecoveryOfAClosedHandle : public DriverTest, public ::testing::WithParamInterface<FreedCase> {};

TEST_P(RecoveryOfAClosedHandle, NeverReadsTheFreedDescriptor) {
    const FreedCase& c = GetParam();
    static FreedDescriptor freed;     // static: it outlives a call that fails to end
    BoardDescriptor* keep = open(1);  // keeps the adapter in service after the close
    ASSERT_EQ(canOpen_driver(&freed.descriptor), &freed.descriptor);

    RunningCall call;
    std::thread other;
    int64_t other_inits = 0;
    const SimCounters before = counters();
    if (c.path == Path::send_behind_slow_init) {
        // Another port's recovery holds adapter_lock through a slow init. The close below
        // queues for the lock before the send's recovery of its 20th write does, so the close
        // returns, and the host frees the descriptor, while that recovery is still waiting.
        sim_delay(sim_op_init, slow_call_ms, 1);
        other = std::thread([keep] { recover_adapter(keep, slot_hold_of(keep)); });
        other_inits = 1;
        ASSERT_TRUE(eventually([&] { return counters().init_calls > before.init_calls; }));
        sim_script(sim_op_write, status_bus_off, -1);
        sim_delay(sim_op_write, slow_call_ms / 50, 19);
        call.start([](CanFrame& frame) {
            frame = make_frame(0x123, 1);
            return canSend_driver(&freed.descriptor, &frame);
        });
        ASSERT_TRUE(eventually([&] { return counters().write_calls > before.write_calls; }));
    } else if (c.path == Path::receive) {
        // The read answers bus off after the close: the call then asks for a recovery.
        sim_script(sim_op_read, status_bus_off, 1);
        sim_delay(sim_op_read, slow_call_ms, 1);
        call.start([](CanFrame& out) { return canReceive_driver(&freed.descriptor, &out); });
        ASSERT_TRUE(eventually([&] { return counters().read_calls > before.read_calls; }));
    } else {
        // Every write answers bus off, the first one slowly: the recovery of the 20th attempt
        // comes after the close.
        sim_script(sim_op_write, status_bus_off, -1);
        sim_delay(sim_op_write, slow_call_ms, 1);
        call.start([](CanFrame& frame) {
            frame = make_frame(0x123, 1);
            return canSend_driver(&freed.descriptor, &frame);
        });
        ASSERT_TRUE(eventually([&] { return counters().write_calls > before.write_calls; }));
    }
    canClose_driver(&freed.descriptor);
    freed.free_it();

    ASSERT_TRUE(call.join()) << c.what << ": the call never ended";
    if (other.joinable()) other.join();
    sim_clear_scripts();
    EXPECT_FALSE(initialised_at(FreedDescriptor::marker_code))
        << c.what << ": the recovery read the freed descriptor";
    EXPECT_EQ(counters().init_calls, before.init_calls + other_inits)
        << c.what << ": a closed handle's recovery initialised the adapter";
    if (c.path == Path::receive) {
        EXPECT_EQ(call.result, status_byte_bus_off) << c.what;
    }
    freed.restore();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecoveryOfAClosedHandle,
    ::testing::Values(FreedCase{Path::receive, "a receive call that reads a bus-off after the close"},
                      FreedCase{Path::send, "a send whose 20th write fails after the close"},
                      FreedCase{Path::send_behind_slow_init,
                                "a send whose recovery waits behind a slow init while its port closes"}));

}  // namespace
