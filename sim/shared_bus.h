// The virtual adapter's bus shared between processes: the layout of the named shared segment
// that every process on the machine naming the same bus maps, the system layer that maps it,
// locks it and wakes its readers (shared_bus_posix.cpp or shared_bus_win32.cpp, chosen by the
// build), and the process-local side in shared_bus.cpp that the five operations call.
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

#if !defined(_WIN32)
#pragma GCC visibility push(hidden)
#endif

namespace sim {

inline constexpr int bus_ring_capacity = 4096;  // frames the ring keeps; older ones are lost
inline constexpr int bus_max_peers = 64;        // processes attached to one bus at once
inline constexpr int bus_name_max = 40;         // characters of a bus name
inline constexpr uint32_t bus_magic = 0x31425843;  // "CXB1" in memory order
inline constexpr uint32_t bus_layout_version = 1;

// One frame on the bus.
struct BusEntry {
    int64_t due_ns;   // monotonic time at which the frame has left the wire
    uint64_t sender;  // token of the writing attachment; 0 for a frame from no attachment
    AdapterMessage message;
};
static_assert(sizeof(BusEntry) == 32);

// One attached process. A slot with token 0 is free.
struct BusPeer {
    uint64_t token;    // unique on this bus for the lifetime of its segment
    uint32_t pid;
    uint32_t wake;     // bumped by every wake-up; natively the futex word its thread sleeps on
    uint32_t waiting;  // 1 while its receiving thread sleeps; written under the bus lock
    uint32_t reserved;
};
static_assert(sizeof(BusPeer) == 24);

// The shared segment. Everything but init_state and the peers' wake words is read and written
// only under the bus lock (bus_os_lock).
struct BusSegment {
    uint32_t magic;
    uint32_t version;
    uint32_t size;        // sizeof(BusSegment) of the process that made it
    uint32_t init_state;  // natively: 0 fresh, 1 being initialised, 2 ready (atomic)
    uint32_t retired;     // natively: 1 once the last process removed the segment's name
    uint32_t attached;    // peers slots in use
    alignas(8) unsigned char os_lock[64];  // natively the process-shared robust mutex
    uint64_t next_token;
    int64_t busy_until_ns;  // when the latest paced frame leaves the wire
    int64_t written;        // frames appended since the segment was made; the newest is written-1
    BusPeer peers[bus_max_peers];
    BusEntry ring[bus_ring_capacity];
};
static_assert(sizeof(BusSegment) % 8 == 0);

// ---- System layer (shared_bus_posix.cpp / shared_bus_win32.cpp). Called with g_state.lock held
// unless said otherwise; one attachment per process at a time.

// Maps the named bus, making and initialising it when no process has it, and returns it with the
// bus lock held, so that the caller registers before any other process can remove it. nullptr
// with a reason in *why when it cannot.
BusSegment* bus_os_map(const char* name, const char** why);
// Removes the bus's name so that the next process to attach makes a fresh segment; called under
// the bus lock by the last process to leave. False where the system removes it by itself.
bool bus_os_remove_name();
void bus_os_unmap();
// The cross-process bus lock. Any thread may take it; it is taken after g_state.lock and
// g_state.rx_lock, never before them.
void bus_os_lock();
void bus_os_unlock();
// Makes and drops what this attachment's receiving thread sleeps on (its peers slot and token).
bool bus_os_open_wait(int slot, uint64_t token);
void bus_os_close_wait();
// Wakes the receiving thread of the given peer after its wake word was bumped. For this process's
// own slot it needs no lock; for another's it is called under the bus lock.
void bus_os_signal(int slot, uint64_t token);
// Called by the receiving thread: sleeps until the wake word of its slot differs from seen, it is
// signalled, or timeout_ns (< 0: no limit) has passed.
void bus_os_sleep(int slot, uint32_t seen, int64_t timeout_ns);
int64_t bus_os_now_ns();  // a monotonic clock that every process on the machine shares
uint32_t bus_os_pid();
bool bus_os_pid_alive(uint32_t pid);
// Starts and joins the one receiving thread of this process.
bool bus_os_thread_start(void (*body)());
void bus_os_thread_join();
// Arranges for bus_exit to run when the library is unloaded, at process exit or before.
void bus_os_at_exit();
// True where the system has ended every other thread by the time bus_exit runs while attached
// (Windows), so the exit path must neither join the thread nor take a lock it may have held.
bool bus_os_exit_after_threads();

// ---- Process side (shared_bus.cpp). Called with g_state.lock held unless said otherwise.

// Re-reads the environment on the next use, goes back to the environment's pacing and drops
// the counters; detaches first.
void bus_reset();
// Attaches to the selected bus if it is shared and not attached yet; a failure falls back to a
// private bus for the rest of the process (until a reset or a new selection), said on stderr.
void bus_attach_if_selected();
void bus_detach();
bool bus_attached();
// Sets the bit time that pacing uses from a bus-timing word; unknown words leave writes unpaced.
void bus_set_timing(uint16_t bus_timing);
// Puts a written message on the shared bus: status_ok, or sim_status_tx_full when this process
// already has sim_tx_queue_depth frames waiting for the wire.
AdapterStatus bus_transmit(const AdapterMessage& message);
// Puts a message on the bus as if from a node that is no attachment: every attached process,
// this one included, receives it. False when not attached.
bool bus_send_foreign(const AdapterMessage& message);
// The selection: 0, or 1 for a name that is not a bus name (nothing changes then). nullptr
// goes back to the environment's choice.
int32_t bus_select(const char* name);
// Copies the selected bus name ("private" for none) into out.
bool bus_selected_name(char* out, int32_t size);
void bus_set_paced(bool on);
// Called with g_state.rx_lock held by adapter_read once it took a message: a receiving thread
// held up by a full FIFO is woken.
void bus_fifo_room();
// Fills the bus fields of the counters; g_state.lock held, takes g_state.rx_lock itself.
void bus_counters(SimCounters* out);
// Run once at process exit (see bus_os_at_exit); takes no lock beyond what is safe then.
void bus_exit();

}  // namespace sim

#if !defined(_WIN32)
#pragma GCC visibility pop
#endif
