// Lifetime of the events that several threads hold at once (each port's wake event and the
// shared receive event). A close may want to destroy an event while a receive call still waits
// on it; so an event is only retired by its owner and is destroyed by whoever lets go of it last.
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct SharedEvent {
    PlatEvent handle;  // plat_no_event when there is none
    int32_t users;     // receive calls that hold the handle and may still wait on it
    bool retired;      // taken out of service: no new user; destroyed once users reaches 0
};

// All of these require table_lock (port_table.h): it protects every SharedEvent's fields, and
// destroying under it means no push can signal an event while it is being destroyed.

// Puts the event in service: creates it when there is none (false if the system refuses), or
// takes back a retired one that users still hold, so one object never has two successors.
bool shared_event_ensure(SharedEvent& ev);
// A handle to wait on, plat_no_event when the event is missing or retired. Every handle taken
// must be given back with shared_event_release; plat_no_event may be given back too, and
// counts for nothing.
PlatEvent shared_event_acquire(SharedEvent& ev);
void shared_event_release(SharedEvent& ev, PlatEvent held);
// Takes the event out of service; destroys it now if nobody holds it.
void shared_event_retire(SharedEvent& ev);
// True while the event exists and is in service.
bool shared_event_live(const SharedEvent& ev);
