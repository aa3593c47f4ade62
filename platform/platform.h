// Kernel services the driver and the virtual adapter use: auto-reset events, a lock and sleep.
// One interface; the build links exactly one implementation (win32.cpp or posix.cpp), so no
// caller needs to know which system it runs on. Every call leaves errno as it found it: the
// driver hands the adapter's last status to the host there.
#pragma once

#include <cstdint>

// An event handle, or plat_no_event. On Windows it is the kernel HANDLE itself, so any module of
// the process (the vendor library included) can signal it with SetEvent.
using PlatEvent = void*;
inline constexpr PlatEvent plat_no_event = nullptr;

enum PlatWait : int {
    plat_wait_first = 0,    // the first handle of the set was signalled (and only it was reset)
    plat_wait_second = 1,   // the second handle was signalled
    plat_wait_timeout = 2,  // nothing was signalled within the timeout
    plat_wait_failed = 3,   // the wait itself failed, for instance on a handle that is not an event
};

// Creates an auto-reset, unsignalled, unnamed event; plat_no_event when the system refuses.
PlatEvent plat_event_create();
void plat_event_signal(PlatEvent event);
void plat_event_destroy(PlatEvent event);
// Waits at most timeout_ms for the event; plat_wait_first when it was signalled.
PlatWait plat_event_wait(PlatEvent event, uint32_t timeout_ms);
// Waits at most timeout_ms for either event. When both are signalled the first one is reported
// and only it is reset, as WaitForMultipleObjects does.
PlatWait plat_event_wait_either(PlatEvent first, PlatEvent second, uint32_t timeout_ms);

// Events alive in this process, created through this layer and not destroyed yet. The POSIX
// layer counts them; the Win32 layer cannot and returns -1.
int plat_events_alive();
// Signals made through this layer since the process started; -1 where it is not counted.
int64_t plat_event_signal_count();
// Waits made through this layer (either kind) since the process started; -1 where not counted.
int64_t plat_event_wait_count();

// A non-recursive lock that needs no run-time initialisation: a zero-filled PlatLock is an
// unlocked lock, so it can be a constinit global and is never created or destroyed.
struct PlatLock {
    alignas(8) unsigned char opaque[64];
};
void plat_lock(PlatLock& lock);
void plat_unlock(PlatLock& lock);
// Takes the lock when it is free and returns true; returns false at once when it is held.
bool plat_trylock(PlatLock& lock);

// Suspends the calling thread for about ms milliseconds.
void plat_sleep_ms(uint32_t ms);
