// The process-wide table of logical ports and their loopback queues. Each open port has a slot
// whose queue receives a copy of every frame that the other ports send or read from the adapter,
// and whose wake event rouses the port's receive call when something arrives.
//
// Locks of the local bus, and the one order in which they are taken (a thread holding one
// takes only locks further down this list):
//   1. adapter_lock (adapter/init.h): the adapter's service state; open and close decisions.
//   2. reader_lock (below): one receive call at a time at the adapter.
//   3. read_lock (below): one read of the adapter, from the reading call's look at its empty
//      queue to the hand-over of what it read; a send that must wait for that read waits here.
//   4. producer_lock (below): one fan-out at a time, so every port sees one order.
//   5. a slot's lock (PortSlot::lock): that slot's ring and wake event. Never two at once.
// rx_event_lock (adapter/init.h) is taken after adapter_lock only, and with none of 2 to 5.
// Locks 4 and 5 are held for a few copies only. Nothing waits, sleeps or signals an event while
// holding one of 2 to 5; adapter_lock is held across calls into the adapter, and reader_lock
// and read_lock across one read of it.
#pragma once

#include <atomic>
#include <cstdint>

#include "bus/records.h"
#include "bus/shared_event.h"
#include "platform/platform.h"

inline constexpr int max_ports = CANHUB_PORT_COUNT;  // logical ports joined on one adapter
inline constexpr int queue_entries = 100;            // ring entries; one stays free, so at most 99 wait
static_assert(max_ports <= 32, "wake_pending has one bit per port");

struct PortSlot {
    // owner and generation are written with both producer_lock and this lock held, so either
    // one is enough to read them: a fan-out reads every slot's owner under producer_lock, the
    // slot's receive call under this lock alone.
    const BoardDescriptor* owner;   // the handle holding the slot; nullptr when free
    CanFrame queue[queue_entries];  // protected by lock
    uint32_t head;                  // entry the next push writes; protected by lock
    uint32_t tail;                  // entry the next pop reads; head == tail means empty; protected by lock
    // Signalled when the queue stops being empty, and on close. Its fields are protected by
    // lock; the port's open and close own its lifetime, shared with the receive calls that
    // hold it and the threads that signal it (bus/shared_event.h).
    SharedEvent wake_event;
    // Advanced by every open that gives the slot to a descriptor not holding it already (a
    // takeover, or an open after a close, even by the same descriptor); a close leaves it. A
    // running call compares it with the generation it started under: the address of its
    // handle alone cannot tell a port closed and reopened at once from one never closed.
    uint32_t generation;
    // Protects queue, head, tail and wake_event; with producer_lock, owner and generation.
    PlatLock lock;
};

// A handle's hold on a slot: which port, in which open generation. port is -1 for no hold.
struct SlotHold {
    int32_t port;
    uint32_t generation;
};

// Protects the order of the local bus: every fan-out (a send, or a frame read from the adapter)
// runs whole under it, so each port's queue gets the producers' frames in one order. With each
// slot's lock it guards the writes of owner and generation.
extern constinit PlatLock producer_lock;
// One receive call at a time looks at its queue, reads the adapter and hands what it read on:
// otherwise call A reads frame 1, call B reads frame 2 and returns it, and frame 1 then lands in
// B's queue behind a frame B has already returned.
extern constinit PlatLock reader_lock;

// Held by the receive call at the adapter (reader_lock held) from its look at its own empty
// queue until it has handed on what it read. A send that must not queue a frame for the reading
// port during that time (read_in_flight) waits for the read here, behind that one call only:
// reader_lock has the other ports' calls queued on it.
extern constinit PlatLock read_lock;

// The receive call between its look at its own empty queue and the hand-over of what it read
// from the adapter, if any. The frame it reads goes to its host at once and to the siblings'
// queues at the hand-over, so a sender's frame queued for its port in between would reach that
// port after the read frame and every sibling before it. A send that would queue a frame for the
// reading port while that call still holds the port waits for the read instead (fan_out_from).
// A call that lost its port during the read hands the read frame on to every port, its own
// included, behind whatever was sent meanwhile, so it holds nobody up.
struct ReadInFlight {
    // nullptr while no call is between the two. Set under producer_lock; cleared under it when
    // the read brought a frame to hand on, and without it otherwise: a send that still finds
    // the stale mark only waits for a read_lock that is already free.
    std::atomic<const BoardDescriptor*> handle;
    SlotHold hold;  // protected by producer_lock
};
extern constinit ReadInFlight read_in_flight;
extern constinit PortSlot port_table[max_ports];
// Set by the first open, under adapter_lock, which protects it.
extern constinit int32_t table_ready;
// One bit per port whose queue stopped being empty and whose wake event nobody has signalled
// yet. Producers set bits and signal one; each receive call that comes back from its wait
// passes up to two more on, so wakes spread as a tree instead of in a row from the producer.
// A bit nobody claims only delays its port until its next wait times out.
extern constinit std::atomic<uint32_t> wake_pending;
// A receive call that comes back from its wait passes on this many pending wakes: each woken
// thread wakes two more, so fifteen ports are woken in four rounds rather than in fifteen
// signals from one thread.
inline constexpr int wakes_passed_after_wait = 2;

// The port text read with strtol in base 0, saturated to the 32-bit range. Callers reject
// anything outside 0..max_ports-1.
int32_t port_index(const BoardDescriptor* descriptor);

// The first open clears the table once more; later calls do nothing. Requires adapter_lock;
// takes producer_lock and the slots' locks.
void table_clear_once();

// Appends a copy of the frame, dropping the oldest one when the queue is full, and signals the
// slot's wake event when the queue was empty. Ignored for a free slot. Takes the slot's lock.
void queue_push(PortSlot* slot, const CanFrame* frame);
// Copies out the oldest frame and returns 1, or returns 0 when there is none. Takes the slot's
// lock.
int queue_pop(PortSlot* slot, CanFrame* frame_out);
// Pushes the frame into every slot not held by handle (free slots ignore it), then passes on
// one pending wake. Takes producer_lock.
void fan_out(const BoardDescriptor* handle, const CanFrame* frame);
// A send's fan-out: the first slot the handle holds, and, only when it holds one, the frame
// pushed as fan_out does, in one turn under producer_lock. When the frame would go to a port
// whose receive call is reading the adapter for its hold (read_in_flight), it waits for that
// read on read_lock first, and then takes its turn with read_lock held.
SlotHold fan_out_from(const BoardDescriptor* handle, const CanFrame* frame);

// The first slot the handle holds, with its generation; port -1 when it holds none. Takes
// producer_lock.
SlotHold slot_hold_of(const BoardDescriptor* handle);
// True while the handle still holds the slot in the same generation. Requires producer_lock or
// the slot's lock.
bool hold_current_locked(const BoardDescriptor* handle, SlotHold hold);
// The same, taking the slot's lock.
bool hold_current(const BoardDescriptor* handle, SlotHold hold);

// These take the slot's lock, or producer_lock for a look at every slot.
bool slot_has_owner(int32_t port);
int slots_held_by(const BoardDescriptor* handle);
int queued_frames(int32_t port);

// Require the slot's lock. The push returns true when it ended an empty stretch of a slot that
// has a wake event in service: that push owes the port a wake.
bool queue_push_locked(PortSlot* slot, const CanFrame* frame);
int queue_pop_locked(PortSlot* slot, CanFrame* frame_out);
// Require producer_lock. The fan-out pushes into every slot not held by handle and, when
// also_port is a port, into that slot as well, and marks the wakes it owes in wake_pending;
// the caller passes one on (pass_on_wakes) once it has released the lock.
void fan_out_locked(const BoardDescriptor* handle, const CanFrame* frame, int32_t also_port = -1);
int slots_held_locked();
// Require read_lock; the first producer_lock as well. The receive call holding them is about to
// read the adapter for its hold, having found its queue empty; and it is done with the read
// (under producer_lock if it hands a frame on).
void read_begin_locked(const BoardDescriptor* handle, SlotHold hold);
void read_end();

// Signals the slot's wake event if it is in service, after releasing the slot's lock: the
// handle is counted in flight meanwhile, so a close cannot destroy it under the signal.
// Requires no lock.
void signal_wake(int32_t port);
// Claims up to count pending wakes and signals them. Requires no lock.
void pass_on_wakes(int count);
// Drops the port's own pending wake: its receive call is about to look at its queue anyway.
void clear_pending_wake(int32_t port);
