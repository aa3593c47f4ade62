// The process side of the shared bus: which bus this process is on, its attachment, its paced
// transmit queue, and the receiving thread that moves the other processes' frames into the FIFO.
// The system calls behind it are in shared_bus_posix.cpp or shared_bus_win32.cpp.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/sim_state.h"

namespace sim {
namespace {

constexpr int64_t ns_per_s = 1000000000;
// The longest the receiving thread sleeps without being woken. Every frame and every stop wakes
// it, so this is no poll: it only matters when a writer died between putting a frame in the ring
// and waking its readers.
constexpr int64_t sleep_cap_ns = ns_per_s;
constexpr char default_bus[] = "canhub";
constexpr char private_bus[] = "private";
static_assert(sizeof default_bus - 1 <= bus_name_max);

// The bit rates of the bus-timing words the driver uses.
struct Rate {
    uint16_t code;
    int32_t bits_per_s;
};
constexpr Rate rates[] = {
    {0x0014, 1000000}, {0x001C, 500000}, {0x011C, 250000}, {0x031C, 125000}, {0x432F, 100000},
    {0x472F, 50000},   {0x532F, 20000},  {0x672F, 10000},  {0x7F7F, 5000},
};

// Bits a frame occupies on the wire with its stuff-free overhead: 47 for a standard data or remote
// frame (start, 11-bit id, RTR, IDE, r0, DLC, CRC with delimiter, ACK slot and delimiter, end of
// frame, intermission), 67 for an extended one (the 18 further id bits, SRR and r1), plus 8 per
// data byte. A remote frame carries no data, whatever its length field says.
int64_t frame_bits(const AdapterMessage& message) {
    const int64_t overhead = (message.type & msg_extended) != 0 ? 67 : 47;
    int64_t bytes = message.length > 8 ? 8 : message.length;
    if ((message.type & msg_remote) != 0) bytes = 0;
    return overhead + 8 * bytes;
}

struct Local {
    // The selection, under g_state.lock.
    bool name_resolved;           // the environment's bus name was read since the last reset
    bool pacing_resolved;         // likewise its pacing switch
    char name[bus_name_max + 1];  // the selected bus; empty for a private one
    bool paced;
    bool gave_up;  // attaching failed: private until a reset or a new selection
    // The attachment, under g_state.lock. segment, slot and token do not change while the
    // receiving thread runs: they are set before it starts and cleared after it was joined.
    BusSegment* segment;  // nullptr when not attached
    int slot;
    uint64_t token;
    int64_t bit_ns;  // from the latest init; 0 for an unknown word, which leaves writes unpaced
    // The due times of this process's latest sim_tx_queue_depth writes, by write count modulo
    // the depth: the slot the next write would take holds the oldest of them.
    int64_t own_due[sim_tx_queue_depth];
    int64_t own_written;
    int64_t tx_full;
    bool thread_running;
    // The receiving thread's own while it runs (set before it starts): the index in the ring of
    // the next frame it looks at.
    int64_t cursor;
    // Under g_state.rx_lock.
    bool stalled;  // the thread left frames in the ring because the FIFO was full
    int64_t received;
    int64_t lost;
};

constinit Local g_local = {};
// Asks the receiving thread to end; it reads it after each wake-up.
constinit std::atomic<bool> g_stop{false};
// Each message is said once per process; under g_state.lock.
constinit bool g_said_bad_name = false;
constinit bool g_said_no_attach = false;
constinit bool g_exit_arranged = false;

bool valid_bus_name(const char* name) {
    size_t length = 0;
    for (; name[length] != '\0'; ++length) {
        const char c = name[length];
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed || length == bus_name_max) return false;
    }
    return length > 0;
}

void resolve_name() {
    if (g_local.name_resolved) return;
    g_local.name_resolved = true;
    g_local.gave_up = false;
    const char* value = std::getenv("CANHUB_VIRTUAL_BUS");
    if (value == nullptr) {
        std::memcpy(g_local.name, default_bus, sizeof default_bus);
    } else if (std::strcmp(value, private_bus) == 0) {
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
                         value, bus_name_max);
        }
    }
}

void resolve_pacing() {
    if (g_local.pacing_resolved) return;
    g_local.pacing_resolved = true;
    const char* value = std::getenv("CANHUB_VIRTUAL_BUS_UNPACED");
    g_local.paced = !(value != nullptr && std::strcmp(value, "1") == 0);
}

void give_up(const char* why) {
    g_local.gave_up = true;
    if (!g_said_no_attach) {
        g_said_no_attach = true;
        std::fprintf(stderr, "virtual adapter: cannot attach to the bus \"%s\" (%s); this process "
                     "uses a private bus\n", g_local.name, why);
    }
}

uint32_t load_wake(BusPeer& peer) {
    return std::atomic_ref<uint32_t>(peer.wake).load(std::memory_order_acquire);
}

void bump_wake(BusPeer& peer) {
    std::atomic_ref<uint32_t>(peer.wake).fetch_add(1, std::memory_order_acq_rel);
}

// Wakes this process's receiving thread; needs no bus lock.
void wake_self() {
    bump_wake(g_local.segment->peers[g_local.slot]);
    bus_os_signal(g_local.slot, g_local.token);
}

// Under the bus lock: wakes every attached process's receiving thread except the sender's.
void wake_readers(BusSegment* segment, uint64_t sender) {
    for (int i = 0; i < bus_max_peers; ++i) {
        BusPeer& peer = segment->peers[i];
        if (peer.token == 0 || peer.token == sender) continue;
        bump_wake(peer);
        // A thread that is not asleep reads the ring again before it sleeps, so only sleepers
        // need the system call.
        if (peer.waiting != 0) bus_os_signal(i, peer.token);
    }
}

// Under the bus lock: the time a frame of this many bits leaves the wire when it is queued now,
// behind everything already scheduled.
int64_t schedule(BusSegment* segment, int64_t now, int64_t duration_ns) {
    const int64_t start = segment->busy_until_ns > now ? segment->busy_until_ns : now;
    segment->busy_until_ns = start + duration_ns;
    return segment->busy_until_ns;
}

// Under the bus lock. The entry is complete before `written` counts it, so a writer that dies
// half-way leaves only an entry nobody reads.
void append(BusSegment* segment, int64_t due_ns, uint64_t sender, const AdapterMessage& message) {
    BusEntry& entry = segment->ring[segment->written % bus_ring_capacity];
    entry.due_ns = due_ns;
    entry.sender = sender;
    entry.message = message;
    ++segment->written;
}

int64_t due_time(BusSegment* segment, const AdapterMessage& message, int64_t now) {
    if (!g_local.paced || g_local.bit_ns == 0) return now;
    return schedule(segment, now, frame_bits(message) * g_local.bit_ns);
}

// Under the bus lock: gives the peers slots of processes that ended without detaching back.
void reclaim_dead_peers(BusSegment* segment) {
    const uint32_t self = bus_os_pid();
    for (BusPeer& peer : segment->peers) {
        if (peer.token == 0 || peer.pid == self || bus_os_pid_alive(peer.pid)) continue;
        peer.token = 0;
        peer.pid = 0;
        peer.waiting = 0;
        --segment->attached;
    }
}

// Gives this process's peers slot back and, as the last process, removes the bus's name.
void release_slot() {
    BusSegment* segment = g_local.segment;
    bus_os_lock();
    BusPeer& peer = segment->peers[g_local.slot];
    if (peer.token == g_local.token) {
        peer.token = 0;
        peer.pid = 0;
        peer.waiting = 0;
        --segment->attached;
    }
    if (segment->attached == 0 && bus_os_remove_name()) segment->retired = 1;
    bus_os_unlock();
}

// The receiving thread: moves the frames of other processes whose time has come from the ring
// into the FIFO, signals the registered event, and sleeps until the next frame is due or a
// writer, a reader making FIFO room or a detach wakes it.
void receive_loop() {
    BusSegment* const segment = g_local.segment;
    const int slot = g_local.slot;
    const uint64_t token = g_local.token;
    for (;;) {
        plat_lock(g_state.rx_lock);
        bus_os_lock();
        BusPeer& self = segment->peers[slot];
        // Read before anything is looked at, so a wake-up given after this point makes the
        // sleep below return at once.
        const uint32_t seen = load_wake(self);
        self.waiting = 0;
        if (g_stop.load()) {
            bus_os_unlock();
            plat_unlock(g_state.rx_lock);
            return;
        }
        const int64_t now = bus_os_now_ns();
        // Frames the ring overwrote before this reader got to them are lost, oldest first.
        if (segment->written - g_local.cursor > bus_ring_capacity) {
            const int64_t oldest_kept = segment->written - bus_ring_capacity;
            g_local.lost += oldest_kept - g_local.cursor;
            g_local.cursor = oldest_kept;
        }
        int64_t sleep_ns = sleep_cap_ns;
        bool delivered = false;
        while (g_local.cursor < segment->written) {
            const BusEntry& entry = segment->ring[g_local.cursor % bus_ring_capacity];
            if (entry.sender == token) {
                ++g_local.cursor;
                continue;
            }
            if (entry.due_ns > now) {
                if (entry.due_ns - now < sleep_ns) sleep_ns = entry.due_ns - now;
                break;
            }
            // A full FIFO leaves the frame in the ring; adapter_read wakes this thread when it
            // makes room, and until then the ring may overwrite what waits there.
            if (!fifo_push(entry.message)) {
                g_local.stalled = true;
                break;
            }
            ++g_local.cursor;
            ++g_local.received;
            delivered = true;
        }
        self.waiting = 1;
        bus_os_unlock();
        if (delivered && g_state.registered != plat_no_event) plat_event_signal(g_state.registered);
        plat_unlock(g_state.rx_lock);
        bus_os_sleep(slot, seen, sleep_ns);
    }
}

}  // namespace

void bus_reset() {
    bus_detach();
    g_local.name_resolved = false;
    g_local.pacing_resolved = false;
    g_local.gave_up = false;
    g_local.bit_ns = 0;
    g_local.tx_full = 0;
    plat_lock(g_state.rx_lock);
    g_local.received = 0;
    g_local.lost = 0;
    plat_unlock(g_state.rx_lock);
}

void bus_attach_if_selected() {
    resolve_name();
    resolve_pacing();
    if (g_local.segment != nullptr || g_local.name[0] == '\0' || g_local.gave_up) return;

    const char* why = "no reason given";
    BusSegment* segment = bus_os_map(g_local.name, &why);
    if (segment == nullptr) {
        give_up(why);
        return;
    }
    // The bus lock is held from here until the slot is taken.
    reclaim_dead_peers(segment);
    int slot = -1;
    for (int i = 0; i < bus_max_peers; ++i) {
        if (segment->peers[i].token == 0) {
            slot = i;
            break;
        }
    }
    const uint64_t token = segment->next_token + 1;
    if (slot < 0 || !bus_os_open_wait(slot, token)) {
        bus_os_unlock();
        bus_os_unmap();
        give_up(slot < 0 ? "every peers slot of the bus is taken" : "no wake-up object");
        return;
    }
    segment->next_token = token;
    BusPeer& peer = segment->peers[slot];
    peer.token = token;
    peer.pid = bus_os_pid();
    peer.waiting = 0;
    ++segment->attached;
    // A process hears the bus from the moment it joins: what was written before is not its.
    g_local.cursor = segment->written;
    bus_os_unlock();

    g_local.segment = segment;
    g_local.slot = slot;
    g_local.token = token;
    g_local.own_written = 0;
    for (int64_t& due : g_local.own_due) due = 0;
    plat_lock(g_state.rx_lock);
    g_local.stalled = false;
    plat_unlock(g_state.rx_lock);
    g_stop.store(false);
    if (!bus_os_thread_start(receive_loop)) {
        release_slot();
        bus_os_close_wait();
        bus_os_unmap();
        g_local.segment = nullptr;
        give_up("no receiving thread");
        return;
    }
    g_local.thread_running = true;
    if (!g_exit_arranged) {
        g_exit_arranged = true;
        bus_os_at_exit();
    }
}

void bus_detach() {
    if (g_local.segment == nullptr) return;
    if (g_local.thread_running) {
        g_stop.store(true);
        wake_self();
        // The thread takes rx_lock and the bus lock but never g_state.lock, so it can finish
        // while this caller holds g_state.lock.
        bus_os_thread_join();
        g_local.thread_running = false;
    }
    release_slot();
    bus_os_close_wait();
    bus_os_unmap();
    g_local.segment = nullptr;
    plat_lock(g_state.rx_lock);
    g_local.stalled = false;
    plat_unlock(g_state.rx_lock);
}

bool bus_attached() { return g_local.segment != nullptr; }

void bus_set_timing(uint16_t bus_timing) {
    g_local.bit_ns = 0;
    for (const Rate& rate : rates) {
        if (rate.code == bus_timing) g_local.bit_ns = ns_per_s / rate.bits_per_s;
    }
}

AdapterStatus bus_transmit(const AdapterMessage& message) {
    BusSegment* segment = g_local.segment;
    const int64_t now = bus_os_now_ns();
    int64_t& oldest_due = g_local.own_due[g_local.own_written % sim_tx_queue_depth];
    // sim_tx_queue_depth frames of this process are still waiting for the wire.
    if (g_local.paced && g_local.bit_ns != 0 && oldest_due > now) {
        ++g_local.tx_full;
        return sim_status_tx_full;
    }
    bus_os_lock();
    const int64_t due = due_time(segment, message, now);
    append(segment, due, g_local.token, message);
    wake_readers(segment, g_local.token);
    bus_os_unlock();
    oldest_due = due;
    ++g_local.own_written;
    return status_ok;
}

bool bus_send_foreign(const AdapterMessage& message) {
    BusSegment* segment = g_local.segment;
    if (segment == nullptr) return false;
    bus_os_lock();
    const int64_t due = due_time(segment, message, bus_os_now_ns());
    append(segment, due, 0, message);
    wake_readers(segment, 0);
    bus_os_unlock();
    return true;
}

int32_t bus_select(const char* name) {
    if (name != nullptr && std::strcmp(name, private_bus) != 0 && !valid_bus_name(name)) return 1;
    bus_detach();
    g_local.gave_up = false;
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

bool bus_selected_name(char* out, int32_t size) {
    resolve_name();
    const char* name = g_local.name[0] != '\0' ? g_local.name : private_bus;
    const size_t length = std::strlen(name);
    if (size < 0 || static_cast<size_t>(size) <= length) return false;
    std::memcpy(out, name, length + 1);
    return true;
}

void bus_set_paced(bool on) {
    g_local.pacing_resolved = true;
    g_local.paced = on;
}

void bus_fifo_room() {
    if (!g_local.stalled) return;
    g_local.stalled = false;
    wake_self();
}

void bus_counters(SimCounters* out) {
    out->bus_tx_full = g_local.tx_full;
    out->bus_attached = g_local.segment != nullptr ? 1 : 0;
    out->bus_threads = g_local.thread_running ? 1 : 0;
    plat_lock(g_state.rx_lock);
    out->bus_received = g_local.received;
    out->bus_lost = g_local.lost;
    plat_unlock(g_state.rx_lock);
}

void bus_exit() {
    if (bus_os_exit_after_threads()) {
        // The system has ended the receiving thread, perhaps while it held rx_lock, so only the
        // peers slot is given back; the bus lock survives a thread that ended holding it.
        if (g_local.segment != nullptr) release_slot();
        return;
    }
    plat_lock(g_state.lock);
    bus_detach();
    plat_unlock(g_state.lock);
}

}  // namespace sim
