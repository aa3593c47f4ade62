// Frame reception: the queue first, then the adapter, waiting on the shared receive event and
// the port's wake event, and turning the adapter's error states into results.
#include "driver/receive.h"

#include "adapter/convert.h"
#include "adapter/init.h"
#include "adapter/pcan_usb.h"
#include "bus/port_table.h"

namespace {

inline constexpr uint32_t adapter_wait_ms = 15;    // between the two reads of an idle cycle
inline constexpr uint32_t status_pause_ms = 1;     // after every failed read
inline constexpr uint32_t bus_off_wait_ms = 1000;  // lets a re-initialised bus settle
// Every 12th heavy-error status, counted over all ports, is treated as a bus-off: the eleven
// before it are waited out.
inline constexpr int32_t heavy_errors_per_bus_off = 12;
// Stands for a failed wait: outside every status bit the adapter defines.
inline constexpr AdapterStatus status_wait_failed = 0x10000;
inline constexpr AdapterStatus status_waited_out =
    status_rx_empty | status_light_errors | status_heavy_errors;
// A bus-off is returned as the adapter's status byte for it, which hosts know by its name.
static_assert(status_byte_bus_off == CANHUB_RECEIVE_BUS_OFF);

// Counts one heavy-error status; true when it is the one that counts as a bus-off. A
// compare-and-swap so that exactly every heavy_errors_per_bus_off-th status over all ports
// triggers the recovery; the counter holds the statuses waited out since the last one.
bool heavy_error_is_bus_off() {
    int32_t seen = bus_heavy_count.load();
    for (;;) {
        const bool trips = seen >= heavy_errors_per_bus_off - 1;
        const int32_t next = trips ? 0 : seen + 1;
        if (bus_heavy_count.compare_exchange_weak(seen, next)) return trips;
    }
}

// The events a call waits on, taken when it starts and held until it returns, so a close can
// retire them but not destroy them under the call.
struct WaitSet {
    PlatEvent rx;
    PlatEvent wake;
};

PlatWait wait_either(const WaitSet& set, uint32_t ms) {
    // A missing event (the system refused to create it) is a failed wait, as the port's open
    // documented: the call ends instead of waiting on nothing.
    if (set.rx == plat_no_event || set.wake == plat_no_event) return plat_wait_failed;
    return plat_event_wait_either(set.rx, set.wake, ms);
}

// The pause after a failed read waits on the call's own handle of the receive event: it is the
// current one for as long as the adapter stays in service, and after a shutdown it is at least
// still a valid event to wait on.
void pause_on_rx(const WaitSet& set) {
    if (set.rx != plat_no_event) {
        plat_event_wait(set.rx, status_pause_ms);
    } else {
        plat_sleep_ms(status_pause_ms);
    }
}

// Where a call stands with the slot it started on.
enum class Hold {
    current,    // the handle still holds the slot in the call's generation
    closed,     // the handle's close freed the slot, and nobody has opened it since
    displaced,  // the slot was opened since: taken over, or closed and opened again
};

// Requires the slot's lock or producer_lock.
Hold hold_state_locked(const BoardDescriptor* handle, SlotHold hold) {
    const PortSlot& slot = port_table[hold.port];
    if (slot.generation != hold.generation) return Hold::displaced;
    return slot.owner == handle ? Hold::current : Hold::closed;
}

Hold hold_state(const BoardDescriptor* handle, SlotHold hold) {
    PortSlot& slot = port_table[hold.port];
    plat_lock(slot.lock);
    const Hold state = hold_state_locked(handle, hold);
    plat_unlock(slot.lock);
    return state;
}

// How a call leaves a slot that is no longer its own. The wake event is the new holder's now
// (a held event is never replaced, only taken back into service), and the signal this call may
// have consumed on its way out was meant for that holder's call: pass it on, so the new
// holder's frame is not left for a 15 ms timeout. The same for a receive signal the call took
// without reading the adapter.
uint8_t leave(Hold state, const WaitSet& set, bool took_rx) {
    if (state == Hold::displaced && set.wake != plat_no_event) plat_event_signal(set.wake);
    if (took_rx && set.rx != plat_no_event) plat_event_signal(set.rx);
    return CANHUB_RECEIVE_FAILED;
}

// After a bus-off: give the bus time, but let a queued frame or the port's close cut it short.
// Only on the call's own wake event: a closed or displaced call has no bus to wait for, and
// waiting on the new holder's event would take its signals for up to a second.
void settle_after_bus_off(const BoardDescriptor* handle, SlotHold hold, const WaitSet& set) {
    PortSlot& slot = port_table[hold.port];
    plat_lock(slot.lock);
    const bool wake_live = hold_state_locked(handle, hold) == Hold::current &&
                           shared_event_live(slot.wake_event) && set.wake != plat_no_event;
    plat_unlock(slot.lock);
    if (!wake_live) {
        plat_sleep_ms(status_pause_ms);
        return;
    }
    plat_event_wait(set.wake, bus_off_wait_ms);
    // Woken by a takeover or a reopen, or by a frame for the new holder: pass the signal on.
    const Hold state = hold_state(handle, hold);
    if (state == Hold::displaced) leave(state, set, false);
}

// Takes the oldest frame queued for the port into frame_out; state gets where the call stands
// with its slot. The look at the hold and the pop are one step under the slot's lock: a call
// that popped first and looked after took the frame a sibling had just queued for a new holder
// of the slot, when the slot changed hands during its read or its pause. So a displaced call
// takes nothing; only a slot freed by this handle's own close, and not opened since, may still
// give its call a frame queued before the close.
bool take_queued(const BoardDescriptor* handle, SlotHold hold, CanFrame* frame_out, Hold& state) {
    PortSlot& slot = port_table[hold.port];
    plat_lock(slot.lock);
    state = hold_state_locked(handle, hold);
    const int taken = state == Hold::displaced ? 0 : queue_pop_locked(&slot, frame_out);
    plat_unlock(slot.lock);
    return taken == 1;
}

bool is_data_type(uint8_t type) {
    return type == msg_standard || type == msg_remote || type == msg_extended;
}

// What one turn at the adapter came to.
enum class Turn {
    queued,     // a frame queued for the port was there: it was taken, the adapter not read
    lost_hold,  // the slot is no longer the call's: nothing was taken or read
    delivered,  // a data frame was read, stored in frame_out and queued for the siblings
    given_on,   // a displaced call read a data frame and queued it for every open port
    read,       // the adapter answered status, with a message that is not a data frame
    busy,       // a fan-out was under way: nothing was taken or read, the turn is taken again
};

struct TurnOutcome {
    Turn turn;
    Hold state;
    AdapterStatus status;
};

TurnOutcome take_turn_locked(const BoardDescriptor* handle, SlotHold hold, AdapterMessage& message,
                             CanFrame* frame_out) {
    // The queue again, now that no other call is between its read and its hand-over: a frame
    // handed on while this call waited for its turn is older than anything the adapter holds.
    // A first look under the port's lock alone: the calls queued on reader_lock behind a read
    // mostly find frames here, and take them without touching the producers' lock.
    Hold state = Hold::current;
    if (take_queued(handle, hold, frame_out, state)) return TurnOutcome{Turn::queued, state, status_ok};
    if (state != Hold::current) return TurnOutcome{Turn::lost_hold, state, status_ok};
    // A fan-out under way may be bringing this port a frame, and waiting for it here would
    // keep every other port's call off the adapter behind this one (with more threads than
    // processors, for as long as the waiting thread is not scheduled again): give the turn up.
    // Then the last look and the mark of the read are one step under producer_lock: a sender
    // queued its frame before the look, which takes it, or finds the mark and waits for the
    // read, so the frame read reaches this port's host in the same place as every sibling's
    // queue.
    plat_lock(read_lock);
    if (!plat_trylock(producer_lock)) {
        plat_unlock(read_lock);
        return TurnOutcome{Turn::busy, state, status_ok};
    }
    const bool queued = take_queued(handle, hold, frame_out, state);
    if (queued || state != Hold::current) {
        plat_unlock(producer_lock);
        plat_unlock(read_lock);
        return TurnOutcome{queued ? Turn::queued : Turn::lost_hold, state, status_ok};
    }
    read_begin_locked(handle, hold);
    plat_unlock(producer_lock);

    const AdapterStatus status = adapter_read(&message);
    if (status != status_ok || !is_data_type(message.type)) {
        // Nothing to hand on: the senders waiting for the read may go on in any order.
        read_end();
        plat_unlock(read_lock);
        return TurnOutcome{Turn::read, state, status};
    }

    // A frame read from the adapter is nobody else's yet, so even a call whose slot changed
    // hands during the read must not drop it. Such a call gives it to every open port, the
    // slot's new holder included (which may be this same descriptor, opened again), and ends
    // with 1: its host thread gets no frame of the new hold.
    plat_lock(producer_lock);
    read_end();
    const Hold state_now = hold_state_locked(handle, hold);
    if (state_now == Hold::displaced) {
        CanFrame frame{};
        frame_from_message(message, frame);
        fan_out_locked(nullptr, &frame);
    } else {
        frame_from_message(message, *frame_out);
        fan_out_locked(handle, frame_out);
    }
    plat_unlock(producer_lock);
    plat_unlock(read_lock);
    pass_on_wakes(1);
    return TurnOutcome{state_now == Hold::displaced ? Turn::given_on : Turn::delivered, state_now, status_ok};
}

TurnOutcome take_turn(const BoardDescriptor* handle, SlotHold hold, AdapterMessage& message,
                      CanFrame* frame_out) {
    for (;;) {
        plat_lock(reader_lock);
        const TurnOutcome outcome = take_turn_locked(handle, hold, message, frame_out);
        plat_unlock(reader_lock);
        if (outcome.turn != Turn::busy) return outcome;
        // Waits, holding nothing else, until the fan-out that was under way is done (the
        // producer lock is held for a few copies only), then looks at the queue again. A round
        // is repeated only when the lock is held once more at the next try, that is by another
        // producer's turn; nothing here spins on a free lock.
        plat_lock(producer_lock);
        plat_unlock(producer_lock);
    }
}

inline constexpr int turn_goes_on = -1;

// The call's result when the turn ended it, turn_goes_on when the call goes on with the
// adapter's answer. took_rx: the call consumed a receive signal before the turn, which a turn
// that did not read the adapter passes on, so the waiting frame is not left for a timeout.
int turn_result(const TurnOutcome& outcome, const WaitSet& set, bool took_rx) {
    switch (outcome.turn) {
        case Turn::queued:
            if (took_rx && set.rx != plat_no_event) plat_event_signal(set.rx);
            return CANHUB_OK;
        case Turn::lost_hold:
            // A port closed, taken over, or closed and opened again ends the call. A call left
            // running for a lost hold would take the new holder's frames, and would not end when
            // its own handle is closed, since that handle then holds no slot to free.
            return leave(outcome.state, set, took_rx);
        case Turn::delivered: return CANHUB_OK;
        case Turn::given_on: return leave(outcome.state, set, false);
        case Turn::read:
        case Turn::busy: break;
    }
    return turn_goes_on;
}

// Where a pass of the loop goes after its reads: deliver the message, check the status for
// fatal bits first, or evaluate it for bus-off and waited-out errors.
enum class Next { deliver, check, evaluate };

uint8_t receive_loop(const BoardDescriptor* handle, SlotHold hold, const WaitSet& set, CanFrame* frame_out) {
    AdapterMessage message{};
    for (;;) {
        // Frames from the sibling ports come first and are not copied on again. This look
        // needs no turn at the adapter: a frame already queued is older than any the adapter
        // still holds, and the port's own loopback traffic keeps off the reader lock.
        Hold state = Hold::current;
        if (take_queued(handle, hold, frame_out, state)) return CANHUB_OK;
        if (state != Hold::current) return leave(state, set, false);

        TurnOutcome turn = take_turn(handle, hold, message, frame_out);
        int ended = turn_result(turn, set, false);
        if (ended != turn_goes_on) return static_cast<uint8_t>(ended);
        AdapterStatus status = turn.status;
        Next next = Next::check;
        if (status == status_ok) {
            next = Next::deliver;
        } else if (status == status_rx_empty) {
            const PlatWait woke = wait_either(set, adapter_wait_ms);
            const Hold after_wait = hold_state(handle, hold);
            // Back from the wait, the call passes on the wakes that producers left pending
            // before it looks at its own queue; its own is dropped, as it looks anyway.
            if (after_wait == Hold::current) clear_pending_wake(hold.port);
            pass_on_wakes(wakes_passed_after_wait);
            if (after_wait != Hold::current) return leave(after_wait, set, woke == plat_wait_first);
            if (woke == plat_wait_second) continue;
            if (woke == plat_wait_first || woke == plat_wait_timeout) {
                turn = take_turn(handle, hold, message, frame_out);
                ended = turn_result(turn, set, woke == plat_wait_first);
                if (ended != turn_goes_on) return static_cast<uint8_t>(ended);
                status = turn.status;
            } else {
                status = status_wait_failed;
                next = Next::evaluate;
            }
        }

        if (next == Next::check) {
            if ((status & status_fatal_mask) != 0) return CANHUB_RECEIVE_FAILED;
            if (status != status_ok) pause_on_rx(set);
            if (status == status_rx_empty) continue;
            next = Next::evaluate;
        }

        if (next == Next::evaluate) {
            if (status == status_heavy_errors && heavy_error_is_bus_off()) status = status_bus_off;
            if ((status & status_bus_off) != 0) {
                // Every bus-off is delivered as the status message the adapter would send.
                message = AdapterMessage{};
                message.type = msg_status;
                message.data[3] = status_byte_bus_off;
                status = status_ok;
            }
            if (status != status_ok) {
                if ((status & status_waited_out) == 0) return CANHUB_RECEIVE_FAILED;
                continue;
            }
        }

        // Deliver a message that is not a data frame (a data frame was handed on in its turn).
        if (message.type == msg_status) {
            const uint8_t status_byte = message.data[3];
            // A status byte of 0 reports nothing, and returning 0 for it would read as a frame
            // that was never stored: keep waiting instead.
            if (status_byte == 0) continue;
            if (status_byte == status_byte_bus_off) {
                recover_adapter(handle, hold);
                settle_after_bus_off(handle, hold, set);
            }
            return status_byte;
        }
        return CANHUB_RECEIVE_UNKNOWN_TYPE;
    }
}

}  // namespace

constinit std::atomic<int32_t> bus_heavy_count{0};

uint8_t receive_frame(const BoardDescriptor* handle, CanFrame* frame_out) {
    // The port text is read again on every call, so a descriptor is always found by its text.
    const int32_t port = port_index(handle);
    if (port < 0 || port >= max_ports) return CANHUB_RECEIVE_FAILED;

    PortSlot& slot = port_table[port];
    WaitSet set{};
    plat_lock(slot.lock);
    if (slot.owner != handle) {
        plat_unlock(slot.lock);
        return CANHUB_RECEIVE_FAILED;
    }
    // The fast path: a frame already queued is taken under the port's own lock alone, without
    // the shared events, the reader lock or the producer lock that every port's calls share.
    if (queue_pop_locked(&slot, frame_out) == 1) {
        plat_unlock(slot.lock);
        return CANHUB_OK;
    }
    // The generation the call starts under: it ends the call, and guards the recovery's read
    // of the descriptor, once the slot is opened again by anyone.
    const SlotHold hold{port, slot.generation};
    set.wake = shared_event_acquire(slot.wake_event);
    plat_unlock(slot.lock);
    set.rx = rx_event_acquire();

    const uint8_t result = receive_loop(handle, hold, set, frame_out);

    plat_lock(slot.lock);
    const PlatEvent doomed = shared_event_release(slot.wake_event, set.wake);
    plat_unlock(slot.lock);
    shared_event_destroy(slot.wake_event, doomed);
    rx_event_release(set.rx);
    return result;
}
