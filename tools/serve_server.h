// The state of `canhub serve` and what its polling thread does with it: the served ports as
// socketcand channels, the table of connections with their queues, and each connection's
// protocol (its mode, its cyclic sends and its filters). Only the polling thread touches any of
// it; the driver's receive threads reach it through the intake (serve_intake.h).
#pragma once

#include <cstdint>
#include <vector>

#include "socketcand/protocol.h"
#include "tools/serve_net.h"
#include "tools/tool_common.h"

inline constexpr int serve_max_jobs = 16;           // cyclic sends (< add >) per connection
inline constexpr int serve_max_subscriptions = 32;  // filters and subscriptions per connection
// Room a queued frame takes at most: "< frame 1FFFFFFF 999999999999.999999 1122334455667788 >\n".
inline constexpr size_t serve_frame_room = 64;
// Room kept in every queue beyond its frames for the replies to commands.
inline constexpr size_t serve_reply_room = 4096;

struct ServeLimits {
    int max_clients;       // connections at once; the ones beyond are refused
    int64_t max_line;      // bytes of one message
    int64_t queue;         // frames queued for one connection before they are dropped
    double idle_timeout;   // s without a channel, or with half a message held
    double write_timeout;  // s with a full queue and not a byte taken
};

enum ClientMode : uint8_t { mode_no_bus, mode_bcm, mode_raw };

struct CyclicJob {
    bool active;
    CanFrame frame;
    int64_t interval_us;
    double next_due;  // steady seconds
};

struct Subscription {
    bool active;
    uint16_t id;
    bool content;  // a < filter >: only frames whose masked data changed
    uint8_t mask_length;
    uint8_t mask[8];
    bool seen;
    uint8_t last_length;
    uint8_t last[8];
};

struct ServeClient {
    NetSocket socket;  // no_socket: a free entry
    int64_t number;    // connections are numbered from 1 in the order they came
    char peer[48];
    int channel;  // index into the served ports, -1 before < open >
    ClientMode mode;
    std::vector<char> in;
    size_t in_used;
    std::vector<char> out;  // queued text, out[out_begin, out_end)
    size_t out_begin;
    size_t out_end;
    size_t held_end;  // while now < hold_until only out[.., held_end) may go (see serve_clients.cpp)
    double hold_until;
    double connected_at;
    double partial_since;  // < 0: no half message held
    double stalled_since;  // < 0: the queue is not full
    int64_t frames_to_client;
    int64_t frames_from_client;
    int64_t dropped;
    CyclicJob jobs[serve_max_jobs];
    Subscription subscriptions[serve_max_subscriptions];
};

struct ServedPort {
    int port;
    HostPort* slot;
};

struct ServeServer {
    const HostApi* api;
    ServeLimits limits;
    ServedPort ports[max_port + 1];
    int port_count;
    std::vector<ServeClient> clients;  // max_clients entries
    int64_t next_number;
    int64_t connections;
    int64_t frames_from_bus[max_port + 1];
    int64_t frames_to_bus[max_port + 1];
    int64_t refused_sends;
    int64_t dropped_total;  // frames dropped for connections, those gone included
    int64_t cut_off;        // connections the server cut off
};

// Takes a new connection into a free entry (the caller has checked there is one) and greets it.
void serve_client_open(ServeServer& server, ServeClient& client, NetSocket socket, const char* peer,
                       double now);
// Closes the connection, saying why on stderr with its figures; `cut` when the server ends it.
void serve_client_close(ServeServer& server, ServeClient& client, const char* reason, bool cut);
// Reads what the connection has sent and acts on each whole message. False when it was closed.
bool serve_client_read(ServeServer& server, ServeClient& client, double now);
// Writes what may go of its queue. False when it was closed (the peer gone).
bool serve_client_flush(ServeServer& server, ServeClient& client, double now);
// A frame (or, with condition != 0, a condition) on served port index `channel`, to every client
// of it that wants it; `except` (or nullptr) is the client that sent it.
void serve_deliver(ServeServer& server, int channel, const CanFrame& frame, uint8_t condition,
                   int64_t seconds, int32_t microseconds, const ServeClient* except, double now);
// Sends the cyclic frames that are due; returns the time of the next one (or `limit`).
double serve_run_jobs(ServeServer& server, double now, double limit);
// Cuts off the connections past a time limit; returns the next time one may be (or `limit`).
double serve_check_limits(ServeServer& server, double now, double limit);
// One line per connection with its figures, on stderr.
void serve_report_figures(const ServeServer& server);
