// The virtual adapter as a socketcand client (remote_bus.h): the selection read from
// CANHUB_VIRTUAL_BUS, one thread that connects, greets the channel in raw mode, hands the
// server's frames and error frames to the receive FIFO, and reconnects after a loss; and the
// write path the operations call. Everything the server sends is read through the protocol's
// own reader (socketcand/protocol.h) and checked before use: a message the protocol does not
// allow here, or one longer than remote_max_message, cuts the connection off with the reason,
// and the client connects afresh after its pause.
//
// Locks: the operations call in with g_state.lock held; the connection's socket and state are
// under g_conn_lock, taken after g_state.lock; the FIFO and the receive counters under
// g_state.rx_lock. The thread takes g_conn_lock or rx_lock alone and never g_state.lock, so a
// close can join it while holding g_state.lock. Only the thread closes the socket, under
// g_conn_lock; a write uses it only under that lock while the connection is up.
#include "sim/remote_bus.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "sim/remote_net.h"
#include "sim/sim_state.h"
#include "socketcand/protocol.h"

namespace sim {
namespace {

// The Linux CAN error class of a bus off, as socketcand's error frames carry it; every other
// class the driver hears as bus errors that are waited out.
constexpr uint32_t error_class_bus_off = 0x040;
// The thread's waits on the socket, so that a stop is seen this soon even where a shutdown
// does not wake a wait (the stop also shuts the socket down, which ends a wait at once).
constexpr uint32_t recv_slice_ms = 500;
constexpr size_t url_max = 80;

struct Remote {
    // Under g_state.lock.
    bool selected;
    bool valid;
    bool said_bad;
    char url[url_max + 1];  // as given, for messages
    uint32_t address;       // host byte order
    uint16_t port;
    char channel[sc_max_channel + 1];
    bool thread_running;
    PlatEvent stop_event;  // ends the thread's pause between attempts
    PlatEvent settled;     // signalled after every attempt, for remote_attach's wait
    // Under g_conn_lock.
    RemoteSocket socket;  // remote_no_socket when none
    bool up;              // on the channel in raw mode: writes go out
    char cut_why[160];    // a write's reason for cutting the connection off, for the thread
    // Under g_state.rx_lock.
    int64_t received;
    int64_t lost;
};

constinit Remote g_remote = {
    false, false, false, "", 0, 0, "", false, plat_no_event, plat_no_event, remote_no_socket,
    false, "",    0,     0};
constinit PlatLock g_conn_lock = {};
constinit std::atomic<bool> g_stop{false};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal number from *text up to a character not a digit, at most `max`; false when there
// is no digit, a leading zero, or it is too large.
bool take_number(const char** text, uint32_t max, uint32_t* out) {
    const char* p = *text;
    if (!is_digit(*p) || (p[0] == '0' && is_digit(p[1]))) return false;
    uint32_t value = 0;
    for (; is_digit(*p); ++p) {
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        if (value > max) return false;
    }
    *out = value;
    *text = p;
    return true;
}

// socketcand://HOST:PORT/CHANNEL, HOST a numeric IPv4 address or localhost, PORT 1..65535,
// CHANNEL letters, digits, '-' and '_', at most sc_max_channel of them.
bool parse_url(const char* url) {
    const char* p = url + sizeof remote_scheme - 1;
    uint32_t address = 0;
    if (std::strncmp(p, "localhost:", 10) == 0) {
        address = 0x7F000001;
        p += 9;
    } else {
        for (int i = 0; i < 4; ++i) {
            uint32_t part = 0;
            if (!take_number(&p, 255, &part)) return false;
            if (i < 3 && *p++ != '.') return false;
            address = address << 8 | part;
        }
    }
    uint32_t port = 0;
    if (*p++ != ':' || !take_number(&p, 65535, &port) || port == 0 || *p++ != '/') return false;
    size_t length = 0;
    for (; p[length] != '\0'; ++length) {
        const char c = p[length];
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '_';
        if (!allowed || length == sc_max_channel) return false;
    }
    if (length == 0) return false;
    g_remote.address = address;
    g_remote.port = static_cast<uint16_t>(port);
    std::memcpy(g_remote.channel, p, length + 1);
    return true;
}

// ---- The thread's side.

// Lines of the thread: said once per outage, and once when the bus is back.
struct Outage {
    bool said;     // the line about this outage was said
    bool ever_up;  // some connection reached raw mode
    bool said_overflow;
};

void say_down(Outage& outage, const char* why) {
    if (outage.said) return;
    outage.said = true;
    std::fprintf(
        stderr,
        "virtual adapter: %s the remote bus %s: %s; its operations fail with status 0x%04X until it is %s\n",
        outage.ever_up ? "lost" : "cannot reach", g_remote.url, why,
        static_cast<unsigned>(sim_status_bus_refused), outage.ever_up ? "back" : "there");
}

// Wakes the driver's reader, so that it finds the connection's change at once.
void signal_reader() {
    plat_lock(g_state.rx_lock);
    if (g_state.registered != plat_no_event) plat_event_signal(g_state.registered);
    plat_unlock(g_state.rx_lock);
}

void deliver(const AdapterMessage& message, Outage& outage) {
    plat_lock(g_state.rx_lock);
    const bool pushed = fifo_push(message);
    if (pushed) {
        ++g_remote.received;
        if (g_state.registered != plat_no_event) plat_event_signal(g_state.registered);
    } else {
        ++g_remote.lost;
    }
    plat_unlock(g_state.rx_lock);
    if (!pushed && !outage.said_overflow) {
        outage.said_overflow = true;
        std::fprintf(stderr,
                     "virtual adapter: the receive queue is full: frames of the remote bus %s are lost "
                     "(counted)\n",
                     g_remote.url);
    }
}

AdapterMessage message_of(const ScMessage& m) {
    AdapterMessage out{};
    if (m.kind == sc_error_frame) {
        // A status message, as the adapter reports its bus's conditions.
        out.type = msg_status;
        out.length = 4;
        out.data[3] = (m.error_class & error_class_bus_off) != 0 ? status_byte_bus_off
                                                                 : static_cast<uint8_t>(status_light_errors);
        return out;
    }
    out.id = m.frame.id;
    out.type = static_cast<uint8_t>((m.frame.extended ? msg_extended : msg_standard) |
                                    (m.kind == sc_rtr ? msg_remote : 0));
    out.length = m.frame.length;
    if (m.kind == sc_frame) std::memcpy(out.data, m.frame.data, m.frame.length);
    return out;
}

enum class Phase { greeting, opening, raw_request, raw };

// Takes the server's message in this phase: true when the connection goes on (with *request
// set to what to send next, if anything), false with the reason to cut it off in why.
bool take_message(const ScMessage& m, Phase* phase, ScMessage* request, bool* send, Outage& outage, char* why,
                  size_t why_size) {
    *send = false;
    switch (*phase) {
        case Phase::greeting:
            if (m.kind != sc_hi) break;
            *request = ScMessage{};
            request->kind = sc_open;
            std::memcpy(request->word, g_remote.channel, sizeof request->word);
            *send = true;
            *phase = Phase::opening;
            return true;
        case Phase::opening:
        case Phase::raw_request:
            if (m.kind == sc_error) {
                std::snprintf(why, why_size, "the server refused %s: \"%.100s\"",
                              *phase == Phase::opening ? "the channel" : "raw mode", m.text);
                return false;
            }
            if (m.kind != sc_ok) break;
            if (*phase == Phase::opening) {
                *request = ScMessage{};
                request->kind = sc_rawmode;
                *send = true;
                *phase = Phase::raw_request;
            } else {
                *phase = Phase::raw;
            }
            return true;
        case Phase::raw:
            if (m.kind == sc_frame || m.kind == sc_rtr || m.kind == sc_error_frame) {
                deliver(message_of(m), outage);
                return true;
            }
            // An answer to an echo, or a refusal of a send the server could not carry (the
            // driver's frames are all sayable, so none is expected): nothing to deliver.
            if (m.kind == sc_ok || m.kind == sc_echo || m.kind == sc_error) return true;
            break;
    }
    std::snprintf(why, why_size, "the server sent \"< %s >\" where it does not belong", sc_kind_word(m.kind));
    return false;
}

// Whether the thread should end: a stop was asked for.
bool stopping() {
    return g_stop.load();
}

// In raw mode, asks a quiet server for an echo, under the lock that keeps the driver's writes
// whole; false with the reason when the write failed.
bool send_echo(RemoteSocket socket, char* why, size_t why_size) {
    ScMessage echo{};
    echo.kind = sc_echo;
    char out[sc_max_formatted];
    const size_t n = sc_format(echo, out, sizeof out);
    plat_lock(g_conn_lock);
    const bool sent = n != 0 && remote_net_send(socket, out, n, remote_send_ms, why, why_size);
    plat_unlock(g_conn_lock);
    return sent;
}

// One connection, from the greeting until it ends; true when it reached raw mode. The reason it
// ended is written into why.
bool run_connection(RemoteSocket socket, Outage& outage, char* why, size_t why_size) {
    static constinit char buffer[4 * remote_max_message];
    size_t used = 0;
    Phase phase = Phase::greeting;
    // The handshake's bound, on the clock: a server that trickles bytes is cut off all the same.
    const int64_t handshake_end_ms = remote_net_now_ms() + remote_handshake_ms;
    int64_t heard_ms = remote_net_now_ms();  // the server's last byte
    bool echo_asked = false;                 // since that byte
    for (;;) {
        if (stopping()) {
            std::snprintf(why, why_size, "closed");
            return phase == Phase::raw;
        }
        char net_why[120] = "";
        const long got = remote_net_recv(socket, buffer + used, sizeof buffer - used, recv_slice_ms, net_why,
                                         sizeof net_why);
        const int64_t now_ms = remote_net_now_ms();
        if (phase != Phase::raw && now_ms >= handshake_end_ms) {
            std::snprintf(why, why_size, "the server did not %s within %u ms",
                          phase == Phase::greeting ? "greet" : "answer",
                          static_cast<unsigned>(remote_handshake_ms));
            return false;
        }
        if (got > 0) {
            heard_ms = now_ms;
            echo_asked = false;
        }
        if (got == -1) {
            if (phase != Phase::raw) continue;
            if (echo_asked && now_ms - heard_ms >= remote_quiet_ms + remote_answer_ms) {
                std::snprintf(why, why_size, "the server answered no echo within %u ms",
                              static_cast<unsigned>(remote_answer_ms));
                return true;
            }
            if (!echo_asked && now_ms - heard_ms >= remote_quiet_ms) {
                if (!send_echo(socket, net_why, sizeof net_why)) {
                    std::snprintf(why, why_size, "%s", net_why);
                    return true;
                }
                echo_asked = true;
            }
            continue;
        }
        if (got == 0 || got == -2) {
            std::snprintf(why, why_size, "%s", got == 0 ? "the server closed the connection" : net_why);
            return phase == Phase::raw;
        }
        used += static_cast<size_t>(got);
        size_t at = 0;
        for (;;) {
            const ScScan scan = sc_scan(buffer + at, used - at, remote_max_message);
            if (scan.kind == sc_scan_refused) {
                if (scan.reason != nullptr && std::strcmp(scan.reason, "binary data") == 0) {
                    std::snprintf(why, why_size, "the server sent binary data (byte 0x%02X)", scan.byte);
                } else {
                    std::snprintf(why, why_size, "the server broke the protocol: %s",
                                  scan.reason != nullptr ? scan.reason : "refused");
                }
                return phase == Phase::raw;
            }
            at += scan.consumed;
            if (scan.kind == sc_scan_partial) break;
            ScMessage m;
            ScParseError error;
            // `at` moved past the message already: it began scan.begin bytes into what was looked at.
            if (!sc_parse(buffer + at - scan.consumed + scan.begin, scan.length, &m, &error)) {
                std::snprintf(why, why_size, "the server sent a malformed message: %s", error.text);
                return phase == Phase::raw;
            }
            ScMessage request;
            bool send = false;
            const bool was_raw = phase == Phase::raw;
            if (!take_message(m, &phase, &request, &send, outage, why, why_size)) return was_raw;
            if (send) {
                char out[sc_max_formatted];
                const size_t n = sc_format(request, out, sizeof out);
                if (n == 0 || !remote_net_send(socket, out, n, remote_send_ms, net_why, sizeof net_why)) {
                    std::snprintf(why, why_size, "%s",
                                  n == 0 ? "the channel's name cannot be said" : net_why);
                    return false;
                }
            }
            if (!was_raw && phase == Phase::raw) {
                plat_lock(g_conn_lock);
                g_remote.up = true;
                plat_unlock(g_conn_lock);
                if (outage.said) {
                    std::fprintf(stderr, "virtual adapter: back on the remote bus %s\n", g_remote.url);
                }
                outage.said = false;
                outage.ever_up = true;
                plat_event_signal(g_remote.settled);
                signal_reader();
            }
        }
        std::memmove(buffer, buffer + at, used - at);
        used -= at;
        // sc_scan refuses a message longer than remote_max_message, so a partial one always fits.
        if (used == sizeof buffer) {
            std::snprintf(why, why_size, "the server's message is too long");
            return phase == Phase::raw;
        }
    }
}

void client_thread() {
    Outage outage{};
    for (;;) {
        if (stopping()) return;
        char why[200] = "";
        const RemoteSocket socket =
            remote_net_connect(g_remote.address, g_remote.port, remote_connect_ms, why, sizeof why);
        if (socket != remote_no_socket) {
            plat_lock(g_conn_lock);
            g_remote.socket = socket;
            g_remote.cut_why[0] = '\0';
            plat_unlock(g_conn_lock);
            run_connection(socket, outage, why, sizeof why);
            plat_lock(g_conn_lock);
            const bool was_up = g_remote.up;
            g_remote.up = false;
            g_remote.socket = remote_no_socket;
            // A write that cut the connection off knows best why.
            if (g_remote.cut_why[0] != '\0') std::snprintf(why, sizeof why, "%s", g_remote.cut_why);
            remote_net_close(socket);
            plat_unlock(g_conn_lock);
            if (was_up) signal_reader();
        }
        if (stopping()) return;
        say_down(outage, why);
        plat_event_signal(g_remote.settled);
        plat_event_wait(g_remote.stop_event, remote_retry_ms);
    }
}

void stop_thread() {
    if (!g_remote.thread_running) return;
    g_stop.store(true);
    plat_event_signal(g_remote.stop_event);
    plat_lock(g_conn_lock);
    if (g_remote.socket != remote_no_socket) remote_net_shutdown(g_remote.socket);
    plat_unlock(g_conn_lock);
    remote_net_thread_join();
    g_remote.thread_running = false;
    plat_event_destroy(g_remote.stop_event);
    plat_event_destroy(g_remote.settled);
    g_remote.stop_event = plat_no_event;
    g_remote.settled = plat_no_event;
}

}  // namespace

bool remote_select(const char* value) {
    if (std::strncmp(value, remote_scheme, sizeof remote_scheme - 1) != 0) return false;
    stop_thread();
    g_remote.selected = true;
    std::snprintf(g_remote.url, sizeof g_remote.url, "%s", value);
    g_remote.valid = std::strlen(value) <= url_max && parse_url(value);
    if (!g_remote.valid && !g_remote.said_bad) {
        g_remote.said_bad = true;
        std::fprintf(stderr,
                     "virtual adapter: CANHUB_VIRTUAL_BUS=\"%.60s\" is not a remote bus "
                     "(socketcand://HOST:PORT/CHANNEL, "
                     "HOST a numeric IPv4 address or localhost); its operations fail with status 0x%04X\n",
                     value, static_cast<unsigned>(sim_status_bus_refused));
    }
    return true;
}

void remote_forget() {
    stop_thread();
    g_remote.selected = false;
    g_remote.valid = false;
    plat_lock(g_state.rx_lock);
    g_remote.received = 0;
    g_remote.lost = 0;
    plat_unlock(g_state.rx_lock);
}

bool remote_selected() {
    return g_remote.selected;
}

AdapterStatus remote_attach() {
    if (!g_remote.valid) return sim_status_bus_refused;
    plat_lock(g_conn_lock);
    const bool up = g_remote.up;
    plat_unlock(g_conn_lock);
    if (up) return status_ok;
    if (g_remote.thread_running) return sim_status_bus_refused;
    g_remote.stop_event = plat_event_create();
    g_remote.settled = plat_event_create();
    g_stop.store(false);
    if (g_remote.stop_event == plat_no_event || g_remote.settled == plat_no_event ||
        !remote_net_thread_start(client_thread)) {
        if (g_remote.stop_event != plat_no_event) plat_event_destroy(g_remote.stop_event);
        if (g_remote.settled != plat_no_event) plat_event_destroy(g_remote.settled);
        g_remote.stop_event = plat_no_event;
        g_remote.settled = plat_no_event;
        std::fprintf(stderr, "virtual adapter: no thread for the remote bus %s\n", g_remote.url);
        return sim_status_bus_refused;
    }
    g_remote.thread_running = true;
    // The first attempt, bounded by its own time-outs: a server that is there is joined before
    // the driver's open goes on.
    plat_event_wait(g_remote.settled, remote_connect_ms + remote_handshake_ms + 1000);
    return remote_read_status() == status_rx_empty ? status_ok : sim_status_bus_refused;
}

AdapterStatus remote_transmit(const AdapterMessage& message) {
    if (!g_remote.valid || !g_remote.thread_running) return sim_status_bus_refused;
    ScMessage m{};
    m.kind = (message.type & msg_remote) != 0 ? sc_sendrtr : sc_send;
    m.frame.id = message.id;
    m.frame.extended = (message.type & msg_extended) != 0;
    m.frame.remote = (message.type & msg_remote) != 0;
    m.frame.length = message.length > sc_max_data ? sc_max_data : message.length;
    std::memcpy(m.frame.data, message.data, sizeof m.frame.data);
    char text[sc_max_formatted];
    const size_t n = sc_format(m, text, sizeof text);
    // A message the protocol cannot carry (a status message, an identifier out of range).
    if (n == 0) return sim_status_bus_refused;
    plat_lock(g_conn_lock);
    bool sent = false;
    if (g_remote.up) {
        char why[sizeof g_remote.cut_why] = "";
        sent = remote_net_send(g_remote.socket, text, n, remote_send_ms, why, sizeof why);
        if (!sent) {
            // The thread finds the connection ended, closes it and says why.
            g_remote.up = false;
            std::snprintf(g_remote.cut_why, sizeof g_remote.cut_why, "%s", why);
            remote_net_shutdown(g_remote.socket);
        }
    }
    plat_unlock(g_conn_lock);
    return sent ? status_ok : sim_status_bus_refused;
}

AdapterStatus remote_read_status() {
    plat_lock(g_conn_lock);
    const bool up = g_remote.up;
    plat_unlock(g_conn_lock);
    return up ? status_rx_empty : sim_status_bus_refused;
}

void remote_close() {
    stop_thread();
}

void remote_counters(SimCounters* out) {
    plat_lock(g_conn_lock);
    out->bus_attached = g_remote.up ? 1 : 0;
    plat_unlock(g_conn_lock);
    out->bus_threads = g_remote.thread_running ? 1 : 0;
    out->bus_tx_full = 0;
    plat_lock(g_state.rx_lock);
    out->bus_received = g_remote.received;
    out->bus_lost = g_remote.lost;
    plat_unlock(g_state.rx_lock);
}

void remote_exit() {
    // Where the system ended the thread already (Windows), nothing of it is left to stop.
    if (remote_net_exit_after_threads()) return;
    plat_lock(g_state.lock);
    stop_thread();
    plat_unlock(g_state.lock);
}

}  // namespace sim
