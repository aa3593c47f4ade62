// Open and close. Both run their decisions about the adapter under adapter_lock, so an open
// can never find the adapter in service while the close of the last port is shutting it down.
#include "driver/open_close.h"

#include "adapter/init.h"
#include "bus/port_table.h"

inline constexpr uint32_t close_pause_ms = 1;  // lets a woken receive call leave its wait

const BoardDescriptor* open_port(const BoardDescriptor* descriptor) {
    plat_lock(adapter_lock);
    plat_lock(table_lock);
    table_clear_once();
    const int32_t port = port_index(descriptor);
    if (port < 0 || port >= max_ports) {
        plat_unlock(table_lock);
        plat_unlock(adapter_lock);
        return nullptr;
    }
    PortSlot& slot = port_table[port];
    const bool taken_over = slot.owner != nullptr && slot.owner != descriptor;
    // A new hold, whether the slot was free or held by another descriptor: the calls of the
    // earlier hold see the generation change and end, even when it was this same descriptor,
    // closed and opened again before its blocked call woke. Opening a held slot again is no
    // new hold, and its running call goes on.
    if (slot.owner != descriptor) ++slot.generation;
    slot.owner = descriptor;
    // A receive call of the earlier owner wakes, finds the slot no longer its own and ends.
    if (taken_over && slot.wake_event.handle != plat_no_event) plat_event_signal(slot.wake_event.handle);
    // A slot without an event still opens; its receive calls fail instead of waiting. The
    // next open of the port tries again.
    shared_event_ensure(slot.wake_event);
    const bool in_service = adapter_in_service_locked();
    plat_unlock(table_lock);

    bool opened = in_service;
    if (!in_service) {
        opened = init_adapter_locked(descriptor);
        if (!opened) {
            // Undo the whole open: a port that reports failure must not hold its slot, and an
            // event left behind would make the next open skip the initialisation.
            plat_lock(table_lock);
            if (slot.owner == descriptor) {
                slot.owner = nullptr;
                shared_event_retire(slot.wake_event);
            }
            shared_event_retire(rx_event);
            plat_unlock(table_lock);
        }
    }
    plat_unlock(adapter_lock);
    return opened ? descriptor : nullptr;
}

int32_t close_port(const BoardDescriptor* handle) {
    if (handle == nullptr) return CANHUB_OK;

    for (PortSlot& slot : port_table) {
        plat_lock(table_lock);
        const bool held = slot.owner == handle;
        if (held) {
            slot.owner = nullptr;
            if (slot.wake_event.handle != plat_no_event) plat_event_signal(slot.wake_event.handle);
        }
        plat_unlock(table_lock);
        if (!held) continue;

        plat_sleep_ms(close_pause_ms);
        plat_lock(table_lock);
        // Retired, not destroyed: a receive call still holding the event destroys it when it
        // leaves. If the port was opened again meanwhile, the new owner keeps the event.
        if (slot.owner == nullptr) shared_event_retire(slot.wake_event);
        plat_unlock(table_lock);
    }

    // Always taken before the close returns, also when other ports stay open: a recovery that
    // found this handle holding its slot, under adapter_lock, finishes reading the descriptor
    // before the host can learn that the close is done and free it.
    plat_lock(adapter_lock);
    plat_lock(table_lock);
    const int still_open = slots_held_locked();
    plat_unlock(table_lock);
    if (still_open > 0) {
        signal_rx_event();
    } else {
        // Also when the handle held nothing, and when the adapter never came up.
        shutdown_adapter_locked();
    }
    plat_unlock(adapter_lock);
    return CANHUB_OK;
}
