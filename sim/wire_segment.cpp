// Checks and repairs of the wire segment (see wire_segment.h).
#include "sim/wire_segment.h"

#include <atomic>

namespace sim {

// The header as this build made it, and not given up by anyone.
Fault segment_fault(const WireSegment* segment) {
    const uint32_t state = std::atomic_ref<const uint32_t>(segment->init_state).load();
    if (segment->magic != wire_magic || segment->version != wire_layout_version ||
        segment->size != sizeof(WireSegment) || state != 2) {
        return fault_header;
    }
    if (std::atomic_ref<const uint32_t>(segment->retired).load() != 0) return fault_retired;
    return fault_none;
}

namespace {

// Whether ring slot index holds a frame at all: frames carry their own number, which lands
// them in exactly one slot.
bool entry_consistent(const WireEntry& entry, int index) {
    return entry.seq >= 0 && entry.seq < written_max && entry.seq % wire_ring_capacity == index;
}

}  // namespace

// The frame count, checked against the ring: the newest frame must carry its own number, and
// the slot the next frame takes must hold nothing newer. A count that fails (a garbage value, a
// jump ahead that would replay a ring of stale frames, a step back) is rebuilt from the newest
// frame the ring holds.
int64_t checked_written(WireSegment* segment) {
    const int64_t written = segment->written;
    if (written >= 0 && written < written_max) {
        const int next = static_cast<int>(written % wire_ring_capacity);
        const WireEntry& after = segment->ring[next];
        const bool newest_ok =
            written == 0 || segment->ring[(written - 1) % wire_ring_capacity].seq == written - 1;
        if (newest_ok && !(entry_consistent(after, next) && after.seq >= written)) return written;
    }
    int64_t newest = -1;
    for (int i = 0; i < wire_ring_capacity; ++i) {
        const WireEntry& entry = segment->ring[i];
        if (entry_consistent(entry, i) && entry.seq > newest) newest = entry.seq;
    }
    segment->written = newest + 1;
    segment->rebased = newest + 1;
    ++segment->rebase_epoch;
    return newest + 1;
}

// The busy-until time, with one that no schedule() could have made (beyond the longest
// backlog) put back to now: pacing then starts afresh instead of stalling the bus for good.
int64_t checked_busy_until(WireSegment* segment, int64_t now) {
    if (segment->busy_until_ns > now + backlog_max_ns) segment->busy_until_ns = now;
    return segment->busy_until_ns;
}

// A token no live slot has, and never 0 (the mark of a free slot).
uint64_t fresh_token(WireSegment* segment) {
    uint64_t token = segment->next_token;
    for (;;) {
        ++token;
        bool taken = token == 0;
        for (const WirePeer& peer : segment->peers) taken = taken || peer.token == token;
        if (!taken) return token;
    }
}

void clear_peer(WirePeer& peer) {
    peer.pid = 0;
    peer.waiting = 0;
    peer.token = 0;
}

// Gives the peers slots of processes that ended without detaching back, and slots of this
// process other than own_slot (left behind by a detach that could not take the lock).
void reclaim_dead_peers(WireSegment* segment, int own_slot) {
    const uint32_t self = wire_os_pid();
    for (int i = 0; i < wire_max_peers; ++i) {
        WirePeer& peer = segment->peers[i];
        if (peer.token == 0 || i == own_slot) continue;
        if (peer.pid == self || !wire_os_pid_alive(peer.pid)) clear_peer(peer);
    }
}

bool others_attached(const WireSegment* segment, int own_slot) {
    for (int i = 0; i < wire_max_peers; ++i) {
        if (i != own_slot && segment->peers[i].token != 0) return true;
    }
    return false;
}

}  // namespace sim
