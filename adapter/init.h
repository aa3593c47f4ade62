// Bringing the adapter into service, recovering it after a bus-off, and shutting it down, with
// the receive event that the vendor library signals when frames arrive.
#pragma once

#include "bus/records.h"
#include "bus/shared_event.h"
#include "platform/platform.h"

// adapter_lock serialises every change of the adapter's service state: initialisation and the
// registration of rx_event, the shutdown after the last close, and the decisions of open and
// close that depend on whether the adapter is in service. It is held while calling the vendor
// library, never while waiting for frames. It comes first in the lock order (bus/port_table.h).
extern constinit PlatLock adapter_lock;

// The receive event shared by all ports, signalled by the vendor library on reception. It lives
// from the first open until the close of the last port, and longer only while receive calls of
// closed ports still hold it or a signal of it is in flight. It is created, registered and
// retired only under adapter_lock as well, so two first opens cannot create two events.
extern constinit SharedEvent rx_event;
// Protects the fields of rx_event (but its signal count, bus/shared_event.h). Held for a few
// copies, alone or after adapter_lock, never with a lock of the port table.
extern constinit PlatLock rx_event_lock;

struct SlotHold;

// Creates rx_event when missing, initialises the adapter at the descriptor's bit rate (not at
// all for "none" or an unknown text) and registers rx_event with the vendor library. False when
// the event cannot be created or the vendor library refuses the initialisation; rx_event then
// stays as it is and is not registered. Requires adapter_lock: the open holds it across its
// whole decision, and a recovery across its check of the hold.
bool init_adapter_locked(const BoardDescriptor* descriptor);

// Re-initialises the adapter after a bus-off, with the bit rate of the port that noticed it,
// but only while the adapter is in service (once the last port has closed, a late recovery
// must not bring the adapter and its event back with nobody left to close them) and while the
// handle still holds the slot in the generation its call started under. A closed or displaced
// handle's descriptor may already be freed by the host, so its recovery does nothing.
void recover_adapter(const BoardDescriptor* descriptor, SlotHold hold);

// True while rx_event exists and is in service, which is the driver's record that the adapter
// is. Requires rx_event_lock; adapter_in_service takes it.
bool adapter_in_service_locked();
bool adapter_in_service();

// Detaches rx_event from the vendor library, closes the adapter, wakes any receive call still
// waiting on rx_event and retires it. Requires adapter_lock.
void shutdown_adapter_locked();

// Signals rx_event if it is in service, after releasing rx_event_lock.
void signal_rx_event();

// A receive call's own handle of rx_event, plat_no_event when it is not in service, and its
// return when the call ends. Take rx_event_lock.
PlatEvent rx_event_acquire();
void rx_event_release(PlatEvent held);
