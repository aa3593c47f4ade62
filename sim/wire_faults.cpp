// The faults in force in this process: what it took in of the wire segment's fault table, and
// how the five operations and the receiving thread apply it. The table is taken in under the
// wire lock (by the receiving thread after every wake-up, by the attach and by every write), each
// entry copied once and checked (wire_segment.cpp); what this process holds from then on is its
// own copy, which a peer writing the table cannot change under a use. A leaf lock of its own
// guards the copy: nothing else is taken while it is held.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "sim/sim_state.h"
#include "sim/wire.h"
#include "sim/wire_segment.h"

namespace sim {
namespace {

constexpr int notes_capacity = 64;

struct Held {
    WireFault entry;  // as checked when first taken in; id 0: nothing held
    uint32_t uses;
    bool active;  // started here and not ended yet
    // Held over a detach (a close, or the bus given up): an attach that finds the same fault
    // again goes on with its uses, so --count counts per process, not per attachment.
    bool detached;
    int row;  // this process's row of the fault's users in the segment; -1: none claimed yet
};

struct Faults {
    PlatLock lock;
    WireSegment* segment;  // where uses are shown; nullptr while not attached
    uint32_t pid;
    Held held[wire_fault_capacity];
    // The latest bad entry of each index, so that one is counted once, not on every look.
    WireFault bad_seen[wire_fault_capacity];
    bool bad_counted[wire_fault_capacity];
    SimFaultCounters counters;
    SimFaultNote notes[notes_capacity];
    int64_t notes_head;   // the oldest note not handed out
    int64_t notes_count;  // notes written; those beyond notes_capacity behind it are dropped
};

constinit Faults g_faults = {};

SimFault as_sim_fault(const WireFault& entry, int64_t now) {
    SimFault fault{};
    fault.kind = static_cast<int32_t>(entry.kind);
    fault.value = entry.value;
    fault.op = static_cast<int32_t>(entry.op);
    const int64_t left_ms = entry.end_ns > now ? (entry.end_ns - now + 999999) / 1000000 : 0;
    fault.for_ms = static_cast<uint32_t>(left_ms);
    fault.count = entry.count;
    return fault;
}

void note(const Held& held, bool started, int64_t now) {
    SimFaultNote& slot = g_faults.notes[g_faults.notes_count % notes_capacity];
    slot = SimFaultNote{};
    slot.id = held.entry.id;
    slot.at_ns = now;
    slot.end_ns = held.entry.end_ns;
    slot.fault = as_sim_fault(held.entry, now);
    slot.started = started ? 1 : 0;
    ++g_faults.notes_count;
    if (g_faults.notes_count - g_faults.notes_head > notes_capacity) {
        g_faults.notes_head = g_faults.notes_count - notes_capacity;
    }
    if (started) {
        ++g_faults.counters.started;
    } else {
        ++g_faults.counters.ended;
    }
}

void end_held(int index, int64_t now) {
    Held& held = g_faults.held[index];
    if (held.active) note(held, false, now);
    held.active = false;
}

// Whether the held fault applies at now, ending it when its time or count ran out.
bool in_force(int index, int64_t now) {
    Held& held = g_faults.held[index];
    if (!held.active) return false;
    if (now >= held.entry.end_ns || (held.entry.count != 0 && held.uses >= held.entry.count)) {
        end_held(index, now);
        return false;
    }
    return now >= held.entry.start_ns;
}

static_assert(wire_fault_users == sizeof(SimFaultInForce::user_pid) / sizeof(uint32_t));

// Whether the row is this process's for the held fault: a peer may have claimed it meanwhile
// (garbage in the id word frees a row), or the segment may be another since the claim.
bool row_is_ours(const WireFaultUse& row, const Held& held) {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(row.id)).load(std::memory_order_acquire) ==
               held.entry.id &&
           std::atomic_ref<uint32_t>(const_cast<uint32_t&>(row.pid)).load(std::memory_order_relaxed) ==
               g_faults.pid;
}

// Shows what this process used of a held fault in its row of the fault's users, claiming one
// on the first use: a process that only took the fault in is no user of it. A full set of
// rows leaves this process unshown, never another's row taken.
void show_uses(int index) {
    if (g_faults.segment == nullptr) return;
    Held& held = g_faults.held[index];
    WireFaultUse* rows = g_faults.segment->fault_uses[index];
    if (held.row < 0 || !row_is_ours(rows[held.row], held)) {
        held.row = -1;
        // A copy the table has moved on from (a newer post in this index) claims nothing: the
        // rows are the newer fault's.
        const uint64_t posted =
            std::atomic_ref<uint64_t>(g_faults.segment->faults[index].id).load(std::memory_order_relaxed);
        if (posted != held.entry.id) return;
        for (int r = 0; r < wire_fault_users && held.row < 0; ++r) {
            std::atomic_ref<uint64_t> id(rows[r].id);
            uint64_t seen = id.load(std::memory_order_relaxed);
            // Taken from whatever it held, unless that is this fault: then it is a user's.
            if (seen != held.entry.id &&
                id.compare_exchange_strong(seen, held.entry.id, std::memory_order_acq_rel)) {
                std::atomic_ref<uint32_t>(rows[r].pid).store(g_faults.pid, std::memory_order_relaxed);
                held.row = r;
            }
        }
        if (held.row < 0) return;
    }
    WireFaultUse& row = rows[held.row];
    std::atomic_ref<uint32_t>(row.uses).store(held.uses, std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(row.id_again).store(held.entry.id, std::memory_order_release);
}

// One use of a held fault: counted here and shown in the segment.
void use(int index, int64_t now) {
    Held& held = g_faults.held[index];
    ++held.uses;
    ++g_faults.counters.applied;
    show_uses(index);
    if (held.entry.count != 0 && held.uses >= held.entry.count) end_held(index, now);
}

}  // namespace

int64_t faults_take_in(WireSegment* segment, int slot, int64_t now) {
    (void)slot;  // uses are shown per fault, not per peers slot: they outlive the attachment
    plat_lock(g_faults.lock);
    g_faults.segment = segment;
    g_faults.pid = wire_os_pid();
    int64_t next_end = INT64_MAX;
    for (int i = 0; i < wire_fault_capacity; ++i) {
        WireFault entry{};
        const FaultEntry state = read_fault(segment, i, now, &entry);
        Held& held = g_faults.held[i];
        if (state == FaultEntry::bad) {
            if (!g_faults.bad_counted[i] || std::memcmp(&entry, &g_faults.bad_seen[i], sizeof entry) != 0) {
                ++g_faults.counters.ignored;
                g_faults.bad_seen[i] = entry;
                g_faults.bad_counted[i] = true;
            }
        } else {
            g_faults.bad_counted[i] = false;
        }
        // A cleared slot, or one a peer overwrote with garbage, ends what it held here.
        if (state != FaultEntry::sound) {
            end_held(i, now);
            held = Held{};
            continue;
        }
        // The same fault as before a detach (its id and its start: another bus's ids may
        // repeat, never both), not used up: it applies again from where it was.
        if (held.detached && held.entry.id == entry.id && held.entry.start_ns == entry.start_ns) {
            held.detached = false;
            if (entry.end_ns > now && (held.entry.count == 0 || held.uses < held.entry.count)) {
                held.active = true;
                note(held, true, now);
            }
        } else if (held.entry.id != entry.id || held.detached) {
            end_held(i, now);
            held = Held{entry, 0, false, false, -1};
            // A fault that ended before this process saw it never starts here.
            if (entry.end_ns > now) {
                held.active = true;
                note(held, true, now);
            }
        }
        if (in_force(i, now) || (held.active && now < held.entry.start_ns)) {
            if (held.entry.end_ns < next_end) next_end = held.entry.end_ns;
        }
    }
    plat_unlock(g_faults.lock);
    return next_end;
}

void faults_forget() {
    plat_lock(g_faults.lock);
    const int64_t now = wire_os_now_ns();
    for (int i = 0; i < wire_fault_capacity; ++i) {
        end_held(i, now);
        g_faults.held[i].detached = true;
        g_faults.bad_counted[i] = false;
    }
    g_faults.segment = nullptr;
    plat_unlock(g_faults.lock);
}

void faults_reset() {
    plat_lock(g_faults.lock);
    for (Held& held : g_faults.held) held = Held{WireFault{}, 0, false, false, -1};
    g_faults.counters = SimFaultCounters{};
    g_faults.notes_head = 0;
    g_faults.notes_count = 0;
    plat_unlock(g_faults.lock);
}

AdapterStatus faults_on_write(bool* lose) {
    *lose = false;
    const int64_t now = wire_os_now_ns();
    AdapterStatus answer = status_ok;
    plat_lock(g_faults.lock);
    int silent = -1;
    for (int i = 0; i < wire_fault_capacity && answer == status_ok; ++i) {
        if (!in_force(i, now)) continue;
        const WireFault& entry = g_faults.held[i].entry;
        if (entry.kind == sim_fault_bus_off || entry.kind == sim_fault_write_fail) {
            answer = entry.kind == sim_fault_bus_off ? status_bus_off : entry.value;
            use(i, now);
        } else if (entry.kind == sim_fault_silent && silent < 0) {
            silent = i;
        }
    }
    // A write that fails is not also lost: it never was taken.
    if (answer == status_ok && silent >= 0) {
        *lose = true;
        use(silent, now);
    }
    plat_unlock(g_faults.lock);
    return answer;
}

AdapterStatus faults_on_read() {
    const int64_t now = wire_os_now_ns();
    AdapterStatus answer = status_ok;
    plat_lock(g_faults.lock);
    for (int i = 0; i < wire_fault_capacity && answer == status_ok; ++i) {
        if (!in_force(i, now)) continue;
        const uint32_t kind = g_faults.held[i].entry.kind;
        if (kind == sim_fault_heavy || kind == sim_fault_light) {
            answer = kind == sim_fault_heavy ? status_heavy_errors : status_light_errors;
            use(i, now);
        }
    }
    plat_unlock(g_faults.lock);
    return answer;
}

uint32_t faults_slow_ms(SimOp op) {
    const int64_t now = wire_os_now_ns();
    uint32_t ms = 0;
    plat_lock(g_faults.lock);
    for (int i = 0; i < wire_fault_capacity; ++i) {
        if (!in_force(i, now)) continue;
        const WireFault& entry = g_faults.held[i].entry;
        if (entry.kind != sim_fault_slow || entry.op != static_cast<uint32_t>(op)) continue;
        if (entry.value > ms) ms = entry.value;  // the slowest of several, never their sum
        use(i, now);
    }
    plat_unlock(g_faults.lock);
    return ms;
}

bool faults_drop_frame(int64_t* counter) {
    const int64_t now = wire_os_now_ns();
    bool drop = false;
    plat_lock(g_faults.lock);
    for (int i = 0; i < wire_fault_capacity && !drop; ++i) {
        if (!in_force(i, now) || g_faults.held[i].entry.kind != sim_fault_drop) continue;
        // One in N of the frames this reader is given while the fault is in force.
        if (++*counter % g_faults.held[i].entry.value == 0) {
            drop = true;
            use(i, now);
        }
    }
    plat_unlock(g_faults.lock);
    return drop;
}

void faults_counters(SimFaultCounters* out) {
    plat_lock(g_faults.lock);
    *out = g_faults.counters;
    plat_unlock(g_faults.lock);
}

bool faults_take_note(SimFaultNote* out) {
    plat_lock(g_faults.lock);
    // Ends by time are noted when a look finds them; look now, so a caller polling notes sees
    // an end without waiting for an operation.
    const int64_t now = wire_os_now_ns();
    for (int i = 0; i < wire_fault_capacity; ++i) in_force(i, now);
    const bool any = g_faults.notes_head < g_faults.notes_count;
    if (any) *out = g_faults.notes[g_faults.notes_head++ % notes_capacity];
    plat_unlock(g_faults.lock);
    return any;
}

// The faults in force on the segment, for sim_fault_list; under the wire lock.
int32_t faults_list(const WireSegment* segment, int64_t now, SimFaultInForce* out, int32_t capacity) {
    int32_t copied = 0;
    for (int i = 0; i < wire_fault_capacity && copied < capacity; ++i) {
        WireFault entry{};
        if (read_fault(segment, i, now, &entry) != FaultEntry::sound || entry.end_ns <= now) continue;
        SimFaultInForce& row = out[copied++];
        row = SimFaultInForce{};
        row.id = entry.id;
        row.start_ns = entry.start_ns;
        row.end_ns = entry.end_ns;
        row.now_ns = now;
        row.fault = as_sim_fault(entry, now);
        // Every process that applied it, gone or still here, in the order they first did.
        for (int r = 0; r < wire_fault_users; ++r) {
            const WireFaultUse& shown = segment->fault_uses[i][r];
            const uint64_t again = std::atomic_ref<uint64_t>(const_cast<uint64_t&>(shown.id_again))
                                       .load(std::memory_order_acquire);
            const uint32_t pid =
                std::atomic_ref<uint32_t>(const_cast<uint32_t&>(shown.pid)).load(std::memory_order_relaxed);
            const uint32_t uses =
                std::atomic_ref<uint32_t>(const_cast<uint32_t&>(shown.uses)).load(std::memory_order_relaxed);
            const uint64_t id =
                std::atomic_ref<uint64_t>(const_cast<uint64_t&>(shown.id)).load(std::memory_order_relaxed);
            if (id != entry.id || again != entry.id || uses == 0) continue;
            row.user_pid[row.users] = pid;
            row.user_uses[row.users] = uses;
            ++row.users;
        }
    }
    return copied;
}

}  // namespace sim
