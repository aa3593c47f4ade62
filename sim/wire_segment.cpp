// Set-up, header judgement, checks and repairs of the wire segment (see wire_segment.h). The
// checks run under the wire lock; every field is loaded once, so a process writing the segment
// meanwhile cannot undo a check between the check and the use.
#include "sim/wire_segment.h"

#include <atomic>

#include "sim/wire.h"

namespace sim {

namespace {

template <typename T>
T load_once(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

// Whether ring slot index holds a frame at all: frames carry their own number, which lands
// them in exactly one slot.
bool seq_consistent(int64_t seq, int index) {
    return seq >= 0 && seq < written_max && seq % wire_ring_capacity == index;
}

// The arguments a lasting fault of this kind may have; shared by the check of a post and the
// check of an entry, so the table never holds what a post could not have made.
bool lasting_args_ok(uint32_t kind, uint32_t value, uint32_t op, uint32_t count) {
    if (count > sim_fault_count_max) return false;
    switch (kind) {
        case sim_fault_bus_off: return value == 0 && op == 0 && count == 0;
        case sim_fault_heavy:
        case sim_fault_light:
        case sim_fault_silent: return value == 0 && op == 0;
        case sim_fault_write_fail: return value != 0 && value <= 0xFFFF && op == 0;
        case sim_fault_slow: return op <= sim_op_init && value != 0 && value <= sim_fault_slow_max_ms;
        case sim_fault_drop: return value != 0 && value <= sim_fault_drop_max && op == 0;
        default: return false;
    }
}

}  // namespace

bool fault_postable(const SimFault& fault) {
    if (fault.for_ms > sim_fault_for_max_ms || fault.count > sim_fault_count_max) return false;
    if (fault.as_message != 0 && fault.as_message != 1) return false;
    const bool messages = fault.as_message == 1;
    if (messages && fault.kind != sim_fault_heavy && fault.kind != sim_fault_light) return false;
    if (messages)
        return fault.value == 0 && fault.op == 0 && fault.for_ms == 0 &&
               fault.count <= sim_fault_messages_max;
    if (fault.kind == sim_fault_status) {
        return fault.value != 0 && fault.value <= 0xFF && fault.op == 0 && fault.for_ms == 0 &&
               fault.count <= sim_fault_messages_max;
    }
    if (fault.op < 0 || fault.kind < 0) return false;
    if (!lasting_args_ok(static_cast<uint32_t>(fault.kind), fault.value, static_cast<uint32_t>(fault.op),
                         fault.count)) {
        return false;
    }
    // A bus-off without a time is its status message alone; the others last a while.
    return fault.kind == sim_fault_bus_off || fault.for_ms != 0 || fault.count != 0;
}

FaultEntry read_fault(const WireSegment* segment, int index, int64_t now, WireFault* out) {
    const WireFault& field = segment->faults[index];
    WireFault entry;
    entry.kind = load_once(field.kind);
    if (entry.kind == sim_fault_none) return FaultEntry::free;
    entry.id = load_once(field.id);
    entry.start_ns = load_once(field.start_ns);
    entry.end_ns = load_once(field.end_ns);
    entry.value = load_once(field.value);
    entry.op = load_once(field.op);
    entry.count = load_once(field.count);
    *out = entry;
    if (entry.id == 0 || !lasting_args_ok(entry.kind, entry.value, entry.op, entry.count))
        return FaultEntry::bad;
    // Times: no post starts a fault in the future or further back than its longest window, and
    // none ends beyond that window from now; the subtractions stay far from overflowing.
    if (entry.start_ns < 0 || entry.start_ns > now + fault_start_skew_ns ||
        entry.start_ns < now - fault_span_max_ns * 2) {
        return FaultEntry::bad;
    }
    if (entry.end_ns <= entry.start_ns || entry.end_ns - entry.start_ns > fault_span_max_ns ||
        entry.end_ns > now + fault_span_max_ns) {
        return FaultEntry::bad;
    }
    return FaultEntry::sound;
}

uint64_t post_fault(WireSegment* segment, const SimFault& fault, int64_t now) {
    int slot = -1;
    for (int i = 0; i < wire_fault_capacity && slot < 0; ++i) {
        WireFault entry;
        const FaultEntry state = read_fault(segment, i, now, &entry);
        if (state != FaultEntry::sound || entry.end_ns <= now) slot = i;
    }
    if (slot < 0) return 0;
    uint64_t id = load_once(segment->next_fault_id) + 1;
    if (id == 0) id = 1;
    const uint32_t window_ms = fault.for_ms != 0 ? fault.for_ms : sim_fault_count_window_ms;
    WireFault& entry = segment->faults[slot];
    // The kind goes last: a reader under the lock sees the whole entry anyway, and a process
    // that died half-way leaves a free slot or an entry that fails its check.
    std::atomic_ref<uint32_t>(entry.kind).store(sim_fault_none, std::memory_order_relaxed);
    entry.id = id;
    entry.start_ns = now;
    entry.end_ns = now + int64_t{window_ms} * 1000000;
    entry.value = fault.value;
    entry.op = static_cast<uint32_t>(fault.op);
    entry.count = fault.count;
    std::atomic_ref<uint32_t>(entry.kind).store(static_cast<uint32_t>(fault.kind), std::memory_order_relaxed);
    segment->next_fault_id = id;
    return id;
}

void clear_faults(WireSegment* segment) {
    for (WireFault& entry : segment->faults) {
        std::atomic_ref<uint32_t>(entry.kind).store(sim_fault_none, std::memory_order_relaxed);
        entry.id = 0;
    }
}

int64_t due_bound_ns(int64_t bit_ns) {
    const int64_t bit = bit_ns > 0 && bit_ns < bit_ns_slowest ? bit_ns : bit_ns_slowest;
    return int64_t{wire_ring_capacity} * frame_bits_max * bit;
}

WireHeader wire_header(const WireSegment* segment) {
    const uint32_t state =
        std::atomic_ref<uint32_t>(const_cast<uint32_t&>(segment->init_state)).load(std::memory_order_acquire);
    const uint32_t magic = load_once(segment->magic);
    const uint32_t version = load_once(segment->version);
    const uint32_t size = load_once(segment->size);
    if (state == wire_init_fresh || state == wire_init_running) {
        // A maker at work writes the header last; a header already there is someone else's.
        return magic == 0 && version == 0 && size == 0 ? WireHeader::unset : WireHeader::garbage;
    }
    if (magic == wire_magic && version != wire_layout_version && state == wire_init_ready) {
        return WireHeader::other_build;
    }
    if (magic != wire_magic || version != wire_layout_version || size != sizeof(WireSegment) ||
        state != wire_init_ready) {
        return WireHeader::garbage;
    }
    if (load_once(segment->retired) != 0) return WireHeader::retired;
    return WireHeader::sound;
}

bool wire_header_is_ours(const uint32_t (&first_words)[2]) {
    static_assert(offsetof(WireSegment, magic) == 0 && offsetof(WireSegment, version) == 4);
    return first_words[0] == wire_magic && first_words[1] == wire_layout_version;
}

void wire_setup(WireSegment* segment) {
    std::atomic_ref<uint32_t> state(segment->init_state);
    state.store(wire_init_running, std::memory_order_relaxed);
    // No entry holds a frame yet: every number a frame can have is >= 0.
    for (WireEntry& entry : segment->ring) entry.seq = -1;
    segment->magic = wire_magic;
    segment->version = wire_layout_version;
    segment->size = sizeof(WireSegment);
    state.store(wire_init_ready, std::memory_order_release);
}

void wire_start_tokens(WireSegment* segment, int64_t now_ns) {
    segment->next_token = static_cast<uint64_t>(now_ns);
}

Fault segment_fault(const WireSegment* segment) {
    switch (wire_header(segment)) {
        case WireHeader::sound: return fault_none;
        case WireHeader::retired: return fault_retired;
        default: return fault_header;
    }
}

// The frame count, checked against the ring: the newest frame must carry its own number, and
// the slot the next frame takes must hold nothing newer. A count that fails (a garbage value, a
// jump ahead that would replay a ring of stale frames, a step back) is rebuilt from the newest
// frame the ring holds. Readers follow a count that went down; what they had before is told
// from what is new by the writers' own numbers, so nothing is delivered twice.
int64_t checked_written(WireSegment* segment) {
    const int64_t written = load_once(segment->written);
    if (written >= 0 && written < written_max) {
        const int next = static_cast<int>(written % wire_ring_capacity);
        const int64_t after = load_once(segment->ring[next].seq);
        const bool newest_ok =
            written == 0 || load_once(segment->ring[(written - 1) % wire_ring_capacity].seq) == written - 1;
        if (newest_ok && !(seq_consistent(after, next) && after >= written)) return written;
    }
    // The newest frame that follows its predecessor: one garbage number that happens to land
    // in its slot does not make a newest frame of its own and throw the count far ahead.
    int64_t newest = -1;
    int64_t before = load_once(segment->ring[wire_ring_capacity - 1].seq);
    for (int i = 0; i < wire_ring_capacity; ++i) {
        const int64_t seq = load_once(segment->ring[i].seq);
        const bool follows = seq == 0 || before == seq - 1;
        if (seq_consistent(seq, i) && follows && seq > newest) newest = seq;
        before = seq;
    }
    std::atomic_ref<int64_t>(segment->written).store(newest + 1, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(segment->rebuilds).fetch_add(1, std::memory_order_relaxed);
    return newest + 1;
}

// The busy-until time, with one that no pacing could have made (beyond bound_ns) put back to
// now: pacing then starts afresh instead of stalling the bus.
int64_t checked_busy_until(WireSegment* segment, int64_t now, int64_t bound_ns) {
    const int64_t busy = load_once(segment->busy_until_ns);
    if (busy <= now + bound_ns) return busy;
    std::atomic_ref<int64_t>(segment->busy_until_ns).store(now, std::memory_order_relaxed);
    return now;
}

// A token no live slot has, and never 0 (the mark of a free slot).
uint64_t fresh_token(WireSegment* segment) {
    uint64_t token = load_once(segment->next_token);
    for (;;) {
        ++token;
        bool taken = token == 0;
        for (const WirePeer& peer : segment->peers) taken = taken || load_once(peer.token) == token;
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
        const uint64_t token = load_once(peer.token);
        const uint32_t pid = load_once(peer.pid);
        if (token == 0 || i == own_slot) continue;
        if (pid == self || !wire_os_pid_alive(pid)) clear_peer(peer);
    }
}

bool others_attached(const WireSegment* segment, int own_slot) {
    for (int i = 0; i < wire_max_peers; ++i) {
        if (i != own_slot && load_once(segment->peers[i].token) != 0) return true;
    }
    return false;
}

}  // namespace sim
