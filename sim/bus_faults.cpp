// The faults in force in this process: what it took in of the server's fault table, and how the
// five operations and the receiving thread apply it. The table arrives whole after every change
// (a post, a clear, a window's end), checked by the parser; the times in it are durations, so
// each fault's start and end are put on this process's own clock when it comes. A leaf lock of
// its own guards what is held: nothing else is taken while it is held.
#include <cstdint>

#include "sim/sim_state.h"
#include "sim/wire.h"
#include "sim/bus_link.h"

namespace sim {
namespace {

constexpr int notes_capacity = 64;
// Two readings of one fault's start, by this process at two table arrivals, differ by the time
// the table took to arrive: far below this.
constexpr int64_t same_start_ns = 200000000;

struct Held {
    uint64_t id;  // 0: nothing held
    SimFault fault;
    int64_t start_ns;  // on this process's clock
    int64_t end_ns;
    uint32_t uses;
    uint32_t told;    // uses the server was told of
    uint64_t looked;  // drop: frames looked at while in force
    bool active;      // started here and not ended yet
    // Held over a detach (a close, or the server replaced): an attach that finds the same fault
    // again goes on with its uses, so --count counts per process, not per attachment.
    bool detached;
};

struct Faults {
    PlatLock lock;  // protects everything below
    Held held[sim_fault_capacity];
    SimFaultCounters counters;
    SimFaultNote notes[notes_capacity];
    int64_t notes_head;   // the oldest note not handed out
    int64_t notes_count;  // notes written; those beyond notes_capacity behind it are dropped
};

constinit Faults g_faults = {};

SimFault shown_fault(const Held& held, int64_t now) {
    SimFault fault = held.fault;
    const int64_t left_ms = held.end_ns > now ? (held.end_ns - now + 999999) / 1000000 : 0;
    fault.for_ms = static_cast<uint32_t>(left_ms);
    fault.as_message = 0;
    return fault;
}

void note(const Held& held, bool started, int64_t now) {
    SimFaultNote& slot = g_faults.notes[g_faults.notes_count % notes_capacity];
    slot = SimFaultNote{};
    slot.id = held.id;
    slot.at_ns = now;
    slot.end_ns = held.end_ns;
    slot.fault = shown_fault(held, now);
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

void end_held(Held& held, int64_t now) {
    if (held.active) note(held, false, now);
    held.active = false;
}

// Whether the held fault applies at now, ending it when its time or count ran out.
bool in_force(Held& held, int64_t now) {
    if (held.id == 0 || !held.active) return false;
    if (now >= held.end_ns || (held.fault.count != 0 && held.uses >= held.fault.count)) {
        end_held(held, now);
        return false;
    }
    return now >= held.start_ns;
}

void use(Held& held, int64_t now) {
    ++held.uses;
    ++g_faults.counters.applied;
    if (held.fault.count != 0 && held.uses >= held.fault.count) end_held(held, now);
}

}  // namespace

int64_t faults_take_in(const BusMessage& table, int64_t now) {
    plat_lock(g_faults.lock);
    bool seen[sim_fault_capacity] = {};
    for (int32_t t = 0; t < table.faults; ++t) {
        const BusFaultEntry& entry = table.table[t];
        const int64_t start = now - entry.since_ns;
        const int64_t end = now + entry.left_ns;
        int found = -1;
        for (int i = 0; i < sim_fault_capacity && found < 0; ++i) {
            const Held& held = g_faults.held[i];
            const int64_t apart = held.start_ns > start ? held.start_ns - start : start - held.start_ns;
            if (held.id == entry.id && apart < same_start_ns) found = i;
        }
        if (found >= 0) {
            Held& held = g_faults.held[found];
            seen[found] = true;
            held.end_ns = end;
            if (held.detached) {
                held.detached = false;
                if (held.fault.count == 0 || held.uses < held.fault.count) {
                    held.active = true;
                    note(held, true, now);
                }
            }
            continue;
        }
        int free = -1;
        for (int i = 0; i < sim_fault_capacity && free < 0; ++i) {
            if (!seen[i] && (g_faults.held[i].id == 0 || !g_faults.held[i].active)) free = i;
        }
        if (free < 0) continue;  // the table holds no more than sim_fault_capacity
        Held& held = g_faults.held[free];
        end_held(held, now);
        held = Held{entry.id, entry.fault, start, end, 0, 0, 0, true, false};
        seen[free] = true;
        note(held, true, now);
    }
    int64_t next_end = INT64_MAX;
    for (int i = 0; i < sim_fault_capacity; ++i) {
        Held& held = g_faults.held[i];
        // A fault the table no longer holds was cleared or ran out.
        if (!seen[i]) {
            end_held(held, now);
            held = Held{};
            continue;
        }
        if (held.active && held.end_ns < next_end) next_end = held.end_ns;
    }
    plat_unlock(g_faults.lock);
    return next_end;
}

void faults_forget() {
    plat_lock(g_faults.lock);
    const int64_t now = link_now_ns();
    for (Held& held : g_faults.held) {
        end_held(held, now);
        held.detached = true;
    }
    plat_unlock(g_faults.lock);
}

void faults_reset() {
    plat_lock(g_faults.lock);
    for (Held& held : g_faults.held) held = Held{};
    g_faults.counters = SimFaultCounters{};
    g_faults.notes_head = 0;
    g_faults.notes_count = 0;
    plat_unlock(g_faults.lock);
}

AdapterStatus faults_on_write(bool* lose) {
    *lose = false;
    const int64_t now = link_now_ns();
    AdapterStatus answer = status_ok;
    plat_lock(g_faults.lock);
    Held* silent = nullptr;
    for (Held& held : g_faults.held) {
        if (answer != status_ok) break;
        if (!in_force(held, now)) continue;
        if (held.fault.kind == sim_fault_bus_off || held.fault.kind == sim_fault_write_fail) {
            answer = held.fault.kind == sim_fault_bus_off ? status_bus_off
                                                          : static_cast<AdapterStatus>(held.fault.value);
            use(held, now);
        } else if (held.fault.kind == sim_fault_silent && silent == nullptr) {
            silent = &held;
        }
    }
    // A write that fails is not also lost: it never was taken.
    if (answer == status_ok && silent != nullptr) {
        *lose = true;
        use(*silent, now);
    }
    plat_unlock(g_faults.lock);
    return answer;
}

AdapterStatus faults_on_read() {
    const int64_t now = link_now_ns();
    AdapterStatus answer = status_ok;
    plat_lock(g_faults.lock);
    for (Held& held : g_faults.held) {
        if (answer != status_ok) break;
        if (!in_force(held, now)) continue;
        if (held.fault.kind == sim_fault_heavy || held.fault.kind == sim_fault_light) {
            answer = held.fault.kind == sim_fault_heavy ? status_heavy_errors : status_light_errors;
            use(held, now);
        }
    }
    plat_unlock(g_faults.lock);
    return answer;
}

uint32_t faults_slow_ms(SimOp op) {
    const int64_t now = link_now_ns();
    uint32_t ms = 0;
    plat_lock(g_faults.lock);
    for (Held& held : g_faults.held) {
        if (!in_force(held, now)) continue;
        if (held.fault.kind != sim_fault_slow || held.fault.op != op) continue;
        if (held.fault.value > ms) ms = held.fault.value;  // the slowest of several, never their sum
        use(held, now);
    }
    plat_unlock(g_faults.lock);
    return ms;
}

bool faults_drop_frame() {
    const int64_t now = link_now_ns();
    bool drop = false;
    plat_lock(g_faults.lock);
    for (Held& held : g_faults.held) {
        if (drop) break;
        if (!in_force(held, now) || held.fault.kind != sim_fault_drop) continue;
        // One in N of the frames this reader is given while the fault is in force.
        if (++held.looked % held.fault.value == 0) {
            drop = true;
            use(held, now);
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
    const int64_t now = link_now_ns();
    for (Held& held : g_faults.held) in_force(held, now);
    const bool any = g_faults.notes_head < g_faults.notes_count;
    if (any) *out = g_faults.notes[g_faults.notes_head++ % notes_capacity];
    plat_unlock(g_faults.lock);
    return any;
}

int faults_untold_uses(uint64_t* ids, uint32_t* uses, int capacity) {
    int count = 0;
    plat_lock(g_faults.lock);
    for (Held& held : g_faults.held) {
        if (count == capacity) break;
        if (held.id == 0 || held.uses == held.told) continue;
        ids[count] = held.id;
        uses[count] = held.uses;
        held.told = held.uses;
        ++count;
    }
    plat_unlock(g_faults.lock);
    return count;
}

}  // namespace sim
