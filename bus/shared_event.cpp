// Reference-counted retirement of events shared between a port's owner, its receive calls and
// the threads that signal it.
#include "bus/shared_event.h"

namespace {

// A signal in flight lasts one system call; a destroy that finds one waits in steps this long.
inline constexpr uint32_t in_flight_pause_ms = 1;

PlatEvent take_out(SharedEvent& ev) {
    const PlatEvent doomed = ev.handle;
    ev.handle = plat_no_event;
    ev.retired = false;
    return doomed;
}

}  // namespace

bool shared_event_ensure(SharedEvent& ev) {
    if (ev.handle == plat_no_event) {
        ev.handle = plat_event_create();
        ev.retired = false;
        return ev.handle != plat_no_event;
    }
    // Still held by calls of an earlier owner: reuse it rather than create a second one. A
    // signal left in it from the close only costs the next waiter one empty pass.
    ev.retired = false;
    return true;
}

PlatEvent shared_event_acquire(SharedEvent& ev) {
    if (!shared_event_live(ev)) return plat_no_event;
    ++ev.users;
    return ev.handle;
}

PlatEvent shared_event_release(SharedEvent& ev, PlatEvent held) {
    // A held handle is always the current one: an event with users is never replaced, only
    // taken back into service by shared_event_ensure.
    if (held == plat_no_event || ev.handle != held || ev.users <= 0) return plat_no_event;
    --ev.users;
    if (ev.users == 0 && ev.retired) return take_out(ev);
    return plat_no_event;
}

PlatEvent shared_event_retire(SharedEvent& ev) {
    if (ev.handle == plat_no_event) return plat_no_event;
    ev.retired = true;
    if (ev.users == 0) return take_out(ev);
    return plat_no_event;
}

bool shared_event_live(const SharedEvent& ev) {
    return ev.handle != plat_no_event && !ev.retired;
}

PlatEvent shared_event_begin_signal(SharedEvent& ev) {
    if (!shared_event_live(ev)) return plat_no_event;
    ev.signallers.fetch_add(1, std::memory_order_relaxed);
    return ev.handle;
}

void shared_event_end_signal(SharedEvent& ev) {
    // Release: the signal happens before a destroy that sees the count at 0.
    ev.signallers.fetch_sub(1, std::memory_order_release);
}

void shared_event_destroy(SharedEvent& ev, PlatEvent doomed) {
    if (doomed == plat_no_event) return;
    // The handle is out of the record, so no new signaller can count itself in for it; those
    // counted in before are inside one signal call each. Signallers of a successor event share
    // the count and only make this wait longer, never shorter.
    while (ev.signallers.load(std::memory_order_acquire) != 0) plat_sleep_ms(in_flight_pause_ms);
    plat_event_destroy(doomed);
}
