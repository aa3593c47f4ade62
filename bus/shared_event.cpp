// Reference-counted retirement of events shared between a port's owner and its receive calls.
#include "bus/shared_event.h"

static void destroy_now(SharedEvent& ev) {
    plat_event_destroy(ev.handle);
    ev.handle = plat_no_event;
    ev.retired = false;
}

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

void shared_event_release(SharedEvent& ev, PlatEvent held) {
    // A held handle is always the current one: an event with users is never replaced, only
    // taken back into service by shared_event_ensure.
    if (held == plat_no_event || ev.handle != held || ev.users <= 0) return;
    --ev.users;
    if (ev.users == 0 && ev.retired) destroy_now(ev);
}

void shared_event_retire(SharedEvent& ev) {
    if (ev.handle == plat_no_event) return;
    ev.retired = true;
    if (ev.users == 0) destroy_now(ev);
}

bool shared_event_live(const SharedEvent& ev) {
    return ev.handle != plat_no_event && !ev.retired;
}
