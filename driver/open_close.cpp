// Open and close. Both run their decisions about the adapter under adapter_lock, so an open
// can never find the adapter in service while the close of the last port is shutting it down.
// Both change a slot's owner and generation under producer_lock and the slot's lock, which
// every reader of them holds one of, and signal the wake event only after releasing both.
#include "driver/open_close.h"

#include "adapter/init.h"
#include "bus/port_table.h"

inline constexpr uint32_t close_pause_ms = 1;  // lets a woken receive call leave its wait

namespace {

// Signals an event taken with shared_event_begin_signal, outside every lock of the table.
void finish_signal(SharedEvent& ev, PlatEvent event) {
    if (event == plat_no_event) return;
    plat_event_signal(event);
    shared_event_end_signal(ev);
}

}  // namespace

const BoardDescriptor* open_port(const BoardDescriptor* descriptor) {
    plat_lock(adapter_lock);
    table_clear_once();
    const int32_t port = port_index(descriptor);
    if (port < 0 || port >= max_ports) {
        plat_unlock(adapter_lock);
        return nullptr;
    }
    PortSlot& slot = port_table[port];
    plat_lock(producer_lock);
    plat_lock(slot.lock);
    const bool taken_over = slot.owner != nullptr && slot.owner != descriptor;
    // A new hold, whether the slot was free or held by another descriptor: the calls of the
    // earlier hold see the generation change and end, even when it was this same descriptor,
    // closed and opened again before its blocked call woke. Opening a held slot again is no
    // new hold, and its running call goes on.
    if (slot.owner != descriptor) ++slot.generation;
    slot.owner = descriptor;
    // A receive call of the earlier owner wakes, finds the slot no longer its own and ends.
    const PlatEvent takeover_wake = taken_over ? shared_event_begin_signal(slot.wake_event) : plat_no_event;
    // A slot without an event still opens; its receive calls fail instead of waiting. The
    // next open of the port tries again.
    shared_event_ensure(slot.wake_event);
    plat_unlock(slot.lock);
    plat_unlock(producer_lock);
    finish_signal(slot.wake_event, takeover_wake);

    const bool in_service = adapter_in_service();
    bool opened = in_service;
    if (!in_service) {
        opened = init_adapter_locked(descriptor);
        if (!opened) {
            // Undo the whole open: a port that reports failure must not hold its slot, and an
            // event left behind would make the next open skip the initialisation.
            plat_lock(producer_lock);
            plat_lock(slot.lock);
            PlatEvent doomed_wake = plat_no_event;
            if (slot.owner == descriptor) {
                slot.owner = nullptr;
                doomed_wake = shared_event_retire(slot.wake_event);
            }
            plat_unlock(slot.lock);
            plat_unlock(producer_lock);
            shared_event_destroy(slot.wake_event, doomed_wake);
            plat_lock(rx_event_lock);
            const PlatEvent doomed_rx = shared_event_retire(rx_event);
            plat_unlock(rx_event_lock);
            shared_event_destroy(rx_event, doomed_rx);
        }
    }
    plat_unlock(adapter_lock);
    return opened ? descriptor : nullptr;
}

int32_t close_port(const BoardDescriptor* handle) {
    if (handle == nullptr) return CANHUB_OK;

    for (PortSlot& slot : port_table) {
        plat_lock(producer_lock);
        plat_lock(slot.lock);
        const bool held = slot.owner == handle;
        PlatEvent wake = plat_no_event;
        if (held) {
            slot.owner = nullptr;
            wake = shared_event_begin_signal(slot.wake_event);
        }
        plat_unlock(slot.lock);
        plat_unlock(producer_lock);
        if (!held) continue;
        finish_signal(slot.wake_event, wake);

        plat_sleep_ms(close_pause_ms);
        plat_lock(slot.lock);
        // Retired, not destroyed: a receive call still holding the event destroys it when it
        // leaves. If the port was opened again meanwhile, the new owner keeps the event.
        const PlatEvent doomed = slot.owner == nullptr ? shared_event_retire(slot.wake_event) : plat_no_event;
        plat_unlock(slot.lock);
        shared_event_destroy(slot.wake_event, doomed);
    }

    // Always taken before the close returns, also when other ports stay open: a recovery that
    // found this handle holding its slot, under adapter_lock, finishes reading the descriptor
    // before the host can learn that the close is done and free it.
    plat_lock(adapter_lock);
    plat_lock(producer_lock);
    const int still_open = slots_held_locked();
    plat_unlock(producer_lock);
    if (still_open > 0) {
        signal_rx_event();
    } else {
        // Also when the handle held nothing, and when the adapter never came up.
        shutdown_adapter_locked();
    }
    plat_unlock(adapter_lock);
    return CANHUB_OK;
}
