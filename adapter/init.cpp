// Adapter initialisation, bus-off recovery and shutdown, and the receive event's life.
#include "adapter/init.h"

#include "adapter/baud.h"
#include "adapter/pcan_usb.h"
#include "bus/port_table.h"

constinit PlatLock adapter_lock{};
constinit SharedEvent rx_event{};
constinit PlatLock rx_event_lock{};

bool init_adapter_locked(const BoardDescriptor* descriptor) {
    plat_lock(rx_event_lock);
    const bool have_event = shared_event_ensure(rx_event);
    const PlatEvent event = rx_event.handle;
    plat_unlock(rx_event_lock);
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
    // The descriptor is read only after this check. While adapter_lock is held the hold cannot
    // end in a way the host could act on: an open (a takeover) runs under adapter_lock, and a
    // close takes it before it returns. A hold that has ended, even if the host has freed the
    // descriptor since, is never looked through.
    const bool go = adapter_in_service() && hold_current(descriptor, hold);
    if (go) init_adapter_locked(descriptor);
    plat_unlock(adapter_lock);
}

bool adapter_in_service_locked() {
    return shared_event_live(rx_event);
}

bool adapter_in_service() {
    plat_lock(rx_event_lock);
    const bool in_service = adapter_in_service_locked();
    plat_unlock(rx_event_lock);
    return in_service;
}

void shutdown_adapter_locked() {
    // Detach first: once this returns the vendor library signals the event no more, so it can
    // be destroyed below without a late signal reaching a dead handle.
    adapter_set_receive_event(plat_no_event);
    adapter_close();
    // Counted in before the retirement, so the event outlives this signal even when no receive
    // call holds it; a call that holds it destroys it when it leaves.
    plat_lock(rx_event_lock);
    const PlatEvent event = shared_event_begin_signal(rx_event);
    const PlatEvent doomed = shared_event_retire(rx_event);
    plat_unlock(rx_event_lock);
    if (event != plat_no_event) {
        plat_event_signal(event);
        shared_event_end_signal(rx_event);
    }
    shared_event_destroy(rx_event, doomed);
}

void signal_rx_event() {
    plat_lock(rx_event_lock);
    const PlatEvent event = shared_event_begin_signal(rx_event);
    plat_unlock(rx_event_lock);
    if (event == plat_no_event) return;
    plat_event_signal(event);
    shared_event_end_signal(rx_event);
}

PlatEvent rx_event_acquire() {
    plat_lock(rx_event_lock);
    const PlatEvent held = shared_event_acquire(rx_event);
    plat_unlock(rx_event_lock);
    return held;
}

void rx_event_release(PlatEvent held) {
    plat_lock(rx_event_lock);
    const PlatEvent doomed = shared_event_release(rx_event, held);
    plat_unlock(rx_event_lock);
    shared_event_destroy(rx_event, doomed);
}
