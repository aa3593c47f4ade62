// Frame reception: the queue first, then the adapter, waiting on the shared receive event and
// the port's wake event, and turning the adapter's error states into results.
#include "driver/receive.h"

#include "adapter/convert.h"
#include "adapter/init.h"
#include "adapter/pcan_usb.h"
#include "bus/port_table.h"

namespace {

inline constexpr uint32_t adapter_wait_ms = 15;     // between the two reads of an idle cycle
inline constexpr uint32_t status_pause_ms = 1;      // after every failed read
inline constexpr uint32_t bus_off_wait_ms = 1000;   // lets a re-initialised bus settle
inline constexpr int32_t heavy_errors_per_bus_off = 11;  // the 12th heavy status is a bus-off
// Stands for a failed wait: outside every status bit the adapter defines.
inline constexpr AdapterStatus status_wait_failed = 0x10000;
inline constexpr AdapterStatus status_waited_out =
    status_rx_empty | status_light_errors | status_heavy_errors;

// Counts one heavy-error status; true when it is the one that counts as a bus-off. A
// compare-and-swap so that exactly every 12th status over all ports triggers the recovery.
bool heavy_error_is_bus_off() {
    int32_t seen = bus_heavy_count.load();
    for (;;) {
        const bool trips = seen > heavy_errors_per_bus_off - 1;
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

// After a bus-off: give the bus time, but let a queued frame or the port's close cut it short.
void settle_after_bus_off(int32_t port, const WaitSet& set) {
    plat_lock(table_lock);
    const bool wake_live = shared_event_live(port_table[port].wake_event) && set.wake != plat_no_event;
    plat_unlock(table_lock);
    if (wake_live) {
        plat_event_wait(set.wake, bus_off_wait_ms);
    } else {
        plat_sleep_ms(status_pause_ms);
    }
}

// Where a pass of the loop goes after its reads: deliver the message, check the status for
// fatal bits first, or evaluate it for bus-off and waited-out errors.
enum class Next { deliver, check, evaluate };

uint8_t receive_loop(const BoardDescriptor* handle, int32_t port, const WaitSet& set,
                     CanFrame* frame_out) {
    PortSlot* slot = &port_table[port];
    AdapterMessage message{};
    for (;;) {
        // Frames from the sibling ports come first and are not copied on again.
        if (queue_pop(slot, frame_out) == 1) return 0;
        // A port closed or taken over by another descriptor ends the call. A call left running
        // for a taken-over handle would take the new owner's frames, and would not end when its
        // own handle is closed, since that handle then holds no slot to free.
        if (!slot_held_by(port, handle)) return 1;

        AdapterStatus status = adapter_read(&message);
        Next next = Next::check;
        if (status == status_ok) {
            next = Next::deliver;
        } else if (status == status_rx_empty) {
            const PlatWait woke = wait_either(set, adapter_wait_ms);
            if (!slot_held_by(port, handle)) return 1;
            if (woke == plat_wait_second) continue;
            if (woke == plat_wait_first || woke == plat_wait_timeout) {
                status = adapter_read(&message);
            } else {
                status = status_wait_failed;
                next = Next::evaluate;
            }
        }

        if (next == Next::check) {
            if ((status & status_fatal_mask) != 0) return 1;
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
                if ((status & status_waited_out) == 0) return 1;
                continue;
            }
        }

        // Deliver, by the message's type.
        if (message.type == msg_status) {
            const uint8_t status_byte = message.data[3];
            // A status byte of 0 reports nothing, and returning 0 for it would read as a frame
            // that was never stored: keep waiting instead.
            if (status_byte == 0) continue;
            if (status_byte == status_byte_bus_off) {
                recover_adapter(handle);
                settle_after_bus_off(port, set);
            }
            return status_byte;
        }
        if (message.type != msg_standard && message.type != msg_remote &&
            message.type != msg_extended) {
            return 2;
        }
        frame_from_message(message, *frame_out);
        fan_out(handle, frame_out);
        return 0;
    }
}

}  // namespace

constinit std::atomic<int32_t> bus_heavy_count{0};

uint8_t receive_frame(const BoardDescriptor* handle, CanFrame* frame_out) {
    // The port text is read again on every call, so a descriptor is always found by its text.
    const int32_t port = port_index(handle);
    if (port < 0 || port >= max_ports) return 1;

    WaitSet set{};
    plat_lock(table_lock);
    if (port_table[port].owner != handle) {
        plat_unlock(table_lock);
        return 1;
    }
    set.wake = shared_event_acquire(port_table[port].wake_event);
    set.rx = shared_event_acquire(rx_event);
    plat_unlock(table_lock);

    const uint8_t result = receive_loop(handle, port, set, frame_out);

    plat_lock(table_lock);
    shared_event_release(port_table[port].wake_event, set.wake);
    shared_event_release(rx_event, set.rx);
    plat_unlock(table_lock);
    return result;
}
