// Checks of the wire segment, which every process of the user can write and any of which
// may have died half-way: each field is checked against what this build writes, and repaired
// where the rest of the segment tells what it should be. All of them run under the wire lock.
#pragma once

#include <cstdint>

#include "sim/wire.h"

#if !defined(_WIN32)
#pragma GCC visibility push(hidden)
#endif

namespace sim {

// The latest time any frame can legitimately be due, counted from now: a full ring of the
// longest frames (135 bits) at the slowest rate (5 kbit/s, 200 us a bit), about 110 s. A due or
// busy-until time beyond it was not made by schedule(), and is not waited for.
inline constexpr int64_t backlog_max_ns = int64_t{wire_ring_capacity} * 135 * 200000;
// A frame count beyond this is garbage: a bus taking a frame every nanosecond would need a
// century to get there, and the arithmetic on counts stays far from overflowing.
inline constexpr int64_t written_max = int64_t{1} << 62;

// Why an attachment was given up; 0 for none.
enum Fault : int {
    fault_none = 0,
    fault_header = 1,   // magic, version, size or state no longer what this build made
    fault_lock = 2,     // the wire lock is unusable
    fault_retired = 3,  // another process gave the segment up
};

// The header as this build made it, and not given up by anyone.
Fault segment_fault(const WireSegment* segment);
// The frame count, checked against the frames' own numbers and rebuilt when it fails.
int64_t checked_written(WireSegment* segment);
// The busy-until time, put back to now when no schedule could have made it.
int64_t checked_busy_until(WireSegment* segment, int64_t now);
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
