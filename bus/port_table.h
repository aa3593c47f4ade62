// The process-wide table of logical ports and their loopback queues. Each open port has a slot
// whose queue receives a copy of every frame that the other ports send or read from the adapter,
// and whose wake event rouses the port's receive call when something arrives.
#pragma once

#include <cstdint>

#include "bus/records.h"
#include "bus/shared_event.h"
#include "platform/platform.h"

inline constexpr int max_ports = CANHUB_PORT_COUNT;  // logical ports joined on one adapter
inline constexpr int queue_entries = 100;  // ring entries; one stays free, so at most 99 wait

struct PortSlot {
    const BoardDescriptor* owner;  // the handle holding the slot; nullptr when free
    CanFrame queue[queue_entries];
    uint32_t head;  // entry the next push writes
    uint32_t tail;  // entry the next pop reads; head == tail means empty
    SharedEvent wake_event;  // signalled when the queue stops being empty, and on close
    // Advanced by every open that gives the slot to a descriptor not holding it already (a
    // takeover, or an open after a close, even by the same descriptor); a close leaves it. A
    // running call compares it with the generation it started under: the address of its
    // handle alone cannot tell a port closed and reopened at once from one never closed.
    uint32_t generation;
};

// A handle's hold on a slot: which port, in which open generation. port is -1 for no hold.
struct SlotHold {
    int32_t port;
    uint32_t generation;
};

// table_lock protects every field of port_table and table_ready, and the lifetime fields of
// every SharedEvent (the slots' wake events and the receive event). It is only ever held for
// a few copies: nothing waits, sleeps or calls the adapter while holding it. When both are
// needed, adapter_lock (adapter/init.h) is taken first.
extern constinit PlatLock table_lock;
extern constinit PortSlot port_table[max_ports];
extern constinit int32_t table_ready;

// The port text read with strtol in base 0, saturated to the 32-bit range. Callers reject
// anything outside 0..max_ports-1.
int32_t port_index(const BoardDescriptor* descriptor);

// The first open clears the table once more; later calls do nothing. Requires table_lock.
void table_clear_once();

// Appends a copy of the frame, dropping the oldest one when the queue is full. Ignored for a
// free slot. Takes table_lock.
void queue_push(PortSlot* slot, const CanFrame* frame);
// Copies out the oldest frame and returns 1, or returns 0 when there is none. Takes table_lock.
int queue_pop(PortSlot* slot, CanFrame* frame_out);
// Pushes the frame into every slot not held by handle (free slots ignore it). Takes table_lock.
void fan_out(const BoardDescriptor* handle, const CanFrame* frame);

// The first slot the handle holds, with its generation; port -1 when it holds none. Takes
// table_lock.
SlotHold slot_hold_of(const BoardDescriptor* handle);
// True while the handle still holds the slot in the same generation. Requires table_lock.
bool hold_current_locked(const BoardDescriptor* handle, SlotHold hold);

// These take table_lock.
bool slot_has_owner(int32_t port);
int slots_held_by(const BoardDescriptor* handle);

// The same without taking the lock, for callers that already hold table_lock.
void queue_push_locked(PortSlot* slot, const CanFrame* frame);
int queue_pop_locked(PortSlot* slot, CanFrame* frame_out);
void fan_out_locked(const BoardDescriptor* handle, const CanFrame* frame);
int slots_held_locked();
