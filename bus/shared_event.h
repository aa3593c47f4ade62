// Lifetime of the events that several threads hold at once (each port's wake event and the
// shared receive event). A close may want to destroy an event while a receive call still waits
// on it, or while another thread is about to signal it; so an event is only retired by its
// owner and is destroyed by whoever lets go of it last, once no signal of it is in flight.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

// Every field but signallers is protected by the lock that the event's owner names: a slot's
// lock for its wake event (bus/port_table.h), rx_event_lock for the receive event
// (adapter/init.h). The functions below that take a SharedEvent& require that lock, unless they
// say otherwise.
struct SharedEvent {
    PlatEvent handle;  // plat_no_event when there is none
    int32_t users;     // receive calls that hold the handle and may still wait on it
    bool retired;      // taken out of service: no new user; destroyed once users reaches 0
    // Threads that took the handle to signal it and have not finished the signal yet. Counted
    // in under the lock, counted out without it (nobody signals while holding a lock), so it is
    // atomic. A handle taken out of the record is only destroyed once this is back at 0.
    std::atomic<int32_t> signallers;
};

// Puts the event in service: creates it when there is none (false if the system refuses), or
// takes back a retired one that users still hold, so one object never has two successors.
bool shared_event_ensure(SharedEvent& ev);
// A handle to wait on, plat_no_event when the event is missing or retired. Every handle taken
// must be given back with shared_event_release; plat_no_event may be given back too, and
// counts for nothing.
PlatEvent shared_event_acquire(SharedEvent& ev);
// Gives a handle back. When it was the last user of a retired event, the handle is taken out
// of the record and returned, for shared_event_destroy once the lock is released; otherwise
// plat_no_event.
[[nodiscard]] PlatEvent shared_event_release(SharedEvent& ev, PlatEvent held);
// Takes the event out of service. When nobody holds it, the handle is taken out of the record
// and returned for shared_event_destroy; otherwise plat_no_event, and the last user's release
// returns it.
[[nodiscard]] PlatEvent shared_event_retire(SharedEvent& ev);
// True while the event exists and is in service.
bool shared_event_live(const SharedEvent& ev);

// The handle of an event in service, counted as a signal in flight, or plat_no_event. The
// caller releases the lock, signals the handle and then calls shared_event_end_signal.
PlatEvent shared_event_begin_signal(SharedEvent& ev);
// Counts a signal out. Needs no lock.
void shared_event_end_signal(SharedEvent& ev);

// Destroys a handle that shared_event_release or shared_event_retire took out of the record,
// once no signal of it is in flight any more. Called without the lock, so that no thread is
// held up behind a system call; doomed may be plat_no_event.
void shared_event_destroy(SharedEvent& ev, PlatEvent doomed);
