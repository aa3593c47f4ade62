// The process side of the wire: which bus this process is on, its attachment, its paced transmit
// queue, the one write path, and the receiving thread that moves the other processes' frames into
// the FIFO. The segment's layout and checks are in wire_segment.cpp, the lock's policy in
// wire_lock.cpp, the system calls behind them in wire_linux.cpp or wire_win32.cpp.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapter/bit_rates.h"
#include "sim/remote_bus.h"
#include "sim/sim_state.h"
#include "sim/wire.h"
#include "sim/wire_segment.h"

namespace sim {
namespace {

constexpr int64_t ns_per_s = 1000000000;
// The longest the receiving thread sleeps without being woken. Every frame and every stop wakes
// it, so this is no poll: it only matters when a writer died between putting a frame in the ring
// and waking its readers, and it bounds how long an idle process takes to notice that the bus's
// name was given to another segment.
constexpr int64_t sleep_cap_ns = ns_per_s;
constexpr char default_bus[] = "canhub";
constexpr char private_bus[] = "private";
static_assert(sizeof default_bus - 1 <= wire_name_max);

// Bits a message occupies on the wire; a remote frame carries no data, whatever its length says.
int64_t frame_bits(const AdapterMessage& message) {
    int32_t bytes = message.length > 8 ? 8 : message.length;
    if ((message.type & msg_remote) != 0) bytes = 0;
    return ::frame_bits((message.type & msg_extended) != 0, bytes);
}

// How often the receiving thread gives back the peers slots of processes that ended.
constexpr int64_t reclaim_interval_ns = ns_per_s;
// After a failed attach, writes and reads try again at most this often.
constexpr int64_t retry_interval_ns = ns_per_s;
// Frames the receiving thread copies out of the ring per round; more simply take another.
constexpr int batch_max = 256;

struct Local {
    // The selection, under g_state.lock.
    bool name_resolved;            // the environment's bus name was read since the last reset
    bool pacing_resolved;          // likewise its pacing switch
    char name[wire_name_max + 1];  // the selected bus; empty for a private one
    bool paced;
    // An unusable selected bus, under g_state.lock: the status its operations answer (0: none)
    // and when attaching last failed (0: try again at once).
    AdapterStatus failed;
    int64_t failed_at_ns;
    bool said_failure;  // the line about the latest failure was said; again after a success
    // The latest attachment was left over a fault: the next one takes every frame its ring
    // holds, as they were all written after this process left the old one.
    bool rejoin;
    // The attachment, under g_state.lock. segment, slot and token do not change while the
    // receiving thread runs: they are set before it starts and cleared after it was joined.
    WireSegment* segment;  // nullptr when not attached
    int slot;
    uint64_t token;
    int64_t bit_ns;  // from the latest init; 0 for an unknown word, which leaves writes unpaced
    // The due times of this process's latest sim_tx_queue_depth writes, by write count modulo
    // the depth: the slot the next write would take holds the oldest of them.
    int64_t own_due[sim_tx_queue_depth];
    int64_t own_written;  // this attachment's writes, for own_due
    int64_t sent_count;   // frames this attachment put on the wire, foreign ones included
    int64_t tx_full;
    bool thread_running;
    // The receiving thread's own while it runs (set before it starts): the number of the next
    // frame it looks at, and the newest own number it delivered of each writer.
    int64_t cursor;
    uint32_t rebuilds;
    int64_t due_bound_ns;  // due_bound_ns() at the bit rate of the attach
    // lost_mark is the thread's count of frames it found missing in the ring when it last heard
    // the writer, so a gap in the writer's numbers beyond what the ring showed is counted too.
    struct Heard {
        uint64_t sender;
        uint32_t count;
        int64_t lost_mark;
    } heard[wire_max_peers];
    // Under g_state.rx_lock.
    bool stalled;  // the thread left frames in the ring because the FIFO was full
    int64_t received;
    int64_t lost;
    int64_t dropped_by_fault;  // the part of lost that drop faults took
};

constinit Local g_local = {};
// Asks the receiving thread to end; it reads it after each wake-up.
constinit std::atomic<bool> g_stop{false};
// Set by the receiving thread when the segment failed a check (a Fault); the next operation
// then leaves the segment. Cleared by every attach.
constinit std::atomic<int> g_fault{fault_none};
// Each message is said once per process; under g_state.lock.
constinit bool g_said_bad_name = false;
constinit bool g_exit_arranged = false;

bool valid_bus_name(const char* name) {
    size_t length = 0;
    for (; name[length] != '\0'; ++length) {
        const char c = name[length];
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_';
        if (!allowed || length == wire_name_max) return false;
    }
    return length > 0;
}

void resolve_name() {
    if (g_local.name_resolved) return;
    g_local.name_resolved = true;
    const char* value = std::getenv("CANHUB_VIRTUAL_BUS");
    if (value == nullptr) {
        std::memcpy(g_local.name, default_bus, sizeof default_bus);
    } else if (std::strcmp(value, private_bus) == 0 || remote_select(value)) {  // remote bus hook
        g_local.name[0] = '\0';
    } else if (valid_bus_name(value)) {
        std::memcpy(g_local.name, value, std::strlen(value) + 1);
    } else {
        g_local.name[0] = '\0';
        if (!g_said_bad_name) {
            g_said_bad_name = true;
            std::fprintf(stderr,
                         "virtual adapter: CANHUB_VIRTUAL_BUS=\"%.60s\" is not a bus name (letters, "
                         "digits, '-' and '_', at most %d); this process uses a private bus\n",
                         value, wire_name_max);
        }
    }
}

void resolve_pacing() {
    if (g_local.pacing_resolved) return;
    g_local.pacing_resolved = true;
    const char* value = std::getenv("CANHUB_VIRTUAL_BUS_UNPACED");
    g_local.paced = !(value != nullptr && std::strcmp(value, "1") == 0);
}

// Forgets an unusable bus: a new selection, a reset or a close starts afresh.
void clear_failure() {
    wire_os_let_go();
    g_local.rejoin = false;
    g_local.failed = status_ok;
    g_local.failed_at_ns = 0;
    g_local.said_failure = false;
}

void fail_attach(AdapterStatus status, const char* why) {
    g_local.failed = status;
    g_local.failed_at_ns = wire_os_now_ns();
    if (g_local.said_failure) return;
    g_local.said_failure = true;
    std::fprintf(stderr,
                 "virtual adapter: not attaching to the bus \"%s\": %s; its operations fail with "
                 "status 0x%04X until that changes\n",
                 g_local.name, why, static_cast<unsigned>(status));
}

int64_t saturating_add(int64_t a, int64_t b) {
    return a > INT64_MAX - b ? INT64_MAX : a + b;
}

uint32_t load_wake(WirePeer& peer) {
    return std::atomic_ref<uint32_t>(peer.wake).load(std::memory_order_acquire);
}

void bump_wake(WirePeer& peer) {
    std::atomic_ref<uint32_t>(peer.wake).fetch_add(1, std::memory_order_acq_rel);
}

// Wakes this process's receiving thread; needs no wire lock.
void wake_self() {
    bump_wake(g_local.segment->peers[g_local.slot]);
    wire_os_signal(g_local.slot, g_local.token);
}

// Under the wire lock: wakes every attached process's receiving thread except the sender's.
void wake_readers(WireSegment* segment, uint64_t sender) {
    for (int i = 0; i < wire_max_peers; ++i) {
        WirePeer& peer = segment->peers[i];
        if (peer.token == 0 || peer.token == sender) continue;
        bump_wake(peer);
        // A thread that is not asleep reads the ring again before it sleeps, so only sleepers
        // need the system call.
        if (peer.waiting != 0) wire_os_signal(i, peer.token);
    }
}

// Under the wire lock: the time a frame of this many bits leaves the wire when it is queued now,
// behind everything already scheduled.
int64_t schedule(WireSegment* segment, int64_t now, int64_t duration_ns) {
    const int64_t busy = checked_busy_until(segment, now, due_bound_ns(g_local.bit_ns));
    const int64_t start = busy > now ? busy : now;
    segment->busy_until_ns = start + duration_ns;
    return segment->busy_until_ns;
}

// Under the wire lock. The entry is complete before `written` counts it, so a writer that dies
// half-way leaves only an entry nobody reads.
void append(WireSegment* segment, int64_t due_ns, bool foreign, const AdapterMessage& message) {
    const int64_t written = checked_written(segment);
    WireEntry& entry = segment->ring[written % wire_ring_capacity];
    entry.seq = written;
    entry.due_ns = due_ns;
    entry.sender = g_local.token;
    entry.sender_count = static_cast<uint32_t>(++g_local.sent_count);
    entry.foreign = foreign ? 1 : 0;
    entry.message = message;
    segment->written = written + 1;
}

int64_t due_time(WireSegment* segment, const AdapterMessage& message, int64_t now) {
    if (!g_local.paced || g_local.bit_ns == 0) return now;
    return schedule(segment, now, frame_bits(message) * g_local.bit_ns);
}

// ---- Leaving.

// Gives the slot back without the lock, for a lock that is stuck or broken: the token goes
// last, so a process claiming the slot under the lock never sees a half-cleared one.
void leave_without_lock(WireSegment* segment) {
    WirePeer& peer = segment->peers[g_local.slot];
    if (std::atomic_ref<uint64_t>(peer.token).load() != g_local.token) return;
    std::atomic_ref<uint32_t>(peer.waiting).store(0);
    std::atomic_ref<uint32_t>(peer.pid).store(0);
    std::atomic_ref<uint64_t>(peer.token).store(0, std::memory_order_release);
}

// Gives this process's peers slot back and, as the last process, removes the bus's name. A
// segment that failed a check is given up for everyone, so that the next attach makes a new one.
void release_slot() {
    WireSegment* segment = g_local.segment;
    const WireLock lock = wire_lock(WireLockUse::operation);
    if (lock != WireLock::taken) {
        leave_without_lock(segment);
        if (lock == WireLock::broken) wire_os_retire();
        return;
    }
    if (segment_fault(segment) == fault_header) {
        leave_without_lock(segment);
        wire_unlock(WireLockUse::operation);
        wire_os_retire();
        return;
    }
    WirePeer& peer = segment->peers[g_local.slot];
    if (peer.token == g_local.token) clear_peer(peer);
    reclaim_dead_peers(segment, -1);
    if (!others_attached(segment, -1)) wire_os_remove_name();
    wire_unlock(WireLockUse::operation);
}

// ---- Giving up a segment.

// The segment was found unusable, by an operation or by the receiving thread: it is given up
// for every process (so the next attach makes a fresh one, and the others leave it too), and
// the next operation of this process leaves it. From the thread, the driver's next read then
// finds the fault at once instead of at its next poll.
void give_up(Fault fault, bool from_thread) {
    if (fault != fault_retired) wire_os_retire();
    g_fault.store(fault);
    if (!from_thread) return;
    plat_lock(g_state.rx_lock);
    if (g_state.registered != plat_no_event) plat_event_signal(g_state.registered);
    plat_unlock(g_state.rx_lock);
}

// ---- The receiving thread.

// What the thread copied out of the ring in one round, with the loss counted before each.
struct Pending {
    int64_t seq;
    int64_t lost_before;
    int64_t dropped_before;
    AdapterMessage message;
    int heard_index;            // the writer's record in g_local.heard,
    Local::Heard heard_before;  // and what it held before this frame, for a frame not pushed
};

int heard_index(uint64_t sender) {
    return static_cast<int>(sender % wire_max_peers);
}

// Whether a frame of this writer with its own number is new to this reader: a frame it had
// before (the ring replayed by a broken count) is not delivered again. Records it when new, and
// adds to *lost the writer's frames between its last one heard and this one that the ring did
// not show as missing (ring_lost: what the ring showed so far): frames a rebuilt count let the
// ring overwrite before anyone read them. With several writers the ring's misses may be
// another's, so this counts at least what it is sure of.
bool first_hearing(uint64_t sender, uint32_t count, int64_t ring_lost, int64_t* lost) {
    Local::Heard& heard = g_local.heard[heard_index(sender)];
    if (heard.sender != sender) {
        heard = Local::Heard{sender, count, ring_lost};
        return true;
    }
    const int32_t step = static_cast<int32_t>(count - heard.count);
    if (step <= 0) return false;
    const int64_t unseen = int64_t{step} - 1 - (ring_lost - heard.lost_mark);
    if (unseen > 0) *lost += unseen;
    heard.count = count;
    heard.lost_mark = ring_lost + (unseen > 0 ? unseen : 0);
    return true;
}

// Frames of others that the ring holds from cursor to written: what this reader loses when it
// leaves the segment over a fault. Under the wire lock.
int64_t undelivered(WireSegment* segment, int64_t cursor, uint64_t token) {
    const int64_t written = checked_written(segment);
    if (cursor < written - wire_ring_capacity) cursor = written - wire_ring_capacity;
    int64_t count = 0;
    for (; cursor < written; ++cursor) {
        WireEntry entry;
        std::memcpy(&entry, &segment->ring[cursor % wire_ring_capacity], sizeof entry);
        if (entry.seq == cursor && (entry.sender != token || entry.foreign != 0)) ++count;
    }
    return count;
}

// The receiving thread: moves the frames of other processes whose time has come from the ring
// into the FIFO, signals the registered event, and sleeps until the next frame is due or a
// writer, a reader making FIFO room or a detach wakes it. It never holds rx_lock while it waits
// for the wire lock, so a stopped process holding that lock never holds up this one's reads.
// Every entry is copied out whole before it is looked at.
void wire_receive_thread() {
    WireSegment* const segment = g_local.segment;
    const int slot = g_local.slot;
    const uint64_t token = g_local.token;
    WirePeer& self = segment->peers[slot];
    const int64_t due_bound = g_local.due_bound_ns;
    int64_t reclaim_at = 0;
    int64_t quiet_until = 0;  // the ring looked at again below this number (see below)
    uint32_t rebuilds = g_local.rebuilds;
    int64_t ring_lost = 0;   // frames this thread counted as lost, for first_hearing
    int64_t drop_count = 0;  // frames drop faults looked at
    Pending batch[batch_max];
    for (;;) {
        // Read before anything is looked at, so a wake-up given after this point makes the
        // sleep below return at once.
        const uint32_t seen = load_wake(self);
        if (g_stop.load()) return;
        plat_lock(g_state.rx_lock);
        const int64_t room = fifo_room();
        if (room == 0) g_local.stalled = true;
        plat_unlock(g_state.rx_lock);
        // A full FIFO leaves the frames in the ring; adapter_read wakes this thread when it
        // makes room, and until then the ring may overwrite what waits there.
        if (room == 0) {
            wire_os_sleep(slot, seen, sleep_cap_ns);
            continue;
        }

        const WireLock lock = wire_lock(WireLockUse::receiver);
        if (lock == WireLock::busy) continue;  // the wait was the pause
        if (lock == WireLock::broken) {
            give_up(fault_lock, true);
            return;
        }
        const Fault fault = segment_fault(segment);
        if (fault != fault_none) {
            // Frames other processes were told were accepted and this reader will not get.
            const int64_t left = undelivered(segment, g_local.cursor, token);
            wire_unlock(WireLockUse::receiver);
            plat_lock(g_state.rx_lock);
            g_local.lost = saturating_add(g_local.lost, left);
            plat_unlock(g_state.rx_lock);
            give_up(fault, true);
            return;
        }
        self.waiting = 0;
        const int64_t now = wire_os_now_ns();
        const int64_t fault_end = faults_take_in(segment, slot, now);
        const int64_t written = checked_written(segment);
        int64_t cursor = g_local.cursor;
        int64_t lost = 0;
        int64_t dropped = 0;  // of lost, the frames drop faults took
        // A count that was rebuilt after garbage: frames may have been appended since, and the
        // count may have climbed back past this reader, so it looks at the whole ring again.
        // What it had before is told apart by the writers' own numbers (first_hearing), and
        // slots holding no frame there are no loss.
        const uint32_t seen_rebuilds =
            std::atomic_ref<uint32_t>(segment->rebuilds).load(std::memory_order_relaxed);
        if (written < cursor || seen_rebuilds != rebuilds) {
            rebuilds = seen_rebuilds;
            cursor = written > wire_ring_capacity ? written - wire_ring_capacity : 0;
            quiet_until = written;
        }
        // Frames the ring overwrote before this reader got to them are lost, oldest first.
        if (written - cursor > wire_ring_capacity) {
            lost = written - wire_ring_capacity - cursor;
            cursor = written - wire_ring_capacity;
        }
        // A fault's end is noted when it comes, not at the next wake-up.
        int64_t sleep_ns =
            fault_end - now < sleep_cap_ns ? (fault_end - now > 0 ? fault_end - now : 1) : sleep_cap_ns;
        int count = 0;
        bool more = false;
        while (cursor < written) {
            if (count == batch_max || count == room) {
                more = true;
                break;
            }
            WireEntry entry;
            std::memcpy(&entry, &segment->ring[cursor % wire_ring_capacity], sizeof entry);
            // A slot that does not hold the frame its number says was overwritten by garbage.
            if (entry.seq != cursor) {
                if (cursor >= quiet_until) ++lost;
                ++cursor;
                continue;
            }
            if (entry.sender == token && entry.foreign == 0) {
                ++cursor;
                continue;
            }
            // A due time no pacing could have made is not waited for.
            const int64_t due = entry.due_ns > now + due_bound ? now : entry.due_ns;
            if (due > now) {
                if (due - now < sleep_ns) sleep_ns = due - now;
                break;
            }
            const int index = heard_index(entry.sender);
            const Local::Heard before = g_local.heard[index];
            const int64_t lost_before = lost;
            const int64_t dropped_before = dropped;
            // This process's own frames here are foreign ones only: its numbers skip the rest.
            int64_t gap = 0;
            const bool fresh = first_hearing(entry.sender, entry.sender_count, ring_lost + lost, &gap);
            if (fresh && entry.sender != token) lost += gap;
            // Lost on the wire by a drop fault: the bus's loss, and counted apart as the fault's.
            if (fresh && faults_drop_frame(&drop_count)) {
                ++lost;
                ++dropped;
            } else if (fresh) {
                batch[count++] = Pending{cursor, lost_before, dropped_before, entry.message, index, before};
            }
            ++cursor;
        }
        const bool check_name = now >= reclaim_at;
        if (check_name) {
            reclaim_dead_peers(segment, slot);
            reclaim_at = now + reclaim_interval_ns;
        }
        self.waiting = more ? 0 : 1;
        wire_unlock(WireLockUse::receiver);

        // An inject may have filled the FIFO meanwhile: what does not fit stays in the ring.
        plat_lock(g_state.rx_lock);
        int pushed = 0;
        while (pushed < count && fifo_push(batch[pushed].message)) ++pushed;
        if (pushed < count) {
            cursor = batch[pushed].seq;
            lost = batch[pushed].lost_before;
            dropped = batch[pushed].dropped_before;
            g_local.stalled = true;
            more = false;
            // The frames not pushed are heard again next round, newest record first.
            for (int i = count - 1; i >= pushed; --i)
                g_local.heard[batch[i].heard_index] = batch[i].heard_before;
        }
        g_local.received += pushed;
        g_local.lost = saturating_add(g_local.lost, lost);
        g_local.dropped_by_fault = saturating_add(g_local.dropped_by_fault, dropped);
        ring_lost += lost;
        if (pushed > 0 && g_state.registered != plat_no_event) plat_event_signal(g_state.registered);
        plat_unlock(g_state.rx_lock);
        g_local.cursor = cursor;
        // The bus's name given to another object, or removed by hand: the processes that come
        // later meet on that one, so this one goes there too instead of splitting the bus.
        if (check_name && !wire_os_still_named()) {
            give_up(fault_moved, true);
            return;
        }
        if (!more) wire_os_sleep(slot, seen, sleep_ns);
    }
}

// ---- Operations' side.

// Leaves an attachment whose segment failed a check, said once; the next attach may come at
// once, as the segment was given up and a fresh one can be made.
void drop_if_faulty() {
    const int fault = g_fault.load();
    if (fault == fault_none || g_local.segment == nullptr) return;
    const char* what = fault == fault_header ? "no longer holds a sound bus header"
                       : fault == fault_lock ? "has a broken lock"
                       : fault == fault_moved
                           ? "is no longer the one the bus's name names (removed or replaced); "
                             "joining the one it names now"
                           : "was given up by another process";
    std::fprintf(stderr, "virtual adapter: leaving the bus \"%s\": the shared object %s %s\n", g_local.name,
                 wire_os_object_name(), what);
    // Every other process on it is woken so that it finds the fault and leaves too; where the
    // system removes the segment only after its last process left (Windows), the fresh bus
    // can only be made then.
    wake_readers(g_local.segment, g_local.token);
    // Until this process is on the bus again, what others write there waits for it.
    wire_os_hold();
    wire_detach();
    g_local.failed = sim_status_bus_refused;
    g_local.failed_at_ns = 0;
    g_local.rejoin = true;
}

// The selected shared bus, attached if it can be: status_ok, or what its operations fail with.
AdapterStatus usable_bus() {
    drop_if_faulty();
    if (g_local.segment != nullptr) return status_ok;
    return wire_attach_when_due();
}

// Puts a frame on the wire for a write (foreign: as from no attachment, so that this process
// receives it too): the one write path. Attached already; status_ok, sim_status_bus_busy, or
// sim_status_bus_refused when the segment failed a check (this process then leaves it).
AdapterStatus put_on_wire(const AdapterMessage& message, bool foreign, int64_t now) {
    WireSegment* segment = g_local.segment;
    const WireLock lock = wire_lock(WireLockUse::operation);
    if (lock == WireLock::busy) return sim_status_bus_busy;
    const Fault fault = lock == WireLock::broken ? fault_lock : segment_fault(segment);
    if (fault != fault_none) {
        if (lock == WireLock::taken) wire_unlock(WireLockUse::operation);
        give_up(fault, false);
        drop_if_faulty();
        return sim_status_bus_refused;
    }
    if (!foreign) {
        // Taken in here, under the lock, so a write sees every fault posted before it.
        faults_take_in(segment, g_local.slot, now);
        bool lose = false;
        const AdapterStatus answer = faults_on_write(&lose);
        if (answer != status_ok || lose) {
            wire_unlock(WireLockUse::operation);
            return answer;
        }
    }
    const int64_t due = due_time(segment, message, now);
    append(segment, due, foreign, message);
    wake_readers(segment, foreign ? 0 : g_local.token);
    wire_unlock(WireLockUse::operation);
    // Cut short under the write: the frame went nowhere, so it was not accepted.
    if (wire_os_segment_lost()) {
        give_up(fault_header, false);
        drop_if_faulty();
        return sim_status_bus_refused;
    }
    if (!foreign) {
        g_local.own_due[g_local.own_written % sim_tx_queue_depth] = due;
        ++g_local.own_written;
    }
    return status_ok;
}

}  // namespace

void wire_reset() {
    remote_forget();  // remote bus hook
    wire_detach();
    faults_reset();
    g_local.name_resolved = false;
    g_local.pacing_resolved = false;
    clear_failure();
    g_local.bit_ns = 0;
    g_local.tx_full = 0;
    plat_lock(g_state.rx_lock);
    g_local.received = 0;
    g_local.lost = 0;
    g_local.dropped_by_fault = 0;
    plat_unlock(g_state.rx_lock);
}

AdapterStatus wire_attach_if_selected() {
    resolve_name();
    resolve_pacing();
    if (remote_selected()) return remote_attach();  // remote bus hook
    if (g_local.name[0] == '\0') return status_ok;
    drop_if_faulty();
    if (g_local.segment != nullptr) return status_ok;

    WireMapFailure failure;
    WireSegment* segment = wire_os_map(g_local.name, &failure);
    if (segment == nullptr) {
        fail_attach(failure.busy ? sim_status_bus_busy : sim_status_bus_refused, failure.why);
        return g_local.failed;
    }
    // The wire lock is held from here until the slot is taken.
    reclaim_dead_peers(segment, -1);
    int slot = -1;
    for (int i = 0; i < wire_max_peers; ++i) {
        if (segment->peers[i].token == 0) {
            slot = i;
            break;
        }
    }
    const uint64_t token = slot >= 0 ? fresh_token(segment) : 0;
    if (slot < 0 || !wire_os_open_wait(slot, token)) {
        // A token whose wake-up name is taken (an object left by a process still on its way out
        // of an earlier segment of this name) is passed over, so the next attempt tries the one
        // after it instead of failing on the same name for as long as that object lives.
        if (slot >= 0) segment->next_token = token;
        wire_unlock(WireLockUse::attach);
        wire_os_unmap();
        char why[200];
        std::snprintf(why, sizeof why, "%s in %s",
                      slot < 0 ? "every peers slot is taken" : "no wake-up object", wire_os_object_name());
        fail_attach(sim_status_bus_refused, why);
        return g_local.failed;
    }
    segment->next_token = token;
    WirePeer& peer = segment->peers[slot];
    peer.pid = wire_os_pid();
    peer.waiting = 0;
    peer.token = token;
    // A process hears the bus from the moment it joins: what was written before is not its.
    // One that left a failed segment takes what the ring holds, all written since it left
    // (the name named the failed one until then), and counts what the ring no longer holds.
    const int64_t written = checked_written(segment);
    int64_t missed = 0;
    g_local.cursor = written;
    g_local.rebuilds = segment->rebuilds;
    g_local.due_bound_ns = due_bound_ns(g_local.bit_ns);
    if (g_local.rejoin) {
        g_local.cursor = written > wire_ring_capacity ? written - wire_ring_capacity : 0;
        missed = g_local.cursor;
    }
    // The faults in force apply from the first operation on.
    faults_take_in(segment, slot, wire_os_now_ns());
    wire_unlock(WireLockUse::attach);

    g_local.segment = segment;
    g_local.slot = slot;
    g_local.token = token;
    g_local.own_written = 0;
    g_local.sent_count = 0;
    g_local.rejoin = false;
    for (int64_t& due : g_local.own_due) due = 0;
    for (Local::Heard& heard : g_local.heard) heard = Local::Heard{};
    plat_lock(g_state.rx_lock);
    g_local.stalled = false;
    g_local.lost = saturating_add(g_local.lost, missed);
    plat_unlock(g_state.rx_lock);
    g_stop.store(false);
    g_fault.store(fault_none);
    if (!wire_os_thread_start(wire_receive_thread)) {
        release_slot();
        wire_os_close_wait();
        wire_os_unmap();
        g_local.segment = nullptr;
        fail_attach(sim_status_bus_refused, "no receiving thread could be started");
        return g_local.failed;
    }
    g_local.thread_running = true;
    clear_failure();
    if (!g_exit_arranged) {
        g_exit_arranged = true;
        wire_os_at_exit();
    }
    return status_ok;
}

AdapterStatus wire_attach_when_due() {
    if (g_local.failed != status_ok && g_local.failed_at_ns != 0 &&
        wire_os_now_ns() - g_local.failed_at_ns < retry_interval_ns) {
        return g_local.failed;
    }
    return wire_attach_if_selected();
}

void wire_detach() {
    if (g_local.segment == nullptr) return;
    if (g_local.thread_running) {
        g_stop.store(true);
        wake_self();
        // The thread takes rx_lock and the wire lock but never g_state.lock, so it can finish
        // while this caller holds g_state.lock; its waits for the wire lock are short slices.
        wire_os_thread_join();
        g_local.thread_running = false;
    }
    faults_forget();
    release_slot();
    wire_os_close_wait();
    wire_os_unmap();
    g_local.segment = nullptr;
    wire_lock_forget();
    plat_lock(g_state.rx_lock);
    g_local.stalled = false;
    plat_unlock(g_state.rx_lock);
}

void wire_close() {
    remote_close();  // remote bus hook
    wire_detach();
    clear_failure();
}

bool wire_attached() {
    return g_local.segment != nullptr;
}

AdapterStatus wire_read_status() {
    if (remote_selected()) return remote_read_status();  // remote bus hook
    drop_if_faulty();
    if (g_local.segment != nullptr || g_local.failed == status_ok) return status_rx_empty;
    const AdapterStatus status = wire_attach_when_due();
    // A lock held too long (a stopped peer) only keeps this process off the bus for now: its
    // reads find nothing and go on, as the driver waits out an empty read. Only a refused bus
    // is a failure for a receive call.
    return status == status_ok || status == sim_status_bus_busy ? status_rx_empty : status;
}

void wire_set_timing(uint16_t bus_timing) {
    const BitRate* rate = bit_rate_of_code(bus_timing);
    g_local.bit_ns = rate != nullptr && rate->bits_per_s > 0 ? ns_per_s / rate->bits_per_s : 0;
}

AdapterStatus wire_transmit(const AdapterMessage& message) {
    resolve_name();
    if (remote_selected()) return remote_transmit(message);  // remote bus hook
    if (g_local.name[0] == '\0') return status_ok;
    const AdapterStatus usable = usable_bus();
    if (usable != status_ok) return usable;
    const int64_t now = wire_os_now_ns();
    // sim_tx_queue_depth frames of this process are still waiting for the wire.
    if (g_local.paced && g_local.bit_ns != 0 &&
        g_local.own_due[g_local.own_written % sim_tx_queue_depth] > now) {
        ++g_local.tx_full;
        return sim_status_tx_full;
    }
    return put_on_wire(message, false, now);
}

bool wire_send_foreign(const AdapterMessage& message) {
    drop_if_faulty();
    if (g_local.segment == nullptr) return false;
    return put_on_wire(message, true, wire_os_now_ns()) == status_ok;
}

int32_t wire_select(const char* name) {
    if (name != nullptr && std::strcmp(name, private_bus) != 0 && !valid_bus_name(name)) return 1;
    remote_forget();  // remote bus hook
    wire_detach();
    clear_failure();
    if (name == nullptr) {
        g_local.name_resolved = false;
        resolve_name();
    } else {
        g_local.name_resolved = true;
        if (std::strcmp(name, private_bus) == 0) {
            g_local.name[0] = '\0';
        } else {
            std::memcpy(g_local.name, name, std::strlen(name) + 1);
        }
    }
    return 0;
}

bool wire_selected_name(char* out, int32_t size) {
    resolve_name();
    const char* name = g_local.name[0] != '\0' ? g_local.name : private_bus;
    const size_t length = std::strlen(name);
    if (size < 0 || static_cast<size_t>(size) <= length) return false;
    std::memcpy(out, name, length + 1);
    return true;
}

void wire_set_paced(bool on) {
    g_local.pacing_resolved = true;
    g_local.paced = on;
}

void wire_fifo_room() {
    if (!g_local.stalled || g_local.segment == nullptr) return;
    g_local.stalled = false;
    wake_self();
}

void wire_counters(SimCounters* out) {
    if (remote_selected()) return remote_counters(out);  // remote bus hook
    // The first three change only under g_state.lock, which the caller holds (the host tool
    // reads these while the adapter runs); the receiving thread counts under rx_lock.
    out->bus_tx_full = g_local.tx_full;
    out->bus_attached = g_local.segment != nullptr ? 1 : 0;
    out->bus_threads = g_local.thread_running ? 1 : 0;
    plat_lock(g_state.rx_lock);
    out->bus_received = g_local.received;
    out->bus_lost = g_local.lost;
    out->bus_dropped_by_fault = g_local.dropped_by_fault;
    plat_unlock(g_state.rx_lock);
}

namespace {

// The bus a fault call acts on, attached: 0, or the call's result (see sim_fault_post). A host
// attached to its own bus is never moved to another one by it.
int32_t fault_bus(const char* name) {
    resolve_name();
    if (name != nullptr) {
        if (!valid_bus_name(name)) return 5;
        if (std::strcmp(name, g_local.name) != 0) {
            // An adapter in service stays where its host put it, a private bus included.
            if (g_local.segment != nullptr || g_state.initialised != 0) return 4;
            wire_select(name);
        }
    }
    if (g_local.name[0] == '\0') return 2;
    return usable_bus() == status_ok ? 0 : 2;
}

// Takes the wire lock on a sound segment for a fault call: 0, or 2 (this process then leaves
// a segment that failed a check).
int32_t lock_for_faults() {
    const WireLock lock = wire_lock(WireLockUse::operation);
    if (lock == WireLock::busy) return 2;
    const Fault fault = lock == WireLock::broken ? fault_lock : segment_fault(g_local.segment);
    if (fault == fault_none) return 0;
    if (lock == WireLock::taken) wire_unlock(WireLockUse::operation);
    give_up(fault, false);
    drop_if_faulty();
    return 2;
}

// The status message of a fault that travels as one.
AdapterMessage status_message(uint8_t status_byte) {
    AdapterMessage message{};
    message.type = msg_status;
    message.length = 4;
    message.data[3] = status_byte;
    return message;
}

}  // namespace

int32_t wire_fault_post(const char* name, const SimFault& fault) {
    if (const int32_t bus = fault_bus(name); bus != 0) return bus;
    const bool lasting = fault.kind != sim_fault_status && fault.as_message == 0 &&
                         !(fault.kind == sim_fault_bus_off && fault.for_ms == 0);
    if (lasting) {
        if (const int32_t locked = lock_for_faults(); locked != 0) return locked;
        const int64_t now = wire_os_now_ns();
        const uint64_t id = post_fault(g_local.segment, fault, now);
        if (id != 0) faults_take_in(g_local.segment, g_local.slot, now);
        // Every process, this one included, takes the table in at once.
        if (id != 0) wake_readers(g_local.segment, 0);
        wire_unlock(WireLockUse::operation);
        if (id == 0) return 3;
    }
    // The status messages, after the lasting part: a reader that gets a bus-off finds its
    // writes already answered so.
    uint8_t status_byte = 0;
    int32_t messages = 0;
    if (fault.kind == sim_fault_bus_off) {
        status_byte = status_byte_bus_off;
        messages = 1;
    } else if (fault.kind == sim_fault_status) {
        status_byte = static_cast<uint8_t>(fault.value);
        messages = fault.count != 0 ? static_cast<int32_t>(fault.count) : 1;
    } else if (fault.as_message != 0) {
        status_byte =
            static_cast<uint8_t>(fault.kind == sim_fault_heavy ? status_heavy_errors : status_light_errors);
        messages = fault.count != 0 ? static_cast<int32_t>(fault.count) : 1;
    }
    for (int32_t i = 0; i < messages; ++i) {
        if (!wire_send_foreign(status_message(status_byte))) return 2;
    }
    return 0;
}

int32_t wire_fault_clear(const char* name) {
    if (const int32_t bus = fault_bus(name); bus != 0) return bus;
    if (const int32_t locked = lock_for_faults(); locked != 0) return locked;
    clear_faults(g_local.segment);
    faults_take_in(g_local.segment, g_local.slot, wire_os_now_ns());
    wake_readers(g_local.segment, 0);
    wire_unlock(WireLockUse::operation);
    return 0;
}

int32_t wire_fault_list(const char* name, SimFaultInForce* out, int32_t capacity) {
    if (const int32_t bus = fault_bus(name); bus != 0) return -bus;
    if (const int32_t locked = lock_for_faults(); locked != 0) return -locked;
    const int32_t copied = faults_list(g_local.segment, wire_os_now_ns(), out, capacity);
    wire_unlock(WireLockUse::operation);
    return copied;
}

void wire_exit() {
    remote_exit();  // remote bus hook
    if (wire_os_exit_after_threads()) {
        // The system has ended the receiving thread, perhaps while it held rx_lock, so only the
        // peers slot is given back; the wire lock survives a thread that ended holding it.
        if (g_local.segment != nullptr) release_slot();
        return;
    }
    plat_lock(g_state.lock);
    wire_detach();
    plat_unlock(g_state.lock);
}

}  // namespace sim
