// The bus server: the one process that holds a named virtual bus. Its frames in flight, the
// bus's clock and pacing, the bus's one order, the fault table and every count live here, in
// this process's memory alone; the clients (the virtual adapter of every other process) send it
// writes and requests and get the bus's frames back over the transport of bus_link.h.
//
// Threads: the serving thread (sim_bus_serve's caller) schedules the frames that are due later
// and ends faults whose window ran out; an accepting thread takes new clients; every client has
// a reading thread, which handles what it sends, and a writing thread, which sends it what the
// bus has for it. A frame due at once goes out from the reading thread of its writer, which
// sends each reader's packet itself when the connection takes it without a wait: handing it to
// the reader's writing thread cost two fifths of a round trip (the wake of that thread and its
// turn on a processor). One lock, g_server.lock, guards everything below; no thread holds it while
// it sends or waits on a connection, and one thread at a time sends on a connection. A client
// that breaks the protocol is cut off alone, with the reason in the server's log; one that does
// not read has its frames dropped, and is told so in order.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "adapter/bit_rates.h"
#include "platform/platform.h"
#include "sim/bus_link.h"
#include "sim/bus_protocol.h"
#include "sim/bus_server.h"

namespace sim {
namespace {

constexpr int64_t ns_per_ms = 1000000;
// Frames queued for one client; beyond them its frames are dropped and it is told of each.
constexpr int out_frames_max = 4096;
// Room for the notices (writer_at) beyond the frames; a client this far behind is cut off.
constexpr int out_reserve = 512;
constexpr int out_capacity = out_frames_max + out_reserve;
// Frames on the bus waiting for their time; more are dropped, every reader told.
constexpr int bus_queue_capacity = 16384;
// Writers known to the bus: its clients, and those that left with frames still in flight.
constexpr int writers_max = bus_clients_max * 2;
constexpr uint32_t hello_bound_ms = 2000;
// A client whose connection takes nothing for this long is cut off: it does not read.
constexpr int64_t unwritable_cut_ns = 10000 * ns_per_ms;
// How long a server with no client and nothing in force stays before it ends by itself.
constexpr int64_t linger_ns = 3000 * ns_per_ms;
constexpr uint32_t receive_slice_ms = 200;
constexpr uint32_t send_slice_ms = 200;
// Encoded replies of one request kept for a client: a list's rows and its reply.
constexpr size_t reply_room = 8192;

struct OutItem {
    uint16_t type;  // bus_frame or bus_writer_at
    uint32_t cause;
    uint64_t writer;
    uint64_t seq;
    AdapterMessage frame;
};

struct Writer {
    bool used = false;
    uint64_t id = 0;
    int client = -1;        // -1 once the client left; the record stays while its frames are due
    uint64_t accepted = 0;  // its latest number taken onto the bus
    uint64_t released = 0;  // its latest number that left the wire
    // Its frames still in the bus's queue: the record (and its slot, which the queue's
    // entries name) lives until they left, so no later writer in the slot is told of them.
    int32_t queued = 0;
    // The latest of its numbers lost at a full queue while older ones were still queued: told
    // as gone once those left, since what a writer is told is all of its frames up to a number.
    uint64_t lost_through = 0;
    // The farewell connection of its exiting process (-1: none), told the same marks.
    int watcher = -1;
};

// A writer that left: its last number, for a client that rejoins after a server that ended
// under it and so never heard the writer go.
struct Departed {
    uint64_t id;  // 0: none
    uint64_t seq;
};

struct Client {
    bool used;
    bool closing;  // no more is read; the writing thread sends the bye, if any, and ends
    bool reader_done;
    bool writer_done;
    bool reaping;  // a thread is joining its threads: nobody else may
    BusConn conn;
    // A thread sends on the connection (its writing thread, or the reading thread of a frame's
    // writer): packets go out one at a time, in the order they were built, and the slot is not
    // reaped under a send.
    bool sending;
    // Built by a writer's reading thread, not taken at once: the writing thread sends it first.
    uint8_t held[bus_packet_max];
    size_t held_size;
    bool held_bye;
    // A reading thread has frames (2) or only the sent mark (1) for it to send once the bus's
    // turn is done.
    int due_now;
    LinkThread reader;
    LinkThread sender;
    PlatEvent wake;  // wakes the writing thread
    int64_t accepted_ns;
    bool hello;
    bool observer;
    uint32_t pid;
    int writer;    // index into writers, -1 for none
    int watching;  // a farewell: the writer whose marks it is told, -1 for none
    // What the writing thread sends, by priority: the welcome, a bye, the fault table, replies,
    // the sent mark, then the bus's frames and notices in order.
    bool welcome_due;
    bool bye_due;
    uint32_t bye_reason;
    bool table_due;
    uint8_t replies[reply_room];
    size_t replies_size;
    uint64_t sent_seq;
    uint64_t sent_told;
    OutItem out[out_capacity];
    int out_head;
    int out_count;
    int out_frames;
    // Frames dropped for this client and not told yet: per writer, the latest number dropped.
    uint64_t drop_through[writers_max];
    uint64_t drop_writer[writers_max];
    bool drop_pending[writers_max];
    int drops_pending;
    int64_t dropped;           // for the log
    int64_t unwritable_since;  // 0: the latest send went through
    uint32_t table_acked;      // the newest table generation it has taken in
    // A post or clear whose reply waits until every client took the new table in (or a bound).
    bool reply_held;
    uint32_t held_request;
    int32_t held_result;
    uint64_t held_id;
    uint32_t held_gen;
    int64_t held_since_ns;
};

struct Pending {
    int writer;          // index into writers
    uint64_t writer_id;  // as delivered: the writer's, or bus_node_writer
    uint64_t seq;
    uint64_t origin_seq;  // the writer's own number (0 for a node frame)
    int64_t due_ns;
    bool foreign;
    bool at_once;  // unpaced: due when it was taken
    AdapterMessage frame;
};

struct FaultUser {
    uint32_t pid;
    uint32_t uses;
};

struct FaultSlot {
    uint64_t id;  // 0: free
    SimFault fault;
    int64_t start_ns;
    int64_t end_ns;
    int32_t users;
    FaultUser user[16];
};

struct Server {
    PlatLock lock;
    char bus[bus_name_max + 1];
    bool stay;  // started by hand: no ending by itself
    std::atomic<bool> stopping;
    std::FILE* log;
    PlatEvent tick;  // wakes the serving thread: a frame due later, a fault, a stop
    BusListener listener;
    LinkThread acceptor;
    Client clients[bus_clients_max];
    Writer writers[writers_max];
    Departed departed[writers_max];  // the latest ones, the oldest replaced
    int departed_next;
    Pending queue[bus_queue_capacity];
    int queue_head;
    int queue_count;
    int64_t busy_until_ns;
    uint64_t node_seq;
    uint64_t next_fault_id;
    FaultSlot faults[sim_fault_capacity];
    int64_t idle_since_ns;
    int64_t refused_said_ns;
    uint32_t table_gen;  // bumped by every change of the fault table
};

constinit Server g_server = {};

void say(const char* format, ...) {
    if (g_server.log == nullptr) return;
    char line[400];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(g_server.log, "canhub-bus-server %s: %s\n", g_server.bus, line);
    std::fflush(g_server.log);
}

int64_t frame_duration(const AdapterMessage& frame, int64_t bit_ns) {
    int32_t bytes = frame.length > 8 ? 8 : frame.length;
    if ((frame.type & msg_remote) != 0) bytes = 0;
    return ::frame_bits((frame.type & msg_extended) != 0, bytes) * bit_ns;
}

void wake_client(Client& client) {
    if (client.wake != plat_no_event) plat_event_signal(client.wake);
}

bool listens(const Client& client) {
    return client.used && client.hello && !client.observer && !client.closing;
}

// ---- A client's ordered queue. Under the lock.

bool push_item(Client& client, const OutItem& item) {
    if (client.out_count == out_capacity) return false;
    client.out[(client.out_head + client.out_count) % out_capacity] = item;
    ++client.out_count;
    if (item.type == bus_frame) ++client.out_frames;
    return true;
}

// Cuts a client off: nothing more is read from it, its writing thread sends the bye (when given)
// and ends; the serving thread reaps the slot once both threads ended.
void cut_off(Client& client, uint32_t reason, const char* why) {
    if (client.closing) return;
    if (why != nullptr) say("client pid %u cut off: %s", client.pid, why);
    client.closing = true;
    client.bye_due = reason != bus_bye_done;
    client.bye_reason = reason;
    if (!client.bye_due) link_cancel(&client.conn);
    wake_client(client);
}

// The notices of frames dropped for this client, told before its next frame of that writer (or
// all of them, writer < 0).
void tell_drops(Client& client, int writer) {
    for (int w = 0; w < writers_max && client.drops_pending > 0; ++w) {
        if (!client.drop_pending[w] || (writer >= 0 && w != writer)) continue;
        OutItem notice{bus_writer_at, bus_cause_behind, client.drop_writer[w], client.drop_through[w], {}};
        if (!push_item(client, notice)) {
            cut_off(client, bus_bye_not_reading, "too far behind to be told what it lost");
            return;
        }
        client.drop_pending[w] = false;
        --client.drops_pending;
    }
}

// One frame for one client: queued, or dropped and noted for the telling.
void offer_frame(Client& client, int writer, uint64_t writer_id, uint64_t seq, const AdapterMessage& frame) {
    if (client.out_frames >= out_frames_max) {
        if (!client.drop_pending[writer]) ++client.drops_pending;
        client.drop_pending[writer] = true;
        client.drop_writer[writer] = writer_id;
        client.drop_through[writer] = seq;
        ++client.dropped;
        return;
    }
    if (client.drop_pending[writer]) tell_drops(client, writer);
    push_item(client, OutItem{bus_frame, 0, writer_id, seq, frame});
}

void notify_all(uint64_t writer_id, uint64_t seq, uint32_t cause, int except) {
    for (int c = 0; c < bus_clients_max; ++c) {
        Client& client = g_server.clients[c];
        if (c == except || !listens(client)) continue;
        if (!push_item(client, OutItem{bus_writer_at, cause, writer_id, seq, {}})) {
            cut_off(client, bus_bye_not_reading, "too far behind to be told of a writer");
            continue;
        }
        wake_client(client);
    }
}

// A writer's frames up to seq left the wire (or were lost on it): its client is told, and its
// farewell connection.
void mark_released(Writer& writer, uint64_t seq, bool sent_here) {
    writer.released = seq;
    for (const int c : {writer.client, writer.watcher}) {
        if (c < 0) continue;
        Client& client = g_server.clients[c];
        client.sent_seq = seq;
        // Sent by the caller right after the frames (send_due): the writer's own client only.
        if (sent_here && c == writer.client) {
            if (client.due_now == 0) client.due_now = 1;
        } else {
            wake_client(client);
        }
    }
}

void note_departed(uint64_t id, uint64_t seq) {
    for (Departed& departed : g_server.departed) {
        if (departed.id == id) {
            if (seq > departed.seq) departed.seq = seq;
            return;
        }
    }
    g_server.departed[g_server.departed_next] = Departed{id, seq};
    g_server.departed_next = (g_server.departed_next + 1) % writers_max;
}

// A writer whose client left and whose frames all left the wire is told gone to everyone.
void retire_writer_if_done(int index) {
    Writer& writer = g_server.writers[index];
    if (!writer.used || writer.client != -1 || writer.queued != 0 || writer.released != writer.accepted)
        return;
    for (Client& client : g_server.clients) {
        if (listens(client) && client.drop_pending[index]) tell_drops(client, index);
    }
    notify_all(writer.id, writer.released, bus_cause_left, -1);
    for (Client& client : g_server.clients) {
        if (client.drop_pending[index]) {
            client.drop_pending[index] = false;
            --client.drops_pending;
        }
    }
    note_departed(writer.id, writer.released);
    if (writer.watcher >= 0) g_server.clients[writer.watcher].watching = -1;
    writer = Writer{};
}

// ---- The bus. Under the lock.

// Hands every frame whose time has come to every client but its writer (a foreign frame to
// its writer too), in the bus's order; returns when the next one is due (INT64_MAX: none).
// direct: the caller sends what it handed out of the unpaced frames (send_due), so the clients'
// writing threads are not woken for them. Paced frames go to the writing threads all the same:
// those put together what came due while they were waking, which a fast bus needs (sent one
// frame at a time from the one reading thread, a 1 Mbit/s bus delivered 40 % fewer frames to 15
// readers), and a paced frame's own time on the bus is longer than the hand-off.
int64_t release_due(int64_t now, bool direct) {
    while (g_server.queue_count > 0) {
        Pending& head = g_server.queue[g_server.queue_head];
        if (head.due_ns > now) return head.due_ns;
        const Pending frame = head;
        g_server.queue_head = (g_server.queue_head + 1) % bus_queue_capacity;
        --g_server.queue_count;
        Writer& writer = g_server.writers[frame.writer];
        --writer.queued;
        const bool send_here = direct && frame.at_once;
        for (int c = 0; c < bus_clients_max; ++c) {
            Client& client = g_server.clients[c];
            if (!listens(client) || (c == writer.client && !frame.foreign)) continue;
            // Node frames are told apart by their own writer slot, the server's.
            const int drop_slot = frame.writer_id == bus_node_writer ? writers_max - 1 : frame.writer;
            offer_frame(client, drop_slot, frame.writer_id, frame.seq, frame.frame);
            if (send_here) {
                client.due_now = 2;
            } else {
                wake_client(client);
            }
        }
        uint64_t gone = frame.foreign ? 0 : frame.origin_seq;
        if (!frame.foreign && writer.queued == 0 && writer.lost_through > gone) gone = writer.lost_through;
        if (gone > writer.released) mark_released(writer, gone, send_here);
        retire_writer_if_done(frame.writer);
    }
    return INT64_MAX;
}

// Takes a frame onto the bus at its time. When the bus's queue is full the frame is lost for
// every reader instead, each told in order.
void accept_frame(int writer_index, uint64_t origin_seq, bool foreign, int64_t bit_ns,
                  const AdapterMessage& frame, int64_t now) {
    Writer& writer = g_server.writers[writer_index];
    int64_t due = now;
    if (bit_ns > 0) {
        const int64_t start = g_server.busy_until_ns > now ? g_server.busy_until_ns : now;
        g_server.busy_until_ns = start + frame_duration(frame, bit_ns);
        due = g_server.busy_until_ns;
    }
    const uint64_t writer_id = foreign ? bus_node_writer : writer.id;
    const uint64_t seq = foreign ? ++g_server.node_seq : origin_seq;
    if (g_server.queue_count == bus_queue_capacity) {
        const int drop_slot = foreign ? writers_max - 1 : writer_index;
        for (int c = 0; c < bus_clients_max; ++c) {
            Client& client = g_server.clients[c];
            if (!listens(client) || (c == writer.client && !foreign)) continue;
            if (!client.drop_pending[drop_slot]) ++client.drops_pending;
            client.drop_pending[drop_slot] = true;
            client.drop_writer[drop_slot] = writer_id;
            client.drop_through[drop_slot] = seq;
            wake_client(client);
        }
        // Lost on the bus, not waiting for it: the writer's queue has room again, at once when
        // none of its older frames wait in the queue, else once they left.
        if (!foreign && writer.queued > 0) {
            writer.lost_through = origin_seq;
        } else if (!foreign) {
            mark_released(writer, origin_seq, false);
        }
        return;
    }
    g_server.queue[(g_server.queue_head + g_server.queue_count) % bus_queue_capacity] =
        Pending{writer_index, writer_id, seq, foreign ? 0 : origin_seq, due, foreign, bit_ns <= 0, frame};
    ++g_server.queue_count;
    ++writer.queued;
}

// A frame of the server's own node (a fault's status message): every client hears it.
void node_frame(const AdapterMessage& frame, int64_t now) {
    const int node = writers_max - 1;
    g_server.writers[node].used = true;
    g_server.writers[node].id = bus_node_writer;
    g_server.writers[node].client = -2;  // never retired
    accept_frame(node, 0, true, 0, frame, now);
}

// ---- Faults. Under the lock.

void table_to_all() {
    ++g_server.table_gen;
    for (Client& client : g_server.clients) {
        if (!listens(client)) continue;
        client.table_due = true;
        wake_client(client);
    }
}

// Ends the faults whose window ran out; when the next one ends (INT64_MAX: none).
int64_t end_faults(int64_t now) {
    int64_t next = INT64_MAX;
    bool ended = false;
    for (FaultSlot& slot : g_server.faults) {
        if (slot.id == 0) continue;
        if (slot.end_ns <= now) {
            slot = FaultSlot{};
            ended = true;
        } else if (slot.end_ns < next) {
            next = slot.end_ns;
        }
    }
    if (ended) table_to_all();
    return next;
}

bool faults_in_force() {
    for (const FaultSlot& slot : g_server.faults) {
        if (slot.id != 0) return true;
    }
    return false;
}

AdapterMessage status_message(uint8_t status_byte) {
    AdapterMessage message{};
    message.type = msg_status;
    message.length = 4;
    message.data[3] = status_byte;
    return message;
}

// A post: 0, 1 for a fault out of bounds, 3 for a full table; *id the lasting part's id.
int32_t post_fault(const SimFault& fault, int64_t now, uint64_t* id) {
    *id = 0;
    if (!fault_postable(fault)) return 1;
    const bool lasting = fault.kind != sim_fault_status && fault.as_message == 0 &&
                         !(fault.kind == sim_fault_bus_off && fault.for_ms == 0);
    if (lasting) {
        end_faults(now);
        FaultSlot* free = nullptr;
        for (FaultSlot& slot : g_server.faults) {
            if (slot.id == 0) {
                free = &slot;
                break;
            }
        }
        if (free == nullptr) return 3;
        const uint32_t window_ms = fault.for_ms != 0 ? fault.for_ms : sim_fault_count_window_ms;
        *free = FaultSlot{};
        free->id = ++g_server.next_fault_id;
        free->fault = fault;
        free->fault.for_ms = window_ms;
        free->start_ns = now;
        free->end_ns = now + int64_t{window_ms} * ns_per_ms;
        *id = free->id;
        // Every client takes the table in at once, before the status messages below.
        table_to_all();
    }
    uint8_t status_byte = 0;
    uint32_t messages = 0;
    if (fault.kind == sim_fault_bus_off) {
        status_byte = status_byte_bus_off;
        messages = 1;
    } else if (fault.kind == sim_fault_status) {
        status_byte = static_cast<uint8_t>(fault.value);
        messages = fault.count != 0 ? fault.count : 1;
    } else if (fault.as_message != 0) {
        status_byte =
            static_cast<uint8_t>(fault.kind == sim_fault_heavy ? status_heavy_errors : status_light_errors);
        messages = fault.count != 0 ? fault.count : 1;
    }
    for (uint32_t i = 0; i < messages; ++i) node_frame(status_message(status_byte), now);
    return 0;
}

void note_use(Client& client, uint64_t id, uint32_t uses) {
    if (id == 0) {
        if (uses > client.table_acked) client.table_acked = uses;
        return;
    }
    for (FaultSlot& slot : g_server.faults) {
        if (slot.id != id || id == 0) continue;
        for (int32_t u = 0; u < slot.users; ++u) {
            if (slot.user[u].pid == client.pid) {
                if (uses > slot.user[u].uses) slot.user[u].uses = uses;
                return;
            }
        }
        if (slot.users < 16 && uses > 0) slot.user[slot.users++] = FaultUser{client.pid, uses};
        return;
    }
}

bool add_reply(Client& client, const BusMessage& message) {
    const size_t size =
        bus_encode(message, client.replies + client.replies_size, reply_room - client.replies_size);
    if (size == 0) return false;
    client.replies_size += size;
    return true;
}

void reply(Client& client, uint32_t request, int32_t result, uint64_t id) {
    BusMessage message{};
    message.type = bus_reply;
    message.request = request;
    message.result = result;
    message.id = id;
    if (!add_reply(client, message))
        cut_off(client, bus_bye_protocol, "requests without reading their replies");
    wake_client(client);
}

// A change of the table is answered once every client took the new table in, so that the
// poster's next step (a host's write in another process) finds it in force everywhere; a client
// that does not answer within the bound holds nobody up.
constexpr int64_t table_ack_bound_ns = 1000 * ns_per_ms;

void hold_reply(Client& client, uint32_t request, int32_t result, uint64_t id, bool changed, int64_t now) {
    if (!changed) {
        reply(client, request, result, id);
        return;
    }
    client.reply_held = true;
    client.held_request = request;
    client.held_result = result;
    client.held_id = id;
    client.held_gen = g_server.table_gen;
    client.held_since_ns = now;
}

// Sends the held replies whose table every client took in, or whose bound ran out.
void release_replies(int64_t now) {
    for (Client& client : g_server.clients) {
        if (!client.used || !client.reply_held) continue;
        bool all = true;
        for (const Client& other : g_server.clients) {
            if (listens(other) && other.table_acked < client.held_gen) all = false;
        }
        if (!all && now - client.held_since_ns < table_ack_bound_ns) continue;
        client.reply_held = false;
        reply(client, client.held_request, client.held_result, client.held_id);
    }
}

void list_faults(Client& client, uint32_t request, int64_t now) {
    end_faults(now);
    int32_t rows = 0;
    for (const FaultSlot& slot : g_server.faults) {
        if (slot.id == 0) continue;
        BusMessage message{};
        message.type = bus_fault_row;
        message.request = request;
        SimFaultInForce& row = message.row;
        row.id = slot.id;
        row.start_ns = slot.start_ns;
        row.end_ns = slot.end_ns;
        row.now_ns = now;
        row.fault = slot.fault;
        const int64_t left_ms = (slot.end_ns - now + ns_per_ms - 1) / ns_per_ms;
        row.fault.for_ms = static_cast<uint32_t>(left_ms);
        row.fault.as_message = 0;
        // Every process that applied it, those gone included; one that only looked is none.
        for (int32_t u = 0; u < slot.users; ++u) {
            if (slot.user[u].uses == 0) continue;
            row.user_pid[row.users] = slot.user[u].pid;
            row.user_uses[row.users] = slot.user[u].uses;
            ++row.users;
        }
        if (!add_reply(client, message)) break;
        ++rows;
    }
    reply(client, request, rows, 0);
}

// ---- Messages from a client. Under the lock.

int find_writer(uint64_t id) {
    for (int w = 0; w < writers_max - 1; ++w) {
        if (g_server.writers[w].used && g_server.writers[w].id == id) return w;
    }
    return -1;
}

// The last word of a writer whose process exits: it is told once its frames up to the farewell's
// number left the wire. A writer this server never had (its server ended under it, and it never
// joined this one) wrote that far on the old one: every reader hears how far, as after a rejoin,
// so the frames lost with that server are counted.
void farewell(int index, const BusMessage& message) {
    Client& client = g_server.clients[index];
    if (message.writer == bus_node_writer) {
        cut_off(client, bus_bye_refused, "a farewell of the server's own node");
        return;
    }
    const int w = find_writer(message.writer);
    if (w >= 0) {
        Writer& writer = g_server.writers[w];
        if (writer.watcher >= 0 && writer.watcher != index) g_server.clients[writer.watcher].watching = -1;
        writer.watcher = index;
        client.watching = w;
        client.sent_seq = writer.released;
        return;
    }
    bool known = false;
    for (const Departed& departed : g_server.departed) {
        if (departed.id == message.writer && departed.seq >= message.seq) known = true;
    }
    if (!known) {
        notify_all(message.writer, message.seq, bus_cause_server, index);
        notify_all(message.writer, message.seq, bus_cause_left, index);
        note_departed(message.writer, message.seq);
    }
    client.sent_seq = message.seq;
}

void hello(int index, const BusMessage& message) {
    Client& client = g_server.clients[index];
    client.pid = message.pid;
    if (message.version != bus_protocol_version) {
        cut_off(client, bus_bye_refused, "speaks another protocol version");
        return;
    }
    if (std::strcmp(message.name, g_server.bus) != 0) {
        cut_off(client, bus_bye_refused, "asked for another bus");
        return;
    }
    client.hello = true;
    client.welcome_due = true;
    client.observer = (message.flags & (bus_hello_observer | bus_hello_farewell)) != 0;
    if ((message.flags & bus_hello_farewell) != 0) {
        farewell(index, message);
        wake_client(client);
        return;
    }
    if (!client.observer) {
        if (message.writer == bus_node_writer || find_writer(message.writer) >= 0) {
            cut_off(client, bus_bye_refused, "a writer id already on the bus");
            return;
        }
        int free = -1;
        for (int w = 0; w < writers_max - 1 && free < 0; ++w) {
            if (!g_server.writers[w].used) free = w;
        }
        if (free < 0) {
            cut_off(client, bus_bye_refused, "every writer slot is taken");
            return;
        }
        g_server.writers[free] = Writer{true, message.writer, index, message.seq, message.seq, 0, 0};
        client.writer = free;
        client.sent_seq = message.seq;
        client.sent_told = message.seq;
        // The others hear of it first: after a server that ended under it, what it had sent
        // since their last frame of it was lost with that server.
        const bool rejoin = (message.flags & bus_hello_rejoin) != 0;
        notify_all(message.writer, message.seq, rejoin ? bus_cause_server : bus_cause_joined, index);
        // This one hears of every writer on the bus: frames after these numbers are its.
        for (int w = 0; w < writers_max; ++w) {
            const Writer& writer = g_server.writers[w];
            if (!writer.used || w == free) continue;
            push_item(client, OutItem{bus_writer_at, bus_cause_joined, writer.id, writer.released, {}});
        }
        // Back after a server that ended under it: the writers that left this one before it came
        // went on past what it had of them, and those frames never reach it.
        for (const Departed& departed : g_server.departed) {
            // One that is on the bus again (its connection was cut, and it came back) was told above.
            if (!rejoin || departed.id == 0 || departed.id == message.writer || find_writer(departed.id) >= 0)
                continue;
            push_item(client, OutItem{bus_writer_at, bus_cause_server, departed.id, departed.seq, {}});
            push_item(client, OutItem{bus_writer_at, bus_cause_left, departed.id, departed.seq, {}});
        }
        client.table_due = true;
    }
    // What changed before it came is in the table it gets now; held replies do not wait for it.
    client.table_acked = g_server.table_gen;
    wake_client(client);
}

// Handles one message of a client; false when it broke the protocol (it is then cut off).
void handle(int index, const BusMessage& message, int64_t now) {
    Client& client = g_server.clients[index];
    if (!client.hello) {
        if (message.type != bus_hello) {
            cut_off(client, bus_bye_protocol, "sent something before its hello");
            return;
        }
        hello(index, message);
        return;
    }
    switch (message.type) {
        case bus_write: {
            if (client.observer || client.writer < 0) {
                cut_off(client, bus_bye_protocol, "wrote without being on the bus");
                return;
            }
            Writer& writer = g_server.writers[client.writer];
            const bool foreign = (message.flags & bus_write_foreign) != 0;
            // A writer's own frames are numbered one after the other; a foreign one takes none.
            if (!foreign && message.seq != writer.accepted + 1) {
                cut_off(client, bus_bye_protocol, "wrote frames out of their numbers");
                return;
            }
            if (!foreign) writer.accepted = message.seq;
            const int64_t bit_ns = (message.flags & bus_write_paced) != 0 ? message.bit_ns : 0;
            accept_frame(client.writer, message.seq, foreign, bit_ns, message.frame, now);
            break;
        }
        case bus_fault_post: {
            uint64_t id = 0;
            const uint32_t before = g_server.table_gen;
            const int32_t result = post_fault(message.fault, now, &id);
            hold_reply(client, message.request, result, id, before != g_server.table_gen, now);
            break;
        }
        case bus_fault_clear:
            for (FaultSlot& slot : g_server.faults) slot = FaultSlot{};
            table_to_all();
            hold_reply(client, message.request, 0, 0, true, now);
            break;
        case bus_fault_list: list_faults(client, message.request, now); break;
        case bus_fault_use: note_use(client, message.id, message.uses); break;
        case bus_stop:
            say("stopped by pid %u", client.pid);
            g_server.stopping.store(true);
            plat_event_signal(g_server.tick);
            break;
        case bus_bye: cut_off(client, bus_bye_done, nullptr); break;
        default: cut_off(client, bus_bye_protocol, "sent a message only the server sends"); break;
    }
}

// Leaves the bus's records of a client that is gone. Under the lock.
void forget_client(int index) {
    Client& client = g_server.clients[index];
    if (client.watching >= 0) {
        g_server.writers[client.watching].watcher = -1;
        client.watching = -1;
    }
    if (client.writer >= 0) {
        g_server.writers[client.writer].client = -1;
        retire_writer_if_done(client.writer);
        client.writer = -1;
    }
}

// ---- The threads of a client.

void send_due(uint8_t* packet);

void client_reader(void* argument) {
    const int index = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    Client& client = g_server.clients[index];
    static_assert(bus_packet_max <= 4096);
    uint8_t packet[bus_packet_max];
    uint8_t out_packet[bus_packet_max];
    for (;;) {
        const int got = link_receive(&client.conn, packet, sizeof packet, receive_slice_ms);
        plat_lock(g_server.lock);
        const int64_t now = link_now_ns();
        if (client.closing || g_server.stopping.load()) break;
        if (got == -2) {
            if (!client.hello && now - client.accepted_ns > int64_t{hello_bound_ms} * ns_per_ms) {
                cut_off(client, bus_bye_protocol, "no hello within 2 s");
                break;
            }
            plat_unlock(g_server.lock);
            continue;
        }
        if (got <= 0) {
            cut_off(client, bus_bye_done, got == 0 ? nullptr : "a packet too long, or a broken connection");
            break;
        }
        size_t at = 0;
        bool only_at_once = true;  // unpaced writes alone, which need nothing of the serving thread
        while (at < static_cast<size_t>(got) && !client.closing) {
            BusMessage message;
            size_t used = 0;
            const char* why = "";
            const BusParse parsed =
                bus_parse(packet + at, static_cast<size_t>(got) - at, &message, &used, &why);
            if (parsed != BusParse::complete) {
                char reason[160];
                std::snprintf(reason, sizeof reason, "a malformed message (%s)",
                              parsed == BusParse::need_more ? "a message cut short" : why);
                cut_off(client, bus_bye_protocol, reason);
                break;
            }
            at += used;
            if (message.type != bus_write || (message.flags & bus_write_paced) != 0) only_at_once = false;
            handle(index, message, now);
        }
        // Frames due now go out at once; the serving thread waits for the later ones.
        release_due(now, true);
        release_replies(now);
        send_due(out_packet);
        // The serving thread is woken for what it does: frames due later, faults and replies
        // held for their tables, a client to reap. Woken for every packet besides, it took a
        // processor from the frame's readers on a busy machine.
        if (!only_at_once || g_server.queue_count > 0 || client.closing) plat_event_signal(g_server.tick);
        if (client.closing) break;
        plat_unlock(g_server.lock);
    }
    forget_client(index);
    client.reader_done = true;
    wake_client(client);
    plat_event_signal(g_server.tick);
    plat_unlock(g_server.lock);
}

// Encodes what the client is due into packet, by priority; the size, and *bye whether a bye
// went in. Under the lock.
size_t build_packet(Client& client, uint8_t* packet, bool* bye) {
    size_t size = 0;
    *bye = false;
    auto put = [&](const BusMessage& message) {
        const size_t used = bus_encode(message, packet + size, bus_packet_max - size);
        size += used;
        return used != 0;
    };
    BusMessage message{};
    if (client.welcome_due) {
        message.type = bus_welcome;
        message.version = bus_protocol_version;
        message.pid = link_pid();
        uint32_t clients = 0;
        for (const Client& other : g_server.clients) clients += listens(other) ? 1 : 0;
        message.clients = clients;
        if (put(message)) client.welcome_due = false;
    }
    if (client.bye_due) {
        message = BusMessage{};
        message.type = bus_bye;
        message.cause = client.bye_reason;
        if (put(message)) {
            client.bye_due = false;
            *bye = true;
        }
        return size;
    }
    if (client.closing) return size;
    if (client.table_due) {
        message = BusMessage{};
        message.type = bus_fault_table;
        message.uses = g_server.table_gen;
        const int64_t now = link_now_ns();
        for (const FaultSlot& slot : g_server.faults) {
            if (slot.id == 0 || slot.end_ns <= now) continue;
            BusFaultEntry& entry = message.table[message.faults++];
            entry.id = slot.id;
            entry.fault = slot.fault;
            entry.since_ns = now - slot.start_ns;
            entry.left_ns = slot.end_ns - now;
        }
        if (put(message)) client.table_due = false;
    }
    if (client.replies_size > 0) {
        // Whole messages only: the replies were encoded one after the other.
        size_t taken = 0;
        while (taken < client.replies_size) {
            BusMessage reply;
            size_t used = 0;
            const char* why = "";
            if (bus_parse(client.replies + taken, client.replies_size - taken, &reply, &used, &why) !=
                    BusParse::complete ||
                size + used > bus_packet_max) {
                break;
            }
            std::memcpy(packet + size, client.replies + taken, used);
            size += used;
            taken += used;
        }
        std::memmove(client.replies, client.replies + taken, client.replies_size - taken);
        client.replies_size -= taken;
    }
    if (client.sent_seq != client.sent_told) {
        message = BusMessage{};
        message.type = bus_sent;
        message.seq = client.sent_seq;
        if (put(message)) client.sent_told = client.sent_seq;
    }
    if (client.out_count == 0 && client.drops_pending > 0) tell_drops(client, -1);
    while (client.out_count > 0) {
        const OutItem& item = client.out[client.out_head];
        message = BusMessage{};
        message.type = item.type;
        message.writer = item.writer;
        message.seq = item.seq;
        message.cause = item.cause;
        message.frame = item.frame;
        if (!put(message)) break;
        client.out_head = (client.out_head + 1) % out_capacity;
        --client.out_count;
        if (item.type == bus_frame) --client.out_frames;
    }
    return size;
}

// Whether the client's writing thread has anything to do. Under the lock.
bool has_due(const Client& client) {
    return client.held_size > 0 || client.welcome_due || client.bye_due || client.closing ||
           client.table_due || client.replies_size > 0 || client.sent_seq != client.sent_told ||
           client.out_count > 0 || client.drops_pending > 0;
}

// Sends what the client is due from the calling thread (a writer's reading thread), never
// waiting for room: what the connection does not take at once, and anything due while another
// thread sends, is its writing thread's. Under the lock, released around the send.
void send_now(Client& client, uint8_t* packet) {
    if (!listens(client) || client.sending || client.held_size > 0) {
        wake_client(client);
        return;
    }
    bool bye = false;
    const size_t size = build_packet(client, packet, &bye);
    if (size == 0) return;
    client.sending = true;
    plat_unlock(g_server.lock);
    const int sent = link_send(&client.conn, packet, size, 0);
    plat_lock(g_server.lock);
    client.sending = false;
    if (sent != 0) {
        // Not taken (or broken: the writing thread then finds the end with it, as for its own).
        std::memcpy(client.held, packet, size);
        client.held_size = size;
        client.held_bye = bye;
    }
    if (has_due(client)) wake_client(client);
}

// Sends what release_due handed out from a reading thread: the frames first, then the marks of
// their writers, whose clients only need them for their transmit queues and would otherwise
// take a processor from the readers first. Under the lock.
void send_due(uint8_t* packet) {
    for (int pass = 2; pass >= 1; --pass) {
        for (Client& client : g_server.clients) {
            if (client.due_now != pass) continue;
            client.due_now = 0;
            send_now(client, packet);
        }
    }
}

void client_sender(void* argument) {
    const int index = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    Client& client = g_server.clients[index];
    uint8_t packet[bus_packet_max];
    for (;;) {
        plat_lock(g_server.lock);
        bool bye = false;
        size_t size = 0;
        // Another thread's send is under way: it wakes this one when more is due.
        const bool other_sends = client.sending;
        if (!other_sends && client.held_size > 0) {
            std::memcpy(packet, client.held, client.held_size);
            size = client.held_size;
            bye = client.held_bye;
            client.held_size = 0;
        } else if (!other_sends) {
            size = build_packet(client, packet, &bye);
        }
        client.sending = client.sending || size > 0;
        const bool closing = client.closing;
        plat_unlock(g_server.lock);
        if (size == 0) {
            if (closing && !other_sends) break;
            plat_event_wait(client.wake, send_slice_ms);
            continue;
        }
        int sent = -2;
        while (sent == -2) {
            sent = link_send(&client.conn, packet, size, send_slice_ms);
            if (sent != -2) break;
            plat_lock(g_server.lock);
            const int64_t now = link_now_ns();
            if (client.unwritable_since == 0) client.unwritable_since = now;
            const bool stuck = now - client.unwritable_since > unwritable_cut_ns;
            if (stuck) cut_off(client, bus_bye_done, "took nothing for 10 s: it does not read");
            const bool give_up = client.closing;
            plat_unlock(g_server.lock);
            if (give_up) break;
        }
        plat_lock(g_server.lock);
        client.sending = false;
        client.unwritable_since = 0;
        // A connection that takes nothing more is not cut here: what the client sent before it
        // left is still to be read, up to the end the reading thread finds.
        const bool done = bye || sent != 0 || (client.closing && !client.bye_due);
        plat_unlock(g_server.lock);
        if (done) break;
    }
    plat_lock(g_server.lock);
    // After a bye or a cut the reader may be waiting in a receive: the connection's end wakes it.
    if (client.closing) link_cancel(&client.conn);
    client.writer_done = true;
    plat_event_signal(g_server.tick);
    plat_unlock(g_server.lock);
}

// ---- Accepting.

void acceptor(void*) {
    while (!g_server.stopping.load()) {
        BusConn conn{};
        const LinkResult result = link_accept(&g_server.listener, &conn, receive_slice_ms);
        if (result == LinkResult::refused) {
            say("a process of another user was refused");
            continue;
        }
        if (result == LinkResult::failed) {
            say("the listening endpoint broke; ending");
            g_server.stopping.store(true);
            plat_event_signal(g_server.tick);
            return;
        }
        if (result != LinkResult::ok) continue;
        plat_lock(g_server.lock);
        int free = -1;
        for (int c = 0; c < bus_clients_max && free < 0; ++c) {
            if (!g_server.clients[c].used) free = c;
        }
        if (free < 0) {
            const int64_t now = link_now_ns();
            if (now - g_server.refused_said_ns > 1000 * ns_per_ms) {
                say("refused connections: %d clients already", bus_clients_max);
                g_server.refused_said_ns = now;
            }
            plat_unlock(g_server.lock);
            link_close(&conn);
            continue;
        }
        Client& client = g_server.clients[free];
        const PlatEvent wake = client.wake;
        std::memset(&client, 0, sizeof client);
        client.wake = wake != plat_no_event ? wake : plat_event_create();
        client.used = true;
        client.conn = conn;
        client.writer = -1;
        client.watching = -1;
        client.accepted_ns = link_now_ns();
        const void* argument = reinterpret_cast<void*>(static_cast<intptr_t>(free));
        const bool reader = client.wake != plat_no_event &&
                            link_thread_start(&client.reader, client_reader, const_cast<void*>(argument));
        const bool sender =
            reader && link_thread_start(&client.sender, client_sender, const_cast<void*>(argument));
        if (!reader || !sender) {
            say("no thread for a client; it is refused");
            client.closing = true;
            client.reader_done = !reader;
            client.writer_done = true;
            link_cancel(&client.conn);
        }
        plat_unlock(g_server.lock);
    }
}

// Joins the threads of a client that ended and frees its slot. Under the lock, released around
// the joins (the threads are done with the lock by then).
void reap_client(Client& client) {
    client.reaping = true;
    plat_unlock(g_server.lock);
    if (client.reader.handle != 0) link_thread_join(&client.reader);
    if (client.sender.handle != 0) link_thread_join(&client.sender);
    plat_lock(g_server.lock);
    link_close(&client.conn);
    if (client.dropped > 0) {
        say("client pid %u had %lld frames dropped: it was behind", client.pid,
            static_cast<long long>(client.dropped));
    }
    client.reaping = false;
    client.used = false;
}

void reap_clients() {
    for (Client& client : g_server.clients) {
        if (client.used && client.reader_done && client.writer_done && !client.reaping && !client.sending)
            reap_client(client);
    }
}

bool any_client() {
    for (const Client& client : g_server.clients) {
        if (client.used) return true;
    }
    return false;
}

}  // namespace

int32_t bus_serve(const char* bus, bool stay, std::FILE* log, int32_t (*keep_running)()) {
    if (!bus_name_valid(bus)) return 1;
    Server& s = g_server;
    // A server run before in this process left nothing in use; its tables start empty again.
    s.queue_head = 0;
    s.queue_count = 0;
    s.busy_until_ns = 0;
    s.node_seq = 0;
    s.next_fault_id = 0;
    s.table_gen = 0;
    for (FaultSlot& slot : s.faults) slot = FaultSlot{};
    for (Writer& writer : s.writers) writer = Writer{};
    for (Departed& departed : s.departed) departed = Departed{};
    s.departed_next = 0;
    std::memset(static_cast<void*>(s.clients), 0, sizeof s.clients);
    std::snprintf(s.bus, sizeof s.bus, "%s", bus);
    s.stay = stay;
    s.log = log;
    s.stopping.store(false);
    char why[300] = "";
    const LinkResult listening = link_listen(bus, &s.listener, why, sizeof why);
    if (listening == LinkResult::taken) return 2;
    if (listening != LinkResult::ok) {
        say("%s", why);
        return 3;
    }
    s.tick = plat_event_create();
    if (s.tick == plat_no_event || !link_thread_start(&s.acceptor, acceptor, nullptr)) {
        say("no thread to accept clients");
        link_listener_close(&s.listener);
        return 3;
    }
    char endpoint[220];
    link_endpoint_text(bus, endpoint, sizeof endpoint);
    say("serving the bus on %s (pid %u)", endpoint, link_pid());
    s.idle_since_ns = link_now_ns();
    for (;;) {
        if (keep_running != nullptr && keep_running() == 0) s.stopping.store(true);
        if (s.stopping.load()) break;
        plat_lock(s.lock);
        const int64_t now = link_now_ns();
        const int64_t next_frame = release_due(now, false);
        const int64_t next_fault = end_faults(now);
        release_replies(now);
        reap_clients();
        const bool idle = !any_client() && s.queue_count == 0 && !faults_in_force();
        if (!idle) s.idle_since_ns = now;
        const bool linger_over = idle && !s.stay && now - s.idle_since_ns >= linger_ns;
        plat_unlock(s.lock);
        if (linger_over) {
            say("no client for %lld ms: ending", static_cast<long long>(linger_ns / ns_per_ms));
            break;
        }
        const int64_t next = next_frame < next_fault ? next_frame : next_fault;
        int64_t wait_ms = 200;
        if (next != INT64_MAX) {
            const int64_t until = (next - link_now_ns() + ns_per_ms - 1) / ns_per_ms;
            if (until < wait_ms) wait_ms = until > 0 ? until : 0;
        }
        if (wait_ms > 0) plat_event_wait(s.tick, static_cast<uint32_t>(wait_ms));
    }
    // The end: no new clients, every connection closed (the clients then start a new server
    // when they go on), every thread joined.
    s.stopping.store(true);
    link_listener_stop(&s.listener);
    link_thread_join(&s.acceptor);
    plat_lock(s.lock);
    for (Client& client : s.clients) {
        if (!client.used) continue;
        client.closing = true;
        link_cancel(&client.conn);
        wake_client(client);
    }
    while (any_client()) {
        reap_clients();
        if (!any_client()) break;
        plat_unlock(s.lock);
        plat_sleep_ms(10);
        plat_lock(s.lock);
    }
    plat_unlock(s.lock);
    link_listener_close(&s.listener);
    for (Client& client : s.clients) {
        if (client.wake != plat_no_event) plat_event_destroy(client.wake);
        client.wake = plat_no_event;
    }
    plat_event_destroy(s.tick);
    s.tick = plat_no_event;
    say("ended");
    return 0;
}

}  // namespace sim
