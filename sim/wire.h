// The virtual adapter's bus shared between processes: the layout of the named shared segment
// that every process on the machine naming the same bus maps, the system layer that maps it,
// locks it and wakes its readers (wire_linux.cpp or wire_win32.cpp, chosen by the
// build), and the process-local side in wire.cpp that the five operations call.
//
// The segment holds a ring of frames. A write puts its frame into the ring at once, stamped with
// the time it will have left the wire (computed from the bus's busy-until time and the writer's
// bit rate), and readers deliver a frame only once that time has come. So a frame a write
// accepted reaches the bus even when its writer exits right afterwards, and nothing on the bus
// depends on any one process staying alive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "adapter/pcan_usb.h"
#include "sim/sim_control.h"

#if !defined(_WIN32)
#pragma GCC visibility push(hidden)
#endif

namespace sim {

inline constexpr int wire_ring_capacity = 4096;  // frames the ring keeps; older ones are lost
inline constexpr int wire_max_peers = 64;        // processes attached to one bus at once
inline constexpr int wire_name_max = 40;         // characters of a bus name
inline constexpr uint32_t wire_magic = 0x31425843;  // "CXB1" in memory order
inline constexpr uint32_t wire_layout_version = 2;
// The longest any process waits for the wire lock. The lock is held for a few hundred
// instructions, so a wait this long means its holder is stopped (a debugger, Ctrl-Z) or stuck;
// the operation then fails with sim_status_bus_busy instead of waiting on.
inline constexpr uint32_t wire_lock_wait_ms = 1000;
// Once a wait ran out, later waits of the same process are this short until the lock is taken
// again, so a stopped holder costs each other process the bound once, not on every retry.
inline constexpr uint32_t wire_lock_recheck_ms = 5;

// One frame on the bus.
struct WireEntry {
    int64_t seq;      // the frame's number on the bus: `written` when it was appended
    int64_t due_ns;   // monotonic time at which the frame has left the wire
    uint64_t sender;  // token of the writing attachment; 0 for a frame from no attachment
    AdapterMessage message;
};
static_assert(sizeof(WireEntry) == 40);

// One attached process. A slot with token 0 is free.
struct WirePeer {
    uint64_t token;    // unique on this bus for the lifetime of its segment
    uint32_t pid;
    uint32_t wake;     // bumped by every wake-up; natively the futex word its thread sleeps on
    uint32_t waiting;  // 1 while its receiving thread sleeps; written under the wire lock
    uint32_t reserved;
};
static_assert(sizeof(WirePeer) == 24);

// The shared segment. Every process of the user that names the bus can write all of it, and any
// of them may have died half-way or be stopped, so every field is checked before it is used
// (see wire.cpp). Everything but init_state, retired and the peers' wake words is read and
// written only under the wire lock (wire_os_lock). How many processes are attached is counted from
// the peers slots each time, never kept as a count that could drift or wrap.
struct WireSegment {
    uint32_t magic;
    uint32_t version;
    uint32_t size;        // sizeof(WireSegment) of the process that made it
    uint32_t init_state;  // 0 fresh, 1 being initialised (natively), 2 ready (atomic)
    uint32_t retired;     // 1 once a process removed the segment's name (atomic)
    uint32_t rebase_epoch;  // bumped by every repair of `written`
    alignas(8) unsigned char os_lock[64];  // natively the process-shared robust mutex
    uint64_t next_token;
    int64_t busy_until_ns;  // when the latest paced frame leaves the wire
    int64_t written;        // frames appended since the segment was made; the newest is written-1
    int64_t rebased;        // the count the latest repair of `written` set (see wire.cpp)
    WirePeer peers[wire_max_peers];
    WireEntry ring[wire_ring_capacity];
};
static_assert(sizeof(WireSegment) % 8 == 0);
static_assert(offsetof(WireSegment, os_lock) == 24);
static_assert(offsetof(WireSegment, written) == 104);
static_assert(offsetof(WireSegment, ring) == 120 + wire_max_peers * sizeof(WirePeer));

// ---- System layer (wire_linux.cpp / wire_win32.cpp). Called with g_state.lock held
// unless said otherwise; one attachment per process at a time.

// What a wait for the wire lock came to.
enum class WireLock {
    taken,   // the caller holds the lock
    busy,    // another live process held it for the whole wait: try again later
    broken,  // the lock itself is unusable (garbage in it, or its holder is gone for good)
};

// Why a map failed, for the caller's one line about it.
struct WireMapFailure {
    bool busy;       // only the lock was not free in time: a later attempt may succeed
    char why[200];   // what was wrong, naming the object
};

// The system's name of the bus's shared object, for messages (empty before the first map).
const char* wire_os_object_name();
// Maps the named bus, making and initialising it when no process has it, and returns it with the
// wire lock held, so that the caller registers before any other process can remove it. An object
// that exists is used only when it is this user's own, private to it and of this build's size
// and layout. nullptr with the reason in *failure when it cannot.
WireSegment* wire_os_map(const char* name, WireMapFailure* failure);
// Removes the bus's name so that the next process to attach makes a fresh segment, provided it
// still names the mapped segment and no other process retired it first; false where the system
// removes names by itself or someone else did it. Callable from the receiving thread.
bool wire_os_retire();
// Called under the wire lock by the last process to leave: natively wire_os_retire; nothing where
// the system removes the objects after the last process closed them (Windows).
void wire_os_remove_name();
void wire_os_unmap();
// The cross-process wire lock, waiting at most wait_ms. Any thread may take it; it is taken
// after g_state.lock and g_state.rx_lock, never before them.
WireLock wire_os_lock(uint32_t wait_ms);
void wire_os_unlock();
// The holder of the wire lock as the system names it (natively a thread id), 0 when unknown.
uint32_t wire_os_lock_holder();
// Makes and drops what this attachment's receiving thread sleeps on (its peers slot and token).
bool wire_os_open_wait(int slot, uint64_t token);
void wire_os_close_wait();
// Wakes the receiving thread of the given peer after its wake word was bumped. For this process's
// own slot it needs no lock; for another's it is called under the wire lock.
void wire_os_signal(int slot, uint64_t token);
// Called by the receiving thread: sleeps until the wake word of its slot differs from seen, it is
// signalled, or timeout_ns (< 0: no limit) has passed.
void wire_os_sleep(int slot, uint32_t seen, int64_t timeout_ns);
int64_t wire_os_now_ns();  // a monotonic clock that every process on the machine shares
uint32_t wire_os_pid();
bool wire_os_pid_alive(uint32_t pid);
// Starts and joins the one receiving thread of this process.
bool wire_os_thread_start(void (*body)());
void wire_os_thread_join();
// Arranges for wire_exit to run when the library is unloaded, at process exit or before.
void wire_os_at_exit();
// True where the system has ended every other thread by the time wire_exit runs while attached
// (Windows), so the exit path must neither join the thread nor take a lock it may have held.
bool wire_os_exit_after_threads();

// ---- Process side (wire.cpp). Called with g_state.lock held unless said otherwise.

// Re-reads the environment on the next use, goes back to the environment's pacing and drops
// the counters; detaches first.
void wire_reset();
// Attaches to the selected bus if it is shared and not attached yet. status_ok when attached or
// on a private bus; otherwise the bus is unusable for now and the status says so:
// sim_status_bus_busy when only its lock was not free in time, sim_status_bus_refused when the
// object is not this user's own sound segment (said once on stderr, naming the object). There is
// no falling back to a private bus: until an attach succeeds, writes and reads fail with that
// status. After a failure, writes and reads try again at most once per second; inits always do.
AdapterStatus wire_attach_if_selected();
// Attaches unless an attempt failed less than a second ago; the status as above.
AdapterStatus wire_attach_when_due();
void wire_detach();
// Leaves the bus for adapter_close: detaches, and forgets a failed attach.
void wire_close();
bool wire_attached();
// What adapter_read answers when its FIFO is empty: status_rx_empty (also while a stopped peer
// keeps this process from attaching), or sim_status_bus_refused while the selected bus is
// unusable. Drops an attachment whose segment
// failed a check.
AdapterStatus wire_read_status();
// Sets the bit time that pacing uses from a bus-timing word; unknown words leave writes unpaced.
void wire_set_timing(uint16_t bus_timing);
// Puts a written message on the shared bus: status_ok; sim_status_tx_full when this process
// already has sim_tx_queue_depth frames waiting for the wire; sim_status_bus_busy when the bus
// lock was not free in time; sim_status_bus_refused when the segment failed a check (this
// process then leaves it). Attaches first when the bus is selected but not attached.
AdapterStatus wire_transmit(const AdapterMessage& message);
// Puts a message on the bus as if from a node that is no attachment: every attached process,
// this one included, receives it. False when not attached or the bus is unusable.
bool wire_send_foreign(const AdapterMessage& message);
// The selection: 0, or 1 for a name that is not a bus name (nothing changes then). nullptr
// goes back to the environment's choice.
int32_t wire_select(const char* name);
// Copies the selected bus name ("private" for none) into out.
bool wire_selected_name(char* out, int32_t size);
void wire_set_paced(bool on);
// Called with g_state.rx_lock held by adapter_read once it took a message: a receiving thread
// held up by a full FIFO is woken.
void wire_fifo_room();
// Fills the bus fields of the counters; g_state.lock held, takes g_state.rx_lock itself.
void wire_counters(SimCounters* out);
// Run once at process exit (see wire_os_at_exit); takes no lock beyond what is safe then.
void wire_exit();

}  // namespace sim

#if !defined(_WIN32)
#pragma GCC visibility pop
#endif
