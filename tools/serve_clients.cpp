// One socketcand connection of `canhub serve`: its messages, its modes and its queue.
//
// A connection starts with "< hi >" and no bus; "< open portN >" (or canN) puts it on a served
// port in the broadcast manager's mode, where it gets only the frames it subscribes to or filters
// for and may run cyclic sends; "< rawmode >" gives it every frame of the bus and its error
// frames. What socketcand offers beyond what the driver can do (intervals under a millisecond,
// throttled reception, identifiers the driver's 16 bits cannot hold, the control and ISO-TP
// modes) is answered with "< error ... >", and the connection goes on. A connection that breaks
// the protocol itself (binary data, a message past the line limit, text outside "< >") is cut
// off with the reason on stderr.
//
// python-can's socketcand client (4.1) reads the replies to its "open" and "rawmode" as whole
// reads that must be exactly "< ok >", and it drops one character after the last whole message
// of each read (so two messages back to back lose the second's "<" whenever a read ends between
// them). So those replies go alone (a raw connection's first frames wait a moment after its
// "< ok >"), and every other message starts with a newline, the white space between messages
// that any socketcand client skips.
#include <cstdarg>
#include <cstring>

#include "tools/text/error_frames.h"
#include "tools/serve_server.h"

namespace {

constexpr const char* command = "serve";
constexpr double raw_hold_seconds = 0.05;  // a new raw connection's frames wait this long after its < ok >
constexpr int64_t min_interval_us = 1000;  // the cyclic sends run on the poll's millisecond timer

const char* mode_word(ClientMode mode) {
    switch (mode) {
        case mode_no_bus: return "no bus";
        case mode_bcm: return "bcm";
        case mode_raw: return "raw";
    }
    return "?";
}

size_t queued(const ServeClient& c) {
    return c.out_end - c.out_begin;
}

// Appends text to the queue; frames may fill it up to the reply room, replies the rest. False
// when it does not fit.
bool enqueue(ServeClient& c, const char* text, size_t length, bool frame) {
    const size_t limit = frame ? c.out.size() - serve_reply_room : c.out.size();
    if (queued(c) + length > limit) return false;
    if (c.out_end + length > c.out.size()) {
        const size_t held = c.held_end > c.out_begin ? c.held_end - c.out_begin : 0;
        std::memmove(c.out.data(), c.out.data() + c.out_begin, queued(c));
        c.out_end -= c.out_begin;
        c.out_begin = 0;
        c.held_end = held;
    }
    std::memcpy(c.out.data() + c.out_end, text, length);
    c.out_end += length;
    return true;
}

// A message to the client; `bare` leaves out the newline before it (see above).
void say(ServeServer& server, ServeClient& c, const ScMessage& message, bool bare = false) {
    char text[sc_max_formatted + 2];
    text[0] = '\n';
    const size_t skip = bare ? 0 : 1;
    const size_t n = sc_format(message, text + skip, sizeof text - skip);
    if (n == 0) return;
    if (!enqueue(c, text, n + skip, false)) {
        // Even the room kept for replies is full: a client that sends commands and reads none
        // of the answers.
        serve_client_close(server, c, "its queue is full and it reads none of the replies", true);
    }
}

void say_ok(ServeServer& server, ServeClient& c) {
    ScMessage m{};
    m.kind = sc_ok;
    say(server, c, m, true);
}

void say_error(ServeServer& server, ServeClient& c, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void say_error(ServeServer& server, ServeClient& c, const char* format, ...) {
    ScMessage m{};
    m.kind = sc_error;
    va_list args;
    va_start(args, format);
    std::vsnprintf(m.text, sizeof m.text, format, args);
    va_end(args);
    say(server, c, m);
}

int channel_of(const ServeServer& server, const char* name) {
    for (const char* prefix : {"port", "can"}) {
        const size_t n = std::strlen(prefix);
        if (std::strncmp(name, prefix, n) != 0) continue;
        const char* digits = name + n;
        // "port0".."port15" exactly: no sign, no leading zero, no trailing text.
        if (digits[0] < '0' || digits[0] > '9' || (digits[0] == '0' && digits[1] != '\0')) return -1;
        int port = 0;
        for (const char* p = digits; *p != '\0'; ++p) {
            if (*p < '0' || *p > '9' || port > max_port) return -1;
            port = port * 10 + (*p - '0');
        }
        for (int i = 0; i < server.port_count; ++i) {
            if (server.ports[i].port == port) return i;
        }
        return -1;
    }
    return -1;
}

// The protocol's frame as the driver's record; false after an error reply when it does not fit.
bool driver_frame(ServeServer& server, ServeClient& c, const ScFrame& f, CanFrame* out) {
    if (f.id > 0xFFFF) {
        say_error(server, c, "identifier %X does not map: the driver's identifiers have 16 bits", f.id);
        return false;
    }
    if (f.extended != (f.id > 0x7FF)) {
        say_error(
            server, c,
            "extended identifier %08X does not map: the driver sends identifiers up to 7FF as standard ones",
            f.id);
        return false;
    }
    *out = CanFrame{};
    out->identifier = static_cast<uint16_t>(f.id);
    out->remote = f.remote ? 1 : 0;
    out->length = f.length;
    if (!f.remote) std::memcpy(out->data, f.data, f.length);
    return true;
}

// Sends a frame to the bus through the connection's port, and gives it to the port's other
// clients, which the driver does not (a port never hears its own frames).
void send_to_bus(ServeServer& server, ServeClient* c, int channel, const CanFrame& frame, double now) {
    const ServedPort& port = server.ports[channel];
    const uint8_t result = server.api->send(port.slot->handle, &frame);
    if (result != 0) {
        ++server.refused_sends;
        if (c != nullptr) say_error(server, *c, "the driver refused the frame (result %u)", result);
        return;
    }
    ++server.frames_to_bus[channel];
    int64_t seconds = 0;
    int32_t micros = 0;
    wall_clock(&seconds, &micros);
    serve_deliver(server, channel, frame, 0, seconds, micros, c, now);
}

bool subscription_passes(Subscription& s, const CanFrame& frame) {
    if (!s.content || s.mask_length == 0) return true;
    bool changed = !s.seen || frame.length != s.last_length;
    for (int i = 0; i < s.mask_length && i < 8; ++i) {
        if (((frame.data[i] ^ s.last[i]) & s.mask[i]) != 0) changed = true;
    }
    s.seen = true;
    s.last_length = frame.length;
    std::memcpy(s.last, frame.data, sizeof s.last);
    return changed;
}

bool bcm_wants(ServeClient& c, const CanFrame& frame) {
    bool wanted = false;
    for (Subscription& s : c.subscriptions) {
        if (s.active && s.id == frame.identifier && subscription_passes(s, frame)) wanted = true;
    }
    return wanted;
}

Subscription* find_subscription(ServeClient& c, uint16_t id) {
    for (Subscription& s : c.subscriptions) {
        if (s.active && s.id == id) return &s;
    }
    return nullptr;
}

CyclicJob* find_job(ServeClient& c, uint16_t id) {
    for (CyclicJob& j : c.jobs) {
        if (j.active && j.frame.identifier == id) return &j;
    }
    return nullptr;
}

void end_bcm(ServeClient& c) {
    for (CyclicJob& j : c.jobs) j = CyclicJob{};
    for (Subscription& s : c.subscriptions) s = Subscription{};
}

bool interval_of(ServeServer& server, ServeClient& c, const ScMessage& m, int64_t* us) {
    *us = m.seconds * 1000000 + m.microseconds;
    if (*us != 0 && *us < min_interval_us) {
        say_error(server, c,
                  "an interval of %lld us does not map: this server's timer counts whole milliseconds",
                  static_cast<long long>(*us));
        return false;
    }
    return true;
}

void on_add(ServeServer& server, ServeClient& c, const ScMessage& m, double now) {
    CanFrame frame{};
    int64_t us = 0;
    if (!interval_of(server, c, m, &us) || !driver_frame(server, c, m.frame, &frame)) return;
    if (us == 0) {
        // No interval: the broadcast manager sends such a job once.
        send_to_bus(server, &c, c.channel, frame, now);
        return;
    }
    CyclicJob* job = find_job(c, frame.identifier);
    if (job == nullptr) {
        for (CyclicJob& j : c.jobs) {
            if (!j.active) {
                job = &j;
                break;
            }
        }
    }
    if (job == nullptr) {
        say_error(server, c, "no room for another cyclic send (at most %d per connection)", serve_max_jobs);
        return;
    }
    *job = CyclicJob{true, frame, us, now};
}

void on_subscribe(ServeServer& server, ServeClient& c, const ScMessage& m, bool content) {
    if (m.seconds != 0 || m.microseconds != 0) {
        say_error(server, c, "throttled reception does not map onto this server; give 0 0");
        return;
    }
    CanFrame frame{};
    ScFrame f = m.frame;
    f.length = 0;
    if (!driver_frame(server, c, f, &frame)) return;
    Subscription* s = find_subscription(c, frame.identifier);
    if (s == nullptr) {
        for (Subscription& free_entry : c.subscriptions) {
            if (!free_entry.active) {
                s = &free_entry;
                break;
            }
        }
    }
    if (s == nullptr) {
        say_error(server, c, "no room for another filter (at most %d per connection)",
                  serve_max_subscriptions);
        return;
    }
    *s = Subscription{};
    s->active = true;
    s->id = frame.identifier;
    s->content = content;
    if (content) {
        s->mask_length = m.frame.length;
        std::memcpy(s->mask, m.frame.data, sizeof s->mask);
    }
}

void on_message(ServeServer& server, ServeClient& c, const ScMessage& m, double now) {
    ScMessage reply{};
    switch (m.kind) {
        case sc_echo:
            reply.kind = sc_echo;
            say(server, c, reply);
            return;
        case sc_open: {
            if (c.mode != mode_no_bus) {
                say_error(server, c, "a channel is open already");
                return;
            }
            const int channel = channel_of(server, m.word);
            if (channel < 0) {
                char names[16 * 8] = "";
                for (int i = 0; i < server.port_count; ++i) {
                    const size_t used = std::strlen(names);
                    std::snprintf(names + used, sizeof names - used, " port%d", server.ports[i].port);
                }
                say_error(server, c, "no channel %s here; served:%s", m.word, names);
                return;
            }
            c.channel = channel;
            c.mode = mode_bcm;
            say_ok(server, c);
            return;
        }
        default: break;
    }
    if (c.mode == mode_no_bus) {
        say_error(server, c, "'%s' needs a channel: send < open portN > first", sc_kind_word(m.kind));
        return;
    }
    CanFrame frame{};
    switch (m.kind) {
        case sc_rawmode:
            end_bcm(c);
            c.mode = mode_raw;
            say_ok(server, c);
            // Frames from now on wait a moment behind the < ok >, so that a client reading it
            // as a whole read of its own (python-can) gets it alone.
            c.held_end = c.out_end;
            c.hold_until = now + raw_hold_seconds;
            return;
        case sc_bcmmode:
            if (c.mode == mode_raw) end_bcm(c);
            c.mode = mode_bcm;
            say_ok(server, c);
            return;
        case sc_send:
        case sc_sendrtr:
            ++c.frames_from_client;
            if (driver_frame(server, c, m.frame, &frame)) send_to_bus(server, &c, c.channel, frame, now);
            return;
        case sc_controlmode:
        case sc_isotpmode:
            say_error(server, c, "the %s does not map onto this server",
                      m.kind == sc_controlmode ? "control mode" : "ISO-TP mode");
            return;
        default: break;
    }
    if (c.mode != mode_bcm) {
        say_error(server, c, "'%s' is not a raw mode command (send < bcmmode > first)",
                  m.kind == sc_other ? m.word : sc_kind_word(m.kind));
        return;
    }
    switch (m.kind) {
        case sc_add: on_add(server, c, m, now); return;
        case sc_update: {
            if (!driver_frame(server, c, m.frame, &frame)) return;
            CyclicJob* job = find_job(c, frame.identifier);
            if (job == nullptr) {
                say_error(server, c, "no cyclic send of %X to update", m.frame.id);
                return;
            }
            job->frame = frame;
            return;
        }
        case sc_delete: {
            CyclicJob* job = m.frame.id <= 0xFFFF ? find_job(c, static_cast<uint16_t>(m.frame.id)) : nullptr;
            if (job == nullptr) {
                say_error(server, c, "no cyclic send of %X to delete", m.frame.id);
                return;
            }
            *job = CyclicJob{};
            return;
        }
        case sc_subscribe: on_subscribe(server, c, m, false); return;
        case sc_filter: on_subscribe(server, c, m, true); return;
        case sc_unsubscribe: {
            Subscription* s =
                m.frame.id <= 0xFFFF ? find_subscription(c, static_cast<uint16_t>(m.frame.id)) : nullptr;
            if (s == nullptr) {
                say_error(server, c, "no filter or subscription of %X", m.frame.id);
                return;
            }
            *s = Subscription{};
            return;
        }
        default:
            say_error(server, c, "unknown command '%s' (or one that does not map onto this server)",
                      m.kind == sc_other ? m.word : sc_kind_word(m.kind));
            return;
    }
}

}  // namespace

void serve_client_open(ServeServer& server, ServeClient& c, NetSocket socket, const char* peer, double now) {
    c.socket = socket;
    c.number = ++server.next_number;
    ++server.connections;
    std::snprintf(c.peer, sizeof c.peer, "%s", peer);
    c.channel = -1;
    c.mode = mode_no_bus;
    c.in.assign(static_cast<size_t>(server.limits.max_line) + 1, '\0');
    c.in_used = 0;
    c.out.assign(static_cast<size_t>(server.limits.queue) * serve_frame_room + serve_reply_room, '\0');
    c.out_begin = c.out_end = c.held_end = 0;
    c.hold_until = 0;
    c.connected_at = now;
    c.partial_since = -1;
    c.stalled_since = -1;
    c.frames_to_client = c.frames_from_client = c.dropped = 0;
    end_bcm(c);
    ScMessage hi{};
    hi.kind = sc_hi;
    say(server, c, hi, true);
}

void serve_client_close(ServeServer& server, ServeClient& c, const char* reason, bool cut) {
    if (c.socket == no_socket) return;
    char where[32] = "";
    if (c.channel >= 0)
        std::snprintf(where, sizeof where, " port%d %s", server.ports[c.channel].port, mode_word(c.mode));
    report(command, "connection %lld (%s%s) %s%s: %lld frames to it, %lld from it, %lld dropped",
           static_cast<long long>(c.number), c.peer, where, cut ? "cut off: " : "closed: ", reason,
           static_cast<long long>(c.frames_to_client), static_cast<long long>(c.frames_from_client),
           static_cast<long long>(c.dropped));
    if (cut) ++server.cut_off;
    net_close(c.socket);
    c.socket = no_socket;
    c.channel = -1;
    c.mode = mode_no_bus;
    end_bcm(c);
    // The buffers go with the connection, so a thousand idle ones cost nothing once gone.
    c.in = std::vector<char>{};
    c.out = std::vector<char>{};
    c.in_used = c.out_begin = c.out_end = c.held_end = 0;
}

bool serve_client_read(ServeServer& server, ServeClient& c, double now) {
    const size_t room = c.in.size() - c.in_used;
    const long n = net_recv(c.socket, c.in.data() + c.in_used, room);
    if (n == 0) {
        serve_client_close(server, c,
                           c.in_used > 0 ? "closed by the peer with half a message" : "closed by the peer",
                           false);
        return false;
    }
    if (n == -2) {
        char reason[96];
        std::snprintf(reason, sizeof reason, "read failed (%s)", net_last_error());
        serve_client_close(server, c, reason, false);
        return false;
    }
    if (n < 0) return true;
    c.in_used += static_cast<size_t>(n);
    size_t at = 0;
    while (c.socket != no_socket) {
        const ScScan scan =
            sc_scan(c.in.data() + at, c.in_used - at, static_cast<size_t>(server.limits.max_line));
        if (scan.kind == sc_scan_refused) {
            char reason[96];
            if (scan.byte != 0 || std::strcmp(scan.reason, "binary data") == 0) {
                std::snprintf(reason, sizeof reason, "sent %s (byte 0x%02X)", scan.reason, scan.byte);
            } else if (std::strcmp(scan.reason, "a message longer than the line limit") == 0) {
                std::snprintf(reason, sizeof reason, "sent a message longer than %lld bytes",
                              static_cast<long long>(server.limits.max_line));
            } else {
                std::snprintf(reason, sizeof reason, "sent %s", scan.reason);
            }
            serve_client_close(server, c, reason, true);
            return false;
        }
        at += scan.consumed;
        if (scan.kind == sc_scan_partial) break;
        ScMessage message{};
        ScParseError error{};
        if (!sc_parse(c.in.data() + scan.begin + (at - scan.consumed), scan.length, &message, &error)) {
            say_error(server, c, "%s", error.text);
        } else {
            on_message(server, c, message, now);
        }
    }
    if (c.socket == no_socket) return false;
    std::memmove(c.in.data(), c.in.data() + at, c.in_used - at);
    c.in_used -= at;
    if (c.in_used == 0) {
        c.partial_since = -1;
    } else if (c.partial_since < 0 || at > 0) {
        c.partial_since = now;
    }
    return true;
}

bool serve_client_flush(ServeServer& server, ServeClient& c, double now) {
    while (queued(c) > 0) {
        size_t end = c.out_end;
        if (now < c.hold_until && c.held_end < end) end = c.held_end > c.out_begin ? c.held_end : c.out_begin;
        if (end <= c.out_begin) break;
        const long n = net_send(c.socket, c.out.data() + c.out_begin, end - c.out_begin);
        if (n == -2) {
            char reason[96];
            std::snprintf(reason, sizeof reason, "write failed (%s)", net_last_error());
            serve_client_close(server, c, reason, false);
            return false;
        }
        if (n == 0) break;
        c.out_begin += static_cast<size_t>(n);
        c.stalled_since = -1;
    }
    if (queued(c) == 0) {
        c.out_begin = c.out_end = 0;
        c.held_end = 0;
    }
    return true;
}

void serve_deliver(ServeServer& server, int channel, const CanFrame& frame, uint8_t condition,
                   int64_t seconds, int32_t microseconds, const ServeClient* except, double now) {
    ScMessage m{};
    m.seconds = seconds;
    m.microseconds = microseconds;
    if (condition != 0) {
        m.kind = sc_error_frame;
        m.error_class = error_frame_of_result(condition).id & CAN_ERR_MASK;
    } else {
        m.kind = frame.remote != 0 ? sc_rtr : sc_frame;
        m.frame.id = frame.identifier;
        m.frame.extended = frame.identifier > 0x7FF;
        m.frame.remote = frame.remote != 0;
        m.frame.length = frame.length > 8 ? 8 : frame.length;
        std::memcpy(m.frame.data, frame.data, sizeof m.frame.data);
    }
    char text[serve_frame_room];
    text[0] = '\n';
    size_t n = 0;  // formatted once, for the first client that wants it
    for (ServeClient& c : server.clients) {
        if (c.socket == no_socket || c.channel != channel || &c == except) continue;
        if (c.mode == mode_no_bus) continue;
        if (c.mode == mode_bcm && (condition != 0 || !bcm_wants(c, frame))) continue;
        if (n == 0) {
            n = sc_format(m, text + 1, sizeof text - 1);
            if (n == 0) return;
            ++n;
        }
        if (!enqueue(c, text, n, true)) {
            ++c.dropped;
            ++server.dropped_total;
            if (c.stalled_since < 0) c.stalled_since = now;
            continue;
        }
        ++c.frames_to_client;
    }
}

double serve_run_jobs(ServeServer& server, double now, double limit) {
    double next = limit;
    for (ServeClient& c : server.clients) {
        if (c.socket == no_socket || c.mode != mode_bcm) continue;
        for (CyclicJob& j : c.jobs) {
            if (!j.active) continue;
            if (j.next_due <= now) {
                send_to_bus(server, &c, c.channel, j.frame, now);
                if (c.socket == no_socket) break;
                const double interval = static_cast<double>(j.interval_us) / 1e6;
                j.next_due += interval;
                // A server held up past a whole interval sends once and starts afresh, rather
                // than sending the missed ones in a burst.
                if (j.next_due <= now) j.next_due = now + interval;
            }
            if (j.active && j.next_due < next) next = j.next_due;
        }
    }
    return next;
}

double serve_check_limits(ServeServer& server, double now, double limit) {
    double next = limit;
    const ServeLimits& l = server.limits;
    for (ServeClient& c : server.clients) {
        if (c.socket == no_socket) continue;
        char reason[96];
        if (c.mode == mode_no_bus) {
            const double due = c.connected_at + l.idle_timeout;
            if (now >= due) {
                std::snprintf(reason, sizeof reason, "opened no channel within %g s", l.idle_timeout);
                serve_client_close(server, c, reason, true);
                continue;
            }
            if (due < next) next = due;
        }
        if (c.partial_since >= 0) {
            const double due = c.partial_since + l.idle_timeout;
            if (now >= due) {
                std::snprintf(reason, sizeof reason, "held half a message for %g s", l.idle_timeout);
                serve_client_close(server, c, reason, true);
                continue;
            }
            if (due < next) next = due;
        }
        if (c.stalled_since >= 0 && queued(c) > 0) {
            const double due = c.stalled_since + l.write_timeout;
            if (now >= due) {
                std::snprintf(reason, sizeof reason,
                              "took no data for %g s with its queue full (it does not read)",
                              l.write_timeout);
                serve_client_close(server, c, reason, true);
                continue;
            }
            if (due < next) next = due;
        }
        if (c.hold_until > now && c.hold_until < next) next = c.hold_until;
    }
    return next;
}

void serve_report_figures(const ServeServer& server) {
    int open = 0;
    for (const ServeClient& c : server.clients) {
        if (c.socket == no_socket) continue;
        ++open;
        char where[32] = "no channel";
        if (c.channel >= 0)
            std::snprintf(where, sizeof where, "port%d %s", server.ports[c.channel].port, mode_word(c.mode));
        report(command,
               "connection %lld (%s, %s): %lld frames to it, %lld from it, %lld dropped, %lld bytes queued",
               static_cast<long long>(c.number), c.peer, where, static_cast<long long>(c.frames_to_client),
               static_cast<long long>(c.frames_from_client), static_cast<long long>(c.dropped),
               static_cast<long long>(queued(c)));
    }
    report(command, "%d connections open, %lld in all; %lld frames dropped for slow clients", open,
           static_cast<long long>(server.connections), static_cast<long long>(server.dropped_total));
}
