// The bus protocol: the messages between a virtual bus's server and its clients, their one
// encoder and their one parser, which the server, the clients and the fuzz target share. Every
// byte comes from another process, so the parser checks every field of a message (its length
// for its type, reserved fields zero, a bus name's characters, counts within their tables) and a
// message that fails is not looked at further: its sender is cut off. docs/virtual-adapter.md has
// the table of messages.
//
// On the wire a message is an 8-byte header, then its body: the body's length (u32), the type
// (u16) and a zero u16, all little-endian. A transport packet carries one or more whole
// messages; the parser works on a byte stream, so a stream transport can carry them as well.
#pragma once

#include <cstddef>
#include <cstdint>

#include "adapter/pcan_usb.h"
#include "sim/sim_control.h"

#if !defined(_WIN32)
#pragma GCC visibility push(hidden)
#endif

namespace sim {

// 1: the first message set.
inline constexpr uint32_t bus_protocol_version = 1;
inline constexpr int bus_name_max = sim_bus_name_max;
inline constexpr size_t bus_header_size = 8;
// The longest message (a fault table of sim_fault_capacity entries); anything longer is refused.
inline constexpr size_t bus_message_max = 1024;
// A transport packet: several messages put together, never more than this.
inline constexpr size_t bus_packet_max = 4096;
// The current writers one client is told about (see bus_writer_at); the server's bound too.
inline constexpr int bus_clients_max = 128;

enum BusType : uint16_t {
    bus_hello = 1,         // client -> server: first message, once
    bus_welcome = 2,       // server -> client: the answer to hello
    bus_write = 3,         // client -> server: a frame for the bus
    bus_frame = 4,         // server -> client: a frame of the bus, in the bus's order
    bus_sent = 5,          // server -> client: this client's frames up to seq have left the wire
    bus_writer_at = 6,     // server -> client: where a writer's numbers stand (see BusCause)
    bus_fault_post = 7,    // client -> server: post a fault
    bus_fault_clear = 8,   // client -> server: end every fault
    bus_fault_list = 9,    // client -> server: the faults in force (rows, then a reply)
    bus_reply = 10,        // server -> client: the result of a request
    bus_fault_row = 11,    // server -> client: one fault in force, for a list
    bus_fault_table = 12,  // server -> client: every fault in force, after each change
    bus_fault_use = 13,    // client -> server: what this client applied of a fault so far
    bus_stop = 14,         // client -> server: end the server (bus stop)
    bus_bye = 15,          // either way: the sender closes, with a reason
};
inline constexpr uint16_t bus_type_last = bus_bye;

// hello flags.
inline constexpr uint32_t bus_hello_rejoin = 1;    // the client's previous server ended under it
inline constexpr uint32_t bus_hello_observer = 2;  // lists or stops the server; no bus traffic
// The last word of a writer whose process exits, on a connection of its own: seq is how far it
// wrote. The server answers a sent mark once those frames left the wire, and tells every reader
// the number of a writer it never had. No bus traffic.
inline constexpr uint32_t bus_hello_farewell = 4;
// write flags.
inline constexpr uint32_t bus_write_paced = 1;    // scheduled at bit_ns; else due at once
inline constexpr uint32_t bus_write_foreign = 2;  // from no node of the bus: its writer hears it too

// Why a writer's numbers moved without frames (bus_writer_at).
enum BusCause : uint32_t {
    bus_cause_joined = 0,  // the writer is on the bus; frames after seq are new to this client
    bus_cause_server = 1,  // frames up to seq were lost with the previous server
    bus_cause_behind = 2,  // the server dropped frames up to seq for this client: it was behind
    bus_cause_left = 3,    // the writer left; seq was its last frame
};
inline constexpr uint32_t bus_cause_last = bus_cause_left;

// Why a connection was closed (bus_bye).
enum BusByeReason : uint32_t {
    bus_bye_done = 0,      // the client leaves
    bus_bye_protocol = 1,  // the peer sent a message that failed its check
    bus_bye_stopped = 2,   // the server ends (bus stop)
    bus_bye_refused = 3,   // hello refused (version, name, writer, full)
    bus_bye_not_reading = 4,
};

// The writer id of the server's own node: fault status messages and sim_bus_send's frames.
inline constexpr uint64_t bus_node_writer = 0;

struct BusFaultEntry {
    uint64_t id;
    SimFault fault;    // as posted; for_ms the whole window
    int64_t since_ns;  // how long ago it started
    int64_t left_ns;   // how long it is still in force
};

// One parsed message. Only the fields of its type are meaningful.
struct BusMessage {
    uint16_t type;
    uint32_t version;             // hello, welcome
    uint32_t pid;                 // hello, welcome
    uint32_t flags;               // hello, write
    uint32_t clients;             // welcome
    uint64_t writer;              // hello, frame, writer_at
    uint64_t seq;                 // hello (the writer's last number), write, frame, sent, writer_at
    int64_t bit_ns;               // write
    uint32_t cause;               // writer_at (BusCause), bye (BusByeReason)
    uint32_t request;             // fault_post, fault_clear, fault_list, reply, fault_row
    int32_t result;               // reply
    uint64_t id;                  // reply (a posted fault's id), fault_use
    uint32_t uses;                // fault_use; fault_table: the table's generation (a fault_use of id 0
                                  // acknowledges it)
    char name[bus_name_max + 1];  // hello
    AdapterMessage frame;         // write, frame
    SimFault fault;               // fault_post
    SimFaultInForce row;          // fault_row
    int32_t faults;               // fault_table
    BusFaultEntry table[sim_fault_capacity];  // fault_table
};

enum class BusParse {
    complete,   // *out holds a message, *used its bytes
    need_more,  // the bytes end inside a message that may still be sound
    bad,        // the bytes are no message of this protocol; *why says what
};

// Whether name is a bus name: letters, digits, '-' and '_', 1 to bus_name_max of them.
bool bus_name_valid(const char* name);
// Whether a fault of the control API may be posted (its kind and arguments within bounds).
bool fault_postable(const SimFault& fault);
// Parses the message at the start of data. Nothing in data is trusted.
BusParse bus_parse(const uint8_t* data, size_t size, BusMessage* out, size_t* used, const char** why);
// Encodes a message of the fields its type uses; the bytes written, 0 when room is too small or
// the type unknown.
size_t bus_encode(const BusMessage& message, uint8_t* out, size_t room);

}  // namespace sim

#if !defined(_WIN32)
#pragma GCC visibility pop
#endif
