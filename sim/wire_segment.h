// The wire segment: the one owner of the layout of the shared memory that every process naming
// the same virtual bus maps, its states, its set-up and its checks. Both system halves
// (wire_linux.cpp, wire_win32.cpp) set a segment up and judge its header only through this file,
// and the process side (wire.cpp) checks every field it reads from it here. Every process of the
// user can write all of it, and any of them may have died half-way or be stopped, so every field
// is read once into a local, checked there, and used from the local.
#pragma once

#include <cstddef>
#include <cstdint>

#include "adapter/pcan_usb.h"
#include "sim/sim_control.h"

#if !defined(_WIN32)
#pragma GCC visibility push(hidden)
#endif

namespace sim {

inline constexpr int wire_ring_capacity = 4096;     // frames the ring keeps; older ones are lost
inline constexpr int wire_max_peers = 64;           // processes attached to one bus at once
inline constexpr int wire_name_max = 40;            // characters of a bus name
inline constexpr uint32_t wire_magic = 0x31425843;  // "CXB1" in memory order
// 3: the lock left the segment (it is the system's, outside what processes can write), and
// every frame carries its writer's own number. 4: the fault table. 5: a fault's users kept per
// fault, past the process.
inline constexpr uint32_t wire_layout_version = 5;
inline constexpr int wire_fault_capacity = sim_fault_capacity;

// The segment's set-up states, in init_state.
enum WireInit : uint32_t {
    wire_init_fresh = 0,    // just made, zero-filled
    wire_init_running = 1,  // its maker is setting it up (natively; on Windows under the lock)
    wire_init_ready = 2,    // set up; the only state in which it is used
};

// One frame on the wire.
struct WireEntry {
    int64_t seq;      // the frame's number on the wire: `written` when it was appended
    int64_t due_ns;   // monotonic time at which the frame has left the wire
    uint64_t sender;  // token of the writing attachment
    // The writer's own number for the frame, from 1 on each attachment. With `sender` it tells
    // a frame a reader had from a new one, whatever a broken process did to the frame counts.
    uint32_t sender_count;
    uint32_t foreign;  // 1 for a frame from no attachment (sim_bus_send): its writer gets it too
    AdapterMessage message;
};
static_assert(sizeof(WireEntry) == 48);
static_assert(offsetof(WireEntry, message) == 32);

// One attached process. A slot with token 0 is free.
struct WirePeer {
    uint64_t token;  // unique on this bus for the lifetime of its segment
    uint32_t pid;
    uint32_t wake;     // bumped by every wake-up; natively the futex word its thread sleeps on
    uint32_t waiting;  // 1 while its receiving thread sleeps; written under the wire lock
    uint32_t reserved;
};
static_assert(sizeof(WirePeer) == 24);

// One fault in force (sim_fault_post), with its start and end on the bus's clock. A slot with
// kind sim_fault_none is free. Only the lasting kinds are kept here; the message kinds travel
// on the ring as status messages.
struct WireFault {
    uint64_t id;  // the post's number on this bus, never 0
    int64_t start_ns;
    int64_t end_ns;
    uint32_t kind;  // a SimFaultKind
    uint32_t value;
    uint32_t op;
    uint32_t count;  // uses per process; 0: the whole window
};
static_assert(sizeof(WireFault) == 40);

// What one process applied of the fault in the same index of the table. A process claims a row
// on its first use (the id word, taken over from a row holding an earlier fault's id), and then
// writes it alone, without the lock; the row outlives the process, so one that applied a fault
// and left is still shown while the fault is in force. Rows are only shown (by sim_fault_list),
// never acted on: id_again is written after pid and uses, and a row whose two ids differ is
// being claimed (or holds garbage) and is not shown.
struct WireFaultUse {
    uint64_t id;  // the fault's id; a row holding another id is free
    uint32_t pid;
    uint32_t uses;
    uint64_t id_again;
};
static_assert(sizeof(WireFaultUse) == 24);
inline constexpr int wire_fault_users = 16;  // processes shown per fault: the first to apply it

// The shared segment. Everything but init_state, retired, the lock's wake hints and the peers'
// wake words is read and written only under the wire lock. How many processes are attached is
// counted from the peers slots each time, never kept as a count that could drift or wrap. The
// lock itself is not in here: natively it is a lock the kernel keeps on the object's file, on
// Windows a named mutex, so no bytes a process writes here can break or forge it.
struct WireSegment {
    uint32_t magic;
    uint32_t version;
    uint32_t size;        // sizeof(WireSegment) of the process that made it
    uint32_t init_state;  // a WireInit (atomic)
    uint32_t retired;     // 1 once a process gave the segment up (atomic)
    // Natively the futex word that waiters for the lock sleep on, bumped by every unlock, and
    // the number of waiters; hints only (a wrong value costs a wake-up or a short wait slice).
    uint32_t lock_wake;
    uint32_t lock_waiters;
    // Bumped by every rebuild of `written`, so readers look at the whole ring again: a count
    // rebuilt lower may have climbed back past a reader before it looks. A hint too: a wrong
    // value costs a look, as the writers' own numbers keep a reader from taking a frame twice.
    uint32_t rebuilds;
    uint64_t next_token;
    int64_t busy_until_ns;  // when the latest paced frame leaves the wire
    int64_t written;        // frames appended since the segment was made; the newest is written-1
    WirePeer peers[wire_max_peers];
    WireEntry ring[wire_ring_capacity];
    uint64_t next_fault_id;
    WireFault faults[wire_fault_capacity];
    WireFaultUse fault_uses[wire_fault_capacity][wire_fault_users];
};
static_assert(sizeof(WireSegment) % 8 == 0);
static_assert(offsetof(WireSegment, lock_wake) == 20);
static_assert(offsetof(WireSegment, written) == 48);
static_assert(offsetof(WireSegment, peers) == 56);
static_assert(offsetof(WireSegment, ring) == 56 + wire_max_peers * sizeof(WirePeer));
static_assert(offsetof(WireSegment, faults) ==
              offsetof(WireSegment, ring) + sizeof(WireEntry) * wire_ring_capacity + 8);

// The longest frame pacing schedules: an extended frame with 8 data bytes, 67 + 64 bits.
inline constexpr int64_t frame_bits_max = 131;
// The slowest bit rate's bit time (5 kbit/s).
inline constexpr int64_t bit_ns_slowest = 200000;
// A frame count beyond this is garbage: a bus taking a frame every nanosecond would need a
// century to get there, and the arithmetic on counts stays far from overflowing.
inline constexpr int64_t written_max = int64_t{1} << 62;

// The latest a frame can legitimately be due, counted from now, at this bit time (0: unknown,
// taken as the slowest): a full ring of the longest frames, as no more can wait for the wire.
// A due or busy-until time beyond it was not made by any writer's pacing: it is treated as
// corrupt and not waited for.
int64_t due_bound_ns(int64_t bit_ns);

// What an existing segment's header says.
enum class WireHeader {
    sound,        // this build's, set up and not given up
    unset,        // not set up (yet): zero-filled, or its maker is still at it
    other_build,  // a bus of another layout version: left to that build
    garbage,      // no bus: overwritten, or a maker that died half-way
    retired,      // sound, but given up by a process
};
// Each field read once.
WireHeader wire_header(const WireSegment* segment);
// Whether the first two words of an object (read from its file) are this build's magic and
// layout version: an object of another size that starts so is a bus of ours cut short.
bool wire_header_is_ours(const uint32_t (&first_words)[2]);
// Sets a fresh segment up: an empty ring, then the header, then ready (release), so a process
// that sees it ready sees the rest.
void wire_setup(WireSegment* segment);
// Where the tokens of a segment made from nothing start: the shared clock's reading at its
// making (now_ns). On Windows a token names its attachment's wake-up object, and such an object
// outlives the segment while any process still holds it (one on its way out, a writer's handle
// not yet closed), so a fresh segment counting from 0 again could hand out a name still taken.
// An earlier segment of the name would need more joins than nanoseconds passed between the two
// makings to reach these. (A segment made afresh in place keeps its count instead.)
void wire_start_tokens(WireSegment* segment, int64_t now_ns);

// ---- The fault table. Under the wire lock.

// The latest a fault's end may lie from now, and the furthest its start may lie ahead of it (the
// clocks of two processes read at nearly the same moment): an entry beyond them was not made by
// any post.
inline constexpr int64_t fault_span_max_ns = int64_t{sim_fault_for_max_ms} * 1000000;
inline constexpr int64_t fault_start_skew_ns = 1000000000;

// What one entry of the table holds.
enum class FaultEntry {
    free,   // no fault
    sound,  // a fault made by a post, in force at now or ended
    bad,    // anything else: ignored
};
// Copies entry index once into *out and checks the copy: kind, arguments within their bounds,
// a start not after now and an end after it within fault_span_max_ns.
FaultEntry read_fault(const WireSegment* segment, int index, int64_t now, WireFault* out);
// Whether a fault of the control API may be posted (its kind and arguments within bounds).
bool fault_postable(const SimFault& fault);
// Puts a lasting fault into a free slot (or one holding an ended or bad entry) with its window
// from now; its id, or 0 when every slot holds a fault in force.
uint64_t post_fault(WireSegment* segment, const SimFault& fault, int64_t now);
// Ends every fault.
void clear_faults(WireSegment* segment);

// Why an attachment was given up; 0 for none.
enum Fault : int {
    fault_none = 0,
    fault_header = 1,   // magic, version, size or state no longer what this build made
    fault_lock = 2,     // the wire lock is unusable
    fault_retired = 3,  // another process gave the segment up
    fault_moved = 4,    // the bus's name no longer names this segment (removed or replaced)
};

// The header as this build made it, and not given up by anyone.
Fault segment_fault(const WireSegment* segment);
// The frame count, checked against the frames' own numbers and rebuilt when it fails.
int64_t checked_written(WireSegment* segment);
// The busy-until time, put back to now when it lies beyond bound_ns from now.
int64_t checked_busy_until(WireSegment* segment, int64_t now, int64_t bound_ns);
// A token no live slot has, and never 0 (the mark of a free slot).
uint64_t fresh_token(WireSegment* segment);
void clear_peer(WirePeer& peer);
// Gives the peers slots of processes that ended without detaching back, and slots of this
// process other than own_slot (-1: none).
void reclaim_dead_peers(WireSegment* segment, int own_slot);
// Whether any slot but own_slot (-1: none) is taken.
bool others_attached(const WireSegment* segment, int own_slot);

}  // namespace sim

#if !defined(_WIN32)
#pragma GCC visibility pop
#endif
