// The wire: the virtual adapter's bus shared between processes. The segment's layout and checks
// are in wire_segment.h; here are the system layer that maps the segment, locks it and wakes its
// readers (wire_linux.cpp or wire_win32.cpp, chosen by the build), the wire lock's policy
// (wire_lock.cpp), and the process-local side in wire.cpp that the five operations call.
//
// The segment holds a ring of frames. A write puts its frame into the ring at once, stamped with
// the time it will have left the wire (computed from the bus's busy-until time and the writer's
// bit rate), and readers deliver a frame only once that time has come. So a frame a write
// accepted reaches the bus even when its writer exits right afterwards, and nothing on the bus
// depends on any one process staying alive.
#pragma once

#include <cstdint>

#include "adapter/pcan_usb.h"
#include "sim/sim_control.h"
#include "sim/wire_segment.h"

#if !defined(_WIN32)
#pragma GCC visibility push(hidden)
#endif

namespace sim {

// The longest any process waits for the wire lock. The lock is held for a few hundred
// instructions, so a wait this long means its holder is stopped (a debugger, Ctrl-Z) or stuck;
// the operation then fails with sim_status_bus_busy instead of waiting on.
inline constexpr uint32_t wire_lock_wait_ms = 1000;
// Once a wait ran out, later waits of the same process are this short until the lock is taken
// again, so a stopped holder costs each other process the bound once, not on every retry.
inline constexpr uint32_t wire_lock_recheck_ms = 5;
// The receiving thread waits for the lock in slices this long, so a detach never waits for it
// longer than that.
inline constexpr uint32_t wire_lock_slice_ms = 100;

// ---- System layer (wire_linux.cpp / wire_win32.cpp). Called with g_state.lock held
// unless said otherwise; one attachment per process at a time.

// What a wait for the wire lock came to.
enum class WireLock {
    taken,   // the caller holds the lock
    busy,    // another live process held it for the whole wait: try again later
    broken,  // the lock itself is unusable: nothing a later wait would change
};

// Who takes the wire lock. The lock is the system's (natively a lock the kernel holds on an
// open file, on Windows a named mutex), and natively the operations and the receiving thread of
// one process hold it through files of their own, so that they keep each other out as two
// processes do.
enum class WireLockUse {
    attach,     // the attach, under g_state.lock: the full bound
    operation,  // a write or a leave, under g_state.lock: the full bound, or the short one
                // while the lock is known to be stuck
    receiver,   // the receiving thread: a slice, so a detach waits for it at most that long
};

// ---- The wire lock (wire_lock.cpp): the one place that decides how long a wait lasts and what
// a busy or broken lock means for the operations. Says once on stderr when the lock gets stuck
// and once when it is free again.
WireLock wire_lock(WireLockUse use);
void wire_unlock(WireLockUse use);
// Forgets that the lock was stuck (a new attachment starts with the full bound).
void wire_lock_forget();

// Why a map failed, for the caller's one line about it.
struct WireMapFailure {
    bool busy;      // only the lock was not free in time: a later attempt may succeed
    char why[200];  // what was wrong, naming the object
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
// Called by a process leaving the mapped segment over a fault, before it unmaps: keeps the bus's
// object from going away while this process is off the bus, until wire_os_let_go (a join, or
// leaving the bus). On Windows the fresh bus is the same object made afresh in place, and the
// system removes an object with its last handle: without the hold, a writer that joined while
// this process could not (its join refused, tried again a second later) would write into an
// object that went with that writer, and what it wrote would reach no one and be counted by no
// one. Held, what was written there is in the ring when this process joins again, and what the
// ring no longer holds is counted as lost. Natively nothing: the given-up segment's name is
// removed and the fresh segment is another object, which the last process to leave removes.
void wire_os_hold();
void wire_os_let_go();
// Whether the bus's name still names the mapped segment; false once it was removed or given to
// another object (natively; on Windows a name lives while any process has it open: true).
// Callable from the receiving thread.
bool wire_os_still_named();
// Whether the mapped segment was cut short under this process and replaced by memory of its own
// (natively, see wire_linux.cpp): what was written into it since reached no one.
bool wire_os_segment_lost();
// The system's wire lock, waiting at most wait_ms on a monotonic clock. Natively each use has
// its own open file for the lock; uses attach and operation share one. It is taken after
// g_state.lock and g_state.rx_lock, never before them. Natively busy after a wait that ran out;
// broken when the system refused the lock call itself.
WireLock wire_os_lock(WireLockUse use, uint32_t wait_ms);
void wire_os_unlock(WireLockUse use);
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
// The control API's faults (sim_fault_post, sim_fault_clear, sim_fault_list), with their
// results; on the bus `name` (nullptr: the selected one), as sim_control.h says.
int32_t wire_fault_post(const char* name, const SimFault& fault);
int32_t wire_fault_clear(const char* name);
int32_t wire_fault_list(const char* name, SimFaultInForce* out, int32_t capacity);

// ---- Faults in force in this process (wire_faults.cpp). They have a leaf lock of their own,
// so any caller may use them; nothing else is taken while it is held.

// Under the wire lock: takes the segment's fault table in (each entry copied once and checked;
// a bad one ignored and counted once), noting the faults that start and end here. Returns when
// the next one ends (INT64_MAX: none).
int64_t faults_take_in(WireSegment* segment, int slot, int64_t now);
// Ends every fault held here (a detach); the segment is no longer written. What each used is
// kept: the same fault found again by a later attach goes on from there.
void faults_forget();
// Drops the faults held, the counters and the notes (a reset).
void faults_reset();
// The answer a fault gives a write (status_ok: none, and *lose says whether the write is taken
// and lost), and a read; the pause a fault adds to an operation. Each counts as a use.
AdapterStatus faults_on_write(bool* lose);
AdapterStatus faults_on_read();
uint32_t faults_slow_ms(SimOp op);
// The receiving thread, for each frame it is about to deliver: whether a drop fault takes it.
// *counter is the thread's own count of frames looked at by drop faults.
bool faults_drop_frame(int64_t* counter);
void faults_counters(SimFaultCounters* out);
bool faults_take_note(SimFaultNote* out);
// The faults in force on the segment, under the wire lock; the number copied.
int32_t faults_list(const WireSegment* segment, int64_t now, SimFaultInForce* out, int32_t capacity);

}  // namespace sim

#if !defined(_WIN32)
#pragma GCC visibility pop
#endif
