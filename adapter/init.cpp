// Adapter initialisation, bus-off recovery and shutdown, and the receive event's life.
#include "adapter/init.h"

#include "adapter/baud.h"
#include "adapter/pcan_usb.h"
#include "bus/port_table.h"

constinit PlatLock adapter_lock{};
constinit SharedEvent rx_event{};

bool init_adapter_locked(const BoardDescriptor* descriptor) {
    plat_lock(table_lock);
    const bool have_event = shared_event_ensure(rx_event);
    const PlatEvent event = rx_event.handle;
    plat_unlock(table_lock);
    // Without the event no receive call could ever wait for the bus: report it rather than
    // bring up an adapter whose ports would all fail.
    if (!have_event) return false;

    const uint16_t code = baud_code(descriptor->baud_text);
    if (code != 0 && adapter_init(code, 0) != status_ok) return false;
    adapter_set_receive_event(event);
    return true;
}

void recover_adapter(const BoardDescriptor* descriptor, SlotHold hold) {
    plat_lock(adapter_lock);
    plat_lock(table_lock);
    // The descriptor is read only after this check. While adapter_lock is held the hold cannot
    // end in a way the host could act on: an open (a takeover) runs under adapter_lock, and a
    // close takes it before it returns. A hold that has ended, even if the host has freed the
    // descriptor since, is never looked through.
    const bool go = adapter_in_service_locked() && hold_current_locked(descriptor, hold);
    plat_unlock(table_lock);
    if (go) init_adapter_locked(descriptor);
    plat_unlock(adapter_lock);
}

bool adapter_in_service_locked() {
    return shared_event_live(rx_event);
}

void shutdown_adapter_locked() {
    // Detach first: once this returns the vendor library signals the event no more, so it can
    // be destroyed below without a late signal reaching a dead handle.
    adapter_set_receive_event(plat_no_event);
    adapter_close();
    plat_lock(table_lock);
    if (rx_event.handle != plat_no_event) {
        plat_event_signal(rx_event.handle);
        shared_event_retire(rx_event);
    }
    plat_unlock(table_lock);
}

void signal_rx_event() {
    plat_lock(table_lock);
    if (shared_event_live(rx_event)) plat_event_signal(rx_event.handle);
    plat_unlock(table_lock);
}
