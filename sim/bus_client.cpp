// This process's side of the shared virtual bus: the client of the bus's server. Which bus this
// process is on, its connection (started with the server itself when none runs), its paced
// transmit queue, the one write path, and the receiving thread that moves the bus's frames into
// the FIFO, keeps the fault table and the counts of loss, and connects to a new server when the
// old one ended under it.
//
// Loss is counted from the writers' own numbers: every frame carries its writer's id and number,
// and the server says where each writer stands (bus_writer_at) when this process joins, when a
// writer joins, when frames were dropped for this process, and when a writer comes back after a
// server that ended. A number that moves past frames this process never got counts them lost,
// by their cause; a number it had already is no new frame.
//
// Locks: g_state.lock (the operations, the control API) comes first, then conn_lock (the
// connection's sends and its replacement), then g_state.rx_lock (the FIFO, the backlog, the
// counts of loss, a request's reply). The receiving thread never takes g_state.lock, so a detach
// can join it while holding it.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapter/bit_rates.h"
#include "sim/bus_link.h"
#include "sim/bus_protocol.h"
#include "sim/remote_bus.h"
#include "sim/sim_state.h"
#include "sim/wire.h"

namespace sim {
namespace {

constexpr int64_t ns_per_ms = 1000000;
constexpr int64_t ns_per_s = 1000000000;
constexpr char default_bus[] = "canhub";
constexpr char private_bus[] = "private";
static_assert(sizeof default_bus - 1 <= bus_name_max);
// After a failed attach, writes and reads try again at most this often.
constexpr int64_t retry_interval_ns = ns_per_s;
// How long an attach waits for a server it started to answer; a server starts in milliseconds,
// under a sanitizer in a few hundred.
constexpr int64_t connect_bound_ns = 5 * ns_per_s;
// How often a client starts a server again while none answers (one that was just ending).
constexpr int64_t respawn_interval_ns = 500 * ns_per_ms;
constexpr uint32_t receive_slice_ms = 1000;
// How long a fault call waits for the server's reply.
constexpr uint32_t reply_bound_ms = 3000;
// How long a process that exits waits to say how far it wrote: the marks of its frames, and a
// new server when its own ended under it (started by a reader of the bus).
constexpr uint32_t farewell_bound_ms = 2000;
// The writers whose numbers this process keeps: the server's clients, and more that left.
constexpr int heard_capacity = bus_clients_max * 2;

struct Heard {
    bool used;
    uint64_t writer;
    uint64_t seq;  // the latest number had of it
    int64_t touched;
};

struct Request {
    uint32_t id;  // 0: none waiting
    bool done;
    int32_t result;
    SimFaultInForce* rows;
    int32_t capacity;
    int32_t count;
};

struct Local {
    // The selection, under g_state.lock.
    bool name_resolved;
    bool pacing_resolved;
    char name[bus_name_max + 1];  // the selected bus; empty for a private one
    bool bad_name;                // the environment names something that is no bus name
    char bad_value[64];
    bool paced;
    int64_t bit_ns;  // from the latest init; 0 for an unknown word, which leaves writes unpaced
    // An unusable selected bus: the status its operations answer (0: none) and when attaching
    // last failed.
    AdapterStatus failed;
    int64_t failed_at_ns;
    bool said_failure;
    // The attachment, under g_state.lock; writer is constant while the thread runs.
    bool attached;
    bool thread_running;
    LinkThread thread;
    uint64_t writer;
    int64_t tx_full;
    // The connection: replaced by the receiving thread under conn_lock, sent on under it, and
    // read by the receiving thread alone (or the attach before the thread runs).
    PlatLock conn_lock;
    BusConn conn;
    bool connected;
    uint64_t written;  // this writer's latest number sent to the server
    // The highest number that may have reached the server: written, or one more while a write is
    // sent (or after one failed). Set under conn_lock; the receiving thread checks the server's
    // marks against it, since a mark may come before the send that carried its frame returns.
    std::atomic<uint64_t> claimed;
    uint32_t next_request;
    // The newest fault table taken in, and the newest acknowledged to the server; the receiving
    // thread's own.
    uint32_t table_seen;
    uint32_t table_told;
    // This process was the only one on the bus when it joined its server, and it was when it
    // joined the server that last ended under it. The receiving thread's own.
    bool joined_alone;
    bool joined_alone_before;
    // The receiving thread's own.
    Heard heard[heard_capacity];
    // Under g_state.rx_lock.
    std::atomic<uint64_t> acked;  // the latest own number that left the wire
    AdapterMessage backlog[wire_backlog_capacity];
    int64_t backlog_head;
    int64_t backlog_count;
    int64_t received;
    int64_t lost_behind;
    int64_t lost_fault;
    int64_t lost_server;
    Request request;
    PlatEvent replied;  // signalled when the request is done; made at attach
};

constinit Local g_local = {};
// Asks the receiving thread to end.
constinit std::atomic<bool> g_stop{false};
constinit bool g_exit_arranged = false;

void resolve_name() {
    if (g_local.name_resolved) return;
    g_local.name_resolved = true;
    g_local.bad_name = false;
    const char* value = std::getenv("CANHUB_VIRTUAL_BUS");
    if (value == nullptr) {
        std::memcpy(g_local.name, default_bus, sizeof default_bus);
    } else if (std::strcmp(value, private_bus) == 0 || remote_select(value)) {  // remote bus hook
        g_local.name[0] = '\0';
    } else if (bus_name_valid(value)) {
        std::memcpy(g_local.name, value, std::strlen(value) + 1);
    } else {
        // No silent private bus: the operations fail, so nobody sends to a bus nobody hears.
        g_local.name[0] = '\0';
        g_local.bad_name = true;
        std::snprintf(g_local.bad_value, sizeof g_local.bad_value, "%s", value);
    }
}

void resolve_pacing() {
    if (g_local.pacing_resolved) return;
    g_local.pacing_resolved = true;
    const char* value = std::getenv("CANHUB_VIRTUAL_BUS_UNPACED");
    g_local.paced = !(value != nullptr && std::strcmp(value, "1") == 0);
}

void clear_failure() {
    g_local.failed = status_ok;
    g_local.failed_at_ns = 0;
    g_local.said_failure = false;
}

void fail_attach(AdapterStatus status, const char* why) {
    g_local.failed = status;
    g_local.failed_at_ns = link_now_ns();
    if (g_local.said_failure) return;
    g_local.said_failure = true;
    if (g_local.bad_name) {
        std::fprintf(stderr,
                     "virtual adapter: CANHUB_VIRTUAL_BUS=\"%.60s\" is not a bus name (letters, digits, '-' "
                     "and '_', at most %d); its operations fail with status 0x%04X\n",
                     g_local.bad_value, bus_name_max, static_cast<unsigned>(status));
        return;
    }
    std::fprintf(stderr,
                 "virtual adapter: not attaching to the bus \"%s\": %s; its operations fail with status "
                 "0x%04X until that changes\n",
                 g_local.name, why, static_cast<unsigned>(status));
}

int64_t saturating_add(int64_t a, int64_t b) {
    return a > INT64_MAX - b ? INT64_MAX : a + b;
}

// ---- What the server sends. The receiving thread's (or the attach's before it starts).

Heard* find_heard(uint64_t writer) {
    for (Heard& heard : g_local.heard) {
        if (heard.used && heard.writer == writer) return &heard;
    }
    return nullptr;
}

Heard* add_heard(uint64_t writer, uint64_t seq, int64_t now) {
    Heard* slot = nullptr;
    for (Heard& heard : g_local.heard) {
        if (!heard.used) {
            slot = &heard;
            break;
        }
        if (slot == nullptr || heard.touched < slot->touched) slot = &heard;
    }
    *slot = Heard{true, writer, seq, now};
    return slot;
}

void count_lost(uint32_t cause, int64_t frames) {
    if (frames <= 0) return;
    plat_lock(g_state.rx_lock);
    int64_t& counter = cause == bus_cause_server ? g_local.lost_server : g_local.lost_behind;
    counter = saturating_add(counter, frames);
    // A reader waiting on its event learns of the loss at once.
    if (g_state.registered != plat_no_event) plat_event_signal(g_state.registered);
    plat_unlock(g_state.rx_lock);
}

void deliver(const AdapterMessage& frame) {
    plat_lock(g_state.rx_lock);
    if (g_local.backlog_count == 0 && fifo_push(frame)) {
        ++g_local.received;
    } else {
        if (g_local.backlog_count == wire_backlog_capacity) {
            // The reader fell too far behind: the oldest frame waiting goes.
            g_local.backlog_head = (g_local.backlog_head + 1) % wire_backlog_capacity;
            --g_local.backlog_count;
            g_local.lost_behind = saturating_add(g_local.lost_behind, 1);
        }
        g_local.backlog[(g_local.backlog_head + g_local.backlog_count) % wire_backlog_capacity] = frame;
        ++g_local.backlog_count;
    }
    if (g_state.registered != plat_no_event) plat_event_signal(g_state.registered);
    plat_unlock(g_state.rx_lock);
}

void on_frame(const BusMessage& message, int64_t now) {
    Heard* heard = find_heard(message.writer);
    if (heard == nullptr) {
        heard = add_heard(message.writer, message.seq, now);
    } else {
        if (message.seq <= heard->seq) return;  // had already: no new frame
        // Numbers skipped without a word from the server: lost all the same, and said so.
        count_lost(bus_cause_behind, static_cast<int64_t>(message.seq - heard->seq - 1));
        heard->seq = message.seq;
        heard->touched = now;
    }
    if (faults_drop_frame()) {
        plat_lock(g_state.rx_lock);
        g_local.lost_fault = saturating_add(g_local.lost_fault, 1);
        // As for any loss, a reader waiting on its event learns of it at once.
        if (g_state.registered != plat_no_event) plat_event_signal(g_state.registered);
        plat_unlock(g_state.rx_lock);
        return;
    }
    deliver(message.frame);
}

void on_writer_at(const BusMessage& message, int64_t now) {
    Heard* heard = find_heard(message.writer);
    if (heard == nullptr) {
        if (message.cause == bus_cause_left) return;
        // A writer never heard of, back after a server that ended under this process or on the
        // bus as this process comes back: if this process was alone when it joined that server,
        // the writer came to it later and the notice of its coming went with the server. Each
        // frame it numbered was this process's, and none reached it. (Not the node of the new
        // server: it numbers afresh.)
        if (g_local.joined_alone_before && message.writer != bus_node_writer) {
            count_lost(bus_cause_server, static_cast<int64_t>(message.seq));
        }
        add_heard(message.writer, message.seq, now);
        return;
    }
    if (message.seq > heard->seq) {
        // A writer known here that moved on while this process was not told its frames: lost
        // with a server that ended, unless the server says they were dropped for being behind.
        const uint32_t cause = message.cause == bus_cause_behind || message.cause == bus_cause_left
                                   ? bus_cause_behind
                                   : bus_cause_server;
        count_lost(cause, static_cast<int64_t>(message.seq - heard->seq));
        heard->seq = message.seq;
    } else if (message.seq < heard->seq && message.cause == bus_cause_joined) {
        heard->seq = message.seq;  // numbered afresh (the node of a new server)
    }
    heard->touched = now;
    if (message.cause == bus_cause_left) *heard = Heard{};
}

void on_reply(const BusMessage& message) {
    plat_lock(g_state.rx_lock);
    Request& request = g_local.request;
    if (request.id != 0 && message.request == request.id && !request.done) {
        if (message.type == bus_fault_row) {
            if (request.rows != nullptr && request.count < request.capacity)
                request.rows[request.count++] = message.row;
        } else {
            request.result = message.result;
            request.done = true;
            if (g_local.replied != plat_no_event) plat_event_signal(g_local.replied);
        }
    }
    plat_unlock(g_state.rx_lock);
}

// Handles the messages of one packet; false when the server said bye, or broke the protocol,
// which *breach then says how.
bool handle_packet(const uint8_t* packet, size_t size, int64_t now, int64_t* fault_end, char* breach,
                   size_t breach_size) {
    size_t at = 0;
    while (at < size) {
        BusMessage message;
        size_t used = 0;
        const char* why = "";
        if (bus_parse(packet + at, size - at, &message, &used, &why) != BusParse::complete) {
            std::snprintf(breach, breach_size, "a malformed message: %s", why);
            return false;
        }
        at += used;
        switch (message.type) {
            case bus_frame: on_frame(message, now); break;
            case bus_writer_at: on_writer_at(message, now); break;
            case bus_sent: {
                // Frames said to have left that this process never wrote: taken as truth, the
                // transmit queue would count itself full for good or empty when it is not.
                const uint64_t claimed = g_local.claimed.load();
                if (message.seq > claimed) {
                    std::snprintf(breach, breach_size, "it said frames up to %llu had left, of %llu written",
                                  static_cast<unsigned long long>(message.seq),
                                  static_cast<unsigned long long>(claimed));
                    return false;
                }
                uint64_t acked = g_local.acked.load();
                while (message.seq > acked && !g_local.acked.compare_exchange_weak(acked, message.seq)) {
                }
                break;
            }
            case bus_fault_table:
                *fault_end = faults_take_in(message, now);
                g_local.table_seen = message.uses;
                break;
            case bus_reply:
            case bus_fault_row: on_reply(message); break;
            default: return false;  // a bye, a second welcome, or what only clients send
        }
    }
    return true;
}

// How long a process that leaves waits for its frames to leave the wire: the bound, and on a
// paced bus the time its frames still queued take at the bus's rate, each counted as the longest
// frame (at 5 kbit/s a full queue takes about 1.7 s, more than the bound alone: a writer that
// stopped waiting before then and whose server ended under the rest left them untold).
int64_t drain_bound_ns(uint32_t bound_ms, uint64_t written) {
    const uint64_t acked = g_local.acked.load();
    const uint64_t queued = written > acked ? written - acked : 0;
    const int64_t frame_ns = g_local.paced ? g_local.bit_ns * frame_bits(true, 8) : 0;
    const uint64_t depth = static_cast<uint64_t>(sim_tx_queue_depth);
    const uint64_t frames = queued < depth ? queued : depth;
    return int64_t{bound_ms} * ns_per_ms + static_cast<int64_t>(frames) * frame_ns;
}

// ---- Connecting.

// Sends one message on the connection; 0, -1 broken, -2 not taken in time. Under conn_lock.
int send_message(BusConn* conn, const BusMessage& message, uint32_t bound_ms) {
    uint8_t bytes[bus_message_max];
    const size_t size = bus_encode(message, bytes, sizeof bytes);
    if (size == 0) return -1;
    return link_send(conn, bytes, size, bound_ms);
}

// This process's hello to the bus's server: who writes, how far it wrote, and why it says it.
BusMessage hello_of(uint64_t written, uint32_t flags) {
    BusMessage hello{};
    hello.type = bus_hello;
    hello.version = bus_protocol_version;
    hello.pid = link_pid();
    hello.writer = g_local.writer;
    hello.seq = written;
    hello.flags = flags;
    std::memcpy(hello.name, g_local.name, sizeof hello.name);
    return hello;
}

// Connects to the bus's server, starting one when none answers, and says hello: status_ok with
// *conn open and the welcome's packet handled; else the status the operations answer.
AdapterStatus open_connection(bool rejoin, uint64_t written, BusConn* conn, char* why, size_t why_size) {
    const int64_t start = link_now_ns();
    int64_t spawned_at = 0;
    // A server that closes a connection before its welcome is ending, or has no room for now:
    // another attempt, within the bound, meets the next one.
    for (;;) {
        for (;;) {
            const LinkResult result = link_connect(g_local.name, conn, why, why_size);
            if (result == LinkResult::ok) break;
            if (result == LinkResult::refused || result == LinkResult::failed) return sim_status_bus_refused;
            const int64_t now = link_now_ns();
            if (now - start > connect_bound_ns) {
                std::snprintf(why, why_size, "its server did not answer within %lld s",
                              static_cast<long long>(connect_bound_ns / ns_per_s));
                return sim_status_bus_busy;
            }
            if (spawned_at == 0 || now - spawned_at > respawn_interval_ns) {
                if (!link_spawn_server(g_local.name, why, why_size)) return sim_status_bus_refused;
                spawned_at = now;
            }
            if (g_stop.load()) return sim_status_bus_busy;
            plat_sleep_ms(5);
        }
        const BusMessage hello = hello_of(written, rejoin ? bus_hello_rejoin : 0);
        uint8_t packet[bus_packet_max];
        int got = send_message(conn, hello, wire_send_bound_ms) == 0 ? -2 : -1;
        while (got == -2) {
            got = link_receive(conn, packet, sizeof packet, 100);
            if (got == -2 && (link_now_ns() - start >= connect_bound_ns || g_stop.load())) break;
        }
        BusMessage first;
        size_t used = 0;
        const char* reason = "";
        const bool parsed = got > 0 && bus_parse(packet, static_cast<size_t>(got), &first, &used, &reason) ==
                                           BusParse::complete;
        if (parsed && first.type == bus_welcome && first.version == bus_protocol_version) {
            // The welcome counts this process among the processes on the bus.
            g_local.joined_alone = first.clients <= 1;
            int64_t fault_end = INT64_MAX;
            char breach[160] = "";
            if (!handle_packet(packet + used, static_cast<size_t>(got) - used, link_now_ns(), &fault_end,
                               breach, sizeof breach)) {
                link_close(conn);
                std::snprintf(why, why_size, "its server broke the protocol%s%s%s",
                              breach[0] != '\0' ? " (" : "", breach, breach[0] != '\0' ? ")" : "");
                return sim_status_bus_busy;
            }
            return status_ok;
        }
        link_close(conn);
        if (parsed && first.type == bus_bye && first.cause == bus_bye_refused) {
            std::snprintf(why, why_size, "its server refused this process");
            return sim_status_bus_refused;
        }
        if (link_now_ns() - start > connect_bound_ns || g_stop.load()) {
            std::snprintf(why, why_size, "its server did not welcome this process");
            return sim_status_bus_busy;
        }
        plat_sleep_ms(20);
    }
}

// Tells the server what this process applied of its faults. conn_lock not held.
void tell_uses(bool table) {
    uint64_t ids[sim_fault_capacity + 1];
    uint32_t uses[sim_fault_capacity + 1];
    int count = faults_untold_uses(ids, uses, sim_fault_capacity);
    // The receiving thread acknowledges a new table the same way: a use of fault 0.
    if (table && g_local.table_seen != g_local.table_told) {
        ids[count] = 0;
        uses[count] = g_local.table_seen;
        g_local.table_told = g_local.table_seen;
        ++count;
    }
    if (count == 0) return;
    plat_lock(g_local.conn_lock);
    for (int i = 0; i < count && g_local.connected; ++i) {
        BusMessage message{};
        message.type = bus_fault_use;
        message.id = ids[i];
        message.uses = uses[i];
        send_message(&g_local.conn, message, 100);
    }
    plat_unlock(g_local.conn_lock);
}

// The server ended under this process, or broke the protocol (breach non-empty says how) and is
// cut off: what it held is lost, said once; then a new one is started and joined. The receiving
// thread's; false once asked to stop.
bool replace_server(const char* breach) {
    plat_lock(g_local.conn_lock);
    g_local.connected = false;
    link_close(&g_local.conn);
    const uint64_t written = g_local.written;
    const uint64_t acked = g_local.acked.load();
    const uint64_t in_flight = acked < written ? written - acked : 0;
    // What was in flight is gone with the server: the transmit queue is empty again.
    g_local.acked.store(written);
    plat_unlock(g_local.conn_lock);
    if (breach[0] != '\0') {
        std::fprintf(stderr,
                     "virtual adapter: the server of the bus \"%s\" broke the protocol (%s) and is cut off; "
                     "%llu of this process's frames were in flight, and what the bus held for it is counted "
                     "lost; connecting again\n",
                     g_local.name, breach, static_cast<unsigned long long>(in_flight));
    } else {
        std::fprintf(stderr,
                     "virtual adapter: the server of the bus \"%s\" ended under this process; %llu of its "
                     "frames were in flight, and what the bus held for it is counted lost; joining a new "
                     "server\n",
                     g_local.name, static_cast<unsigned long long>(in_flight));
    }
    faults_forget();
    g_local.table_seen = 0;
    g_local.table_told = 0;
    g_local.joined_alone_before = g_local.joined_alone;
    // The node of the new server numbers its frames afresh.
    if (Heard* node = find_heard(bus_node_writer); node != nullptr) *node = Heard{};
    while (!g_stop.load()) {
        BusConn fresh{};
        char why[300] = "";
        if (open_connection(true, written, &fresh, why, sizeof why) == status_ok) {
            plat_lock(g_local.conn_lock);
            g_local.conn = fresh;
            g_local.connected = true;
            plat_unlock(g_local.conn_lock);
            return true;
        }
        plat_sleep_ms(100);
    }
    return false;
}

void receive_thread(void*) {
    uint8_t packet[bus_packet_max];
    int64_t fault_end = INT64_MAX;
    while (!g_stop.load()) {
        const int64_t now = link_now_ns();
        uint32_t slice = receive_slice_ms;
        if (fault_end != INT64_MAX) {
            const int64_t until = (fault_end - now) / ns_per_ms + 1;
            if (until < slice) slice = until > 0 ? static_cast<uint32_t>(until) : 1;
        }
        const int got = link_receive(&g_local.conn, packet, sizeof packet, slice);
        if (g_stop.load()) return;
        char breach[160] = "";
        if (got == -2) {
            // A fault's end is noted when it comes, not at the next operation.
            SimFaultCounters ignored{};
            faults_counters(&ignored);
            fault_end = INT64_MAX;
            continue;
        }
        if (got > 0 && handle_packet(packet, static_cast<size_t>(got), link_now_ns(), &fault_end, breach,
                                     sizeof breach)) {
            tell_uses(true);
            continue;
        }
        if (!replace_server(breach)) return;
    }
}

// Sends a request and waits for its reply: the reply's result, or -1 when none came in time.
// Under g_state.lock, so one request at a time.
int32_t request(BusMessage& message, SimFaultInForce* rows, int32_t capacity, int32_t* count) {
    plat_lock(g_state.rx_lock);
    uint32_t id = ++g_local.next_request;
    if (id == 0) id = ++g_local.next_request;
    g_local.request = Request{id, false, 0, rows, capacity, 0};
    plat_unlock(g_state.rx_lock);
    message.request = id;
    plat_lock(g_local.conn_lock);
    const int sent = g_local.connected ? send_message(&g_local.conn, message, wire_send_bound_ms) : -1;
    plat_unlock(g_local.conn_lock);
    int32_t result = -1;
    const int64_t end = link_now_ns() + int64_t{reply_bound_ms} * ns_per_ms;
    while (sent == 0) {
        plat_lock(g_state.rx_lock);
        const bool done = g_local.request.done;
        if (done) {
            result = g_local.request.result;
            if (count != nullptr) *count = g_local.request.count;
        }
        plat_unlock(g_state.rx_lock);
        const int64_t left = (end - link_now_ns()) / ns_per_ms;
        if (done || left <= 0) break;
        plat_event_wait(g_local.replied, static_cast<uint32_t>(left));
    }
    plat_lock(g_state.rx_lock);
    g_local.request = Request{};
    plat_unlock(g_state.rx_lock);
    return result;
}

// The selected shared bus, attached if it can be: status_ok, or what its operations fail with.
AdapterStatus usable_bus() {
    if (g_local.attached) return status_ok;
    if (g_local.failed != status_ok && g_local.failed_at_ns != 0 &&
        link_now_ns() - g_local.failed_at_ns < retry_interval_ns) {
        return g_local.failed;
    }
    return wire_attach_if_selected();
}

// Sends a write; the status the operation answers.
AdapterStatus put_on_bus(const AdapterMessage& frame, bool foreign) {
    BusMessage message{};
    message.type = bus_write;
    message.frame = frame;
    message.flags = foreign ? bus_write_foreign : 0;
    if (g_local.paced && g_local.bit_ns != 0) {
        message.flags |= bus_write_paced;
        message.bit_ns = g_local.bit_ns;
    }
    plat_lock(g_local.conn_lock);
    AdapterStatus status = sim_status_bus_busy;
    if (g_local.connected) {
        message.seq = foreign ? g_local.written : g_local.written + 1;
        // A failed send leaves its number claimed: the next write is sent under it.
        g_local.claimed.store(message.seq);
        // Not taken in time: the server is stopped or stuck. Broken: it ended, and the
        // receiving thread is joining a new one. Either way this frame was not accepted.
        if (send_message(&g_local.conn, message, wire_send_bound_ms) == 0) {
            if (!foreign) g_local.written = message.seq;
            status = status_ok;
        }
    }
    plat_unlock(g_local.conn_lock);
    return status;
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
    g_local.lost_behind = 0;
    g_local.lost_fault = 0;
    g_local.lost_server = 0;
    plat_unlock(g_state.rx_lock);
}

AdapterStatus wire_attach_if_selected() {
    resolve_name();
    resolve_pacing();
    if (remote_selected()) return remote_attach();  // remote bus hook
    if (g_local.bad_name) {
        fail_attach(sim_status_bus_refused, "");
        return g_local.failed;
    }
    if (g_local.name[0] == '\0' || g_local.attached) return status_ok;
    g_stop.store(false);
    g_local.writer = link_fresh_writer_id();
    g_local.written = 0;
    g_local.claimed.store(0);
    g_local.acked.store(0);
    g_local.table_seen = 0;
    g_local.table_told = 0;
    g_local.joined_alone = false;
    g_local.joined_alone_before = false;
    for (Heard& heard : g_local.heard) heard = Heard{};
    g_local.replied = plat_event_create();
    BusConn conn{};
    char why[300] = "";
    const AdapterStatus status = g_local.replied == plat_no_event
                                     ? sim_status_bus_refused
                                     : open_connection(false, 0, &conn, why, sizeof why);
    if (status != status_ok) {
        if (g_local.replied != plat_no_event) plat_event_destroy(g_local.replied);
        g_local.replied = plat_no_event;
        fail_attach(status, why[0] != '\0' ? why : "no event for replies");
        return g_local.failed;
    }
    plat_lock(g_local.conn_lock);
    g_local.conn = conn;
    g_local.connected = true;
    plat_unlock(g_local.conn_lock);
    if (!link_thread_start(&g_local.thread, receive_thread, nullptr)) {
        plat_lock(g_local.conn_lock);
        g_local.connected = false;
        link_close(&g_local.conn);
        plat_unlock(g_local.conn_lock);
        plat_event_destroy(g_local.replied);
        g_local.replied = plat_no_event;
        fail_attach(sim_status_bus_refused, "no receiving thread could be started");
        return g_local.failed;
    }
    g_local.thread_running = true;
    g_local.attached = true;
    clear_failure();
    if (!g_exit_arranged) {
        g_exit_arranged = true;
        link_at_exit(wire_exit);
    }
    return status_ok;
}

void wire_detach() {
    if (!g_local.attached) return;
    // Its writes are on the bus before this process leaves it: the server reads each connection
    // in a thread of its own, so writes still unread when a process goes could come after those
    // of a process that started after it (130 one-frame senders one after another, now and then
    // under load). The receiving thread takes the server's marks meanwhile; bounded, since the
    // server may be stopped.
    // A server that ends meanwhile is replaced by the receiving thread, whose hello to the new
    // one carries this writer's number: the wait goes on until then, so that every reader hears
    // how far this process wrote (else the frames lost with the old server went untold).
    plat_lock(g_local.conn_lock);
    const int64_t end = link_now_ns() + drain_bound_ns(wire_send_bound_ms, g_local.written);
    plat_unlock(g_local.conn_lock);
    while (link_now_ns() < end && g_local.thread_running) {
        plat_lock(g_local.conn_lock);
        const bool connected = g_local.connected;
        const uint64_t written = g_local.written;
        plat_unlock(g_local.conn_lock);
        if (written == 0 || (connected && g_local.acked.load() >= written)) break;
        plat_sleep_ms(1);
    }
    g_stop.store(true);
    plat_lock(g_local.conn_lock);
    if (g_local.connected) {
        // The server hears that this process leaves, rather than finding a broken connection.
        BusMessage bye{};
        bye.type = bus_bye;
        bye.cause = bus_bye_done;
        send_message(&g_local.conn, bye, 100);
    }
    link_cancel(&g_local.conn);
    plat_unlock(g_local.conn_lock);
    if (g_local.thread_running) {
        link_thread_join(&g_local.thread);
        g_local.thread_running = false;
    }
    plat_lock(g_local.conn_lock);
    g_local.connected = false;
    link_close(&g_local.conn);
    plat_unlock(g_local.conn_lock);
    faults_forget();
    plat_event_destroy(g_local.replied);
    g_local.replied = plat_no_event;
    g_local.attached = false;
    // Frames waiting in the backlog stay readable, as those in the FIFO do.
}

void wire_close() {
    remote_close();  // remote bus hook
    wire_detach();
    clear_failure();
}

AdapterStatus wire_read_status() {
    resolve_name();
    if (remote_selected()) return remote_read_status();  // remote bus hook
    if (g_local.attached || (g_local.failed == status_ok && !g_local.bad_name)) return status_rx_empty;
    const AdapterStatus status = usable_bus();
    // A server that does not answer in time only keeps this process off the bus for now: its
    // reads find nothing and go on. Only a refused bus is a failure for a receive call.
    return status == status_ok || status == sim_status_bus_busy ? status_rx_empty : status;
}

void wire_set_timing(uint16_t bus_timing) {
    const BitRate* rate = bit_rate_of_code(bus_timing);
    g_local.bit_ns = rate != nullptr && rate->bits_per_s > 0 ? ns_per_s / rate->bits_per_s : 0;
}

AdapterStatus wire_transmit(const AdapterMessage& message) {
    resolve_name();
    if (remote_selected()) return remote_transmit(message);  // remote bus hook
    resolve_pacing();
    if (g_local.name[0] == '\0' && !g_local.bad_name) return status_ok;
    const AdapterStatus usable = usable_bus();
    if (usable != status_ok) return usable;
    // sim_tx_queue_depth frames of this process are still waiting for the wire.
    const uint64_t acked = g_local.acked.load();
    if (g_local.paced && g_local.bit_ns != 0 && acked < g_local.written &&
        g_local.written - acked >= sim_tx_queue_depth) {
        ++g_local.tx_full;
        return sim_status_tx_full;
    }
    bool lose = false;
    const AdapterStatus answer = faults_on_write(&lose);
    const AdapterStatus status = answer != status_ok || lose ? answer : put_on_bus(message, false);
    tell_uses(false);
    return status;
}

bool wire_send_foreign(const AdapterMessage& message) {
    if (!g_local.attached) return false;
    return put_on_bus(message, true) == status_ok;
}

int32_t wire_select(const char* name) {
    if (name != nullptr && std::strcmp(name, private_bus) != 0 && !bus_name_valid(name)) return 1;
    remote_forget();  // remote bus hook
    wire_detach();
    clear_failure();
    if (name == nullptr) {
        g_local.name_resolved = false;
        resolve_name();
    } else {
        g_local.name_resolved = true;
        g_local.bad_name = false;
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
    if (g_local.bad_name) return false;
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
    while (g_local.backlog_count > 0 && fifo_room() > 0) {
        fifo_push(g_local.backlog[g_local.backlog_head]);
        g_local.backlog_head = (g_local.backlog_head + 1) % wire_backlog_capacity;
        --g_local.backlog_count;
        ++g_local.received;
    }
}

void wire_counters(SimCounters* out) {
    if (remote_selected()) return remote_counters(out);  // remote bus hook
    out->bus_tx_full = g_local.tx_full;
    out->bus_attached = g_local.attached ? 1 : 0;
    out->bus_threads = g_local.thread_running ? 1 : 0;
    plat_lock(g_state.rx_lock);
    out->bus_received = g_local.received;
    out->bus_dropped_by_fault = g_local.lost_fault;
    out->bus_lost_server = g_local.lost_server;
    out->bus_lost =
        saturating_add(saturating_add(g_local.lost_behind, g_local.lost_fault), g_local.lost_server);
    out->rx_pending += g_local.backlog_count;
    plat_unlock(g_state.rx_lock);
}

namespace {

// The bus a fault call acts on, attached: 0, or the call's result (see sim_fault_post). A host
// attached to its own bus is never moved to another one by it.
int32_t fault_bus(const char* name) {
    resolve_name();
    if (name != nullptr) {
        if (!bus_name_valid(name)) return 5;
        if (std::strcmp(name, g_local.name) != 0) {
            if (g_local.attached || g_state.initialised != 0) return 4;
            wire_select(name);
        }
    }
    if (g_local.name[0] == '\0') return 2;
    return usable_bus() == status_ok ? 0 : 2;
}

}  // namespace

int32_t wire_fault_post(const char* name, const SimFault& fault) {
    if (const int32_t bus = fault_bus(name); bus != 0) return bus;
    BusMessage message{};
    message.type = bus_fault_post;
    message.fault = fault;
    const int32_t result = request(message, nullptr, 0, nullptr);
    return result < 0 ? 2 : result;
}

int32_t wire_fault_clear(const char* name) {
    if (const int32_t bus = fault_bus(name); bus != 0) return bus;
    BusMessage message{};
    message.type = bus_fault_clear;
    const int32_t result = request(message, nullptr, 0, nullptr);
    return result < 0 ? 2 : result;
}

int32_t wire_fault_list(const char* name, SimFaultInForce* out, int32_t capacity) {
    if (const int32_t bus = fault_bus(name); bus != 0) return -bus;
    BusMessage message{};
    message.type = bus_fault_list;
    int32_t count = 0;
    const int32_t result = request(message, out, capacity, &count);
    return result < 0 ? -2 : count;
}

namespace {

// Waits at most bound_ms for the server's mark that this writer's frames up to `through` left
// the wire, on a connection that said the farewell: whether it came.
bool await_farewell_mark(BusConn* conn, uint64_t through, int64_t end) {
    uint8_t packet[bus_packet_max];
    bool welcomed = false;
    while (link_now_ns() < end) {
        const int got = link_receive(conn, packet, sizeof packet, 50);
        if (got == -2) continue;
        if (got <= 0) return false;
        for (size_t at = 0; at < static_cast<size_t>(got);) {
            BusMessage message;
            size_t used = 0;
            const char* why = "";
            if (bus_parse(packet + at, static_cast<size_t>(got) - at, &message, &used, &why) !=
                BusParse::complete)
                return false;
            at += used;
            if (message.type == bus_welcome) welcomed = message.version == bus_protocol_version;
            if (message.type == bus_bye || !welcomed) return false;
            if (message.type == bus_sent && message.seq >= through) return true;
        }
    }
    return false;
}

// At exit where the system has ended every other thread (Windows): the receiving thread is gone,
// perhaps in the middle of a read of the connection or of joining a new server, so this thread
// says the writer's last word itself, on a connection of its own (never the old one, with a
// dead thread's read pending on it), and without a lock (one may have died held). The server
// that had the writer answers once its frames left the wire; one that never had it (its server
// ended under this process) tells every reader how far it wrote. Bounded: a server that does not
// answer leaves this process to exit without a word.
void farewell_alone() {
    const uint64_t written = g_local.written;
    if (!g_local.attached || written == 0) return;
    if (g_local.connected && g_local.acked.load() >= written) return;
    const int64_t end = link_now_ns() + drain_bound_ns(farewell_bound_ms, written);
    while (link_now_ns() < end) {
        BusConn conn{};
        char why[300] = "";
        if (link_connect(g_local.name, &conn, why, sizeof why) != LinkResult::ok) {
            // None answers yet: a reader of the bus is starting the next server.
            plat_sleep_ms(10);
            continue;
        }
        const BusMessage hello = hello_of(written, bus_hello_farewell);
        const bool told =
            send_message(&conn, hello, wire_send_bound_ms) == 0 && await_farewell_mark(&conn, written, end);
        link_close(&conn);
        if (told) return;
        plat_sleep_ms(10);
    }
}

}  // namespace

void wire_exit() {
    remote_exit();  // remote bus hook
    if (link_exit_after_threads()) {
        farewell_alone();
        return;
    }
    plat_lock(g_state.lock);
    wire_detach();
    plat_unlock(g_state.lock);
}

}  // namespace sim
