// `canhub serve`: the driver's ports on the network, in the socketcand protocol, so that any
// socketcand client (python-can's, cannelloni's, another canhub) reaches the bus over TCP. Each
// served port N is the channel "portN" (also "canN"). One thread polls the listening socket and
// every connection; the driver's receive threads hand frames over through the intake, so the
// bus never waits for the network: a connection that reads too slowly has frames dropped and
// counted, one that reads nothing or breaks the protocol is cut off alone.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "adapter/bit_rates.h"
#include "tools/adapter_loss.h"
#include "tools/serve_intake.h"
#include "tools/serve_net.h"
#include "tools/serve_server.h"
#include "tools/system/stop_signal.h"
#include "tools/tool_common.h"

namespace {

constexpr const char* command = "serve";
constexpr const char* default_host = "127.0.0.1";
constexpr int64_t default_clients = 64;
constexpr int64_t max_clients = 4096;
constexpr int64_t default_line = 1024;
constexpr int64_t default_queue = 4096;  // frames; about a second of a full bus at 500K
constexpr int64_t max_queue = 1000000;
constexpr double default_idle = 10;
constexpr double default_write = 10;
constexpr size_t intake_capacity = 65536;  // frames; some seconds of a full bus at 1M
constexpr int accepts_per_round = 64;      // so a flood of connections cannot starve the others

struct ServeArgs {
    const char* bitrate;
    char host[64];
    uint16_t listen_port;
    ServeLimits limits;
    double stats;  // 0: none
    bool wanted[max_port + 1];
};

// What the option table fills; parse_arguments checks it and carries it into ServeArgs.
struct ServeOptions {
    const char* bitrate;
    const char* listen;  // HOST:PORT, or null for the default
    int64_t max_clients;
    int64_t max_line;
    int64_t queue;
    double idle_timeout;
    double write_timeout;
    double stats;
};

void print_usage(std::FILE* out);

constexpr OptionRow rows[] = {
    {"--listen", 0, option_text, offsetof(ServeOptions, listen), "HOST:PORT", "listening address", 0, 0,
     "the IPv4 address to listen on; PORT 0 takes any free port,\nsaid on stderr", "127.0.0.1:0", nullptr},
    {"--max-clients", 0, option_integer, offsetof(ServeOptions, max_clients), "N", "client limit", 1,
     max_clients, "connections at once ({min}..{max}); more are refused", "8", nullptr},
    {"--max-line", 0, option_integer, offsetof(ServeOptions, max_line), "N", "line limit", 64, 65536,
     "bytes in one message ({min}..{max}); a longer one cuts the\nconnection off", "512", nullptr},
    {"--queue", 0, option_integer, offsetof(ServeOptions, queue), "N", "queue", 16, max_queue,
     "frames queued for one connection ({min}..{max}); beyond it a\nslow reader's frames are dropped and "
     "counted",
     "100", nullptr},
    {"--idle-timeout", 0, option_decimal, offsetof(ServeOptions, idle_timeout), "S", "idle timeout", 0,
     1000000,
     "cut off a connection that opens no channel, or holds half a\nmessage, for S seconds (at most {max})",
     "2.5", nullptr},
    {"--write-timeout", 0, option_decimal, offsetof(ServeOptions, write_timeout), "S", "write timeout", 0,
     1000000,
     "cut off a connection whose queue is full and that takes no\nbyte for S seconds (at most {max})", "2.5",
     nullptr},
    {"--stats", 0, option_decimal, offsetof(ServeOptions, stats), "S", "stats interval", 0, 1000000,
     "every S seconds, each connection's figures on stderr\n(natively also on SIGUSR1)", "1", nullptr},
    bitrate_option(offsetof(ServeOptions, bitrate),
                   "bit rate for the adapter: {bitrates} (default {bitrate})"),
};

void print_usage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: canhub serve [options] PORT...\n"
                 "Serves the given driver ports (0..%d) on the network in the socketcand protocol, until\n"
                 "Ctrl-C. Port N is the channel portN (also canN): a client opens it with < open port0 >\n"
                 "and its frames go to the bus through that port, to the port's other clients, and (as\n"
                 "the driver's ports of one process form a bus) to the other served ports.\n"
                 "\n"
                 "socketcand has no authentication: whoever reaches the address reads and writes the bus.\n"
                 "The default address is this machine's loopback only; to reach it from elsewhere, use an\n"
                 "SSH tunnel (ssh -L 29536:127.0.0.1:29536 HOST) rather than --listen 0.0.0.0.\n"
                 "\n"
                 "Options:\n",
                 max_port);
    print_option_rows(serve_options, out);
    std::fprintf(out,
                 "Defaults: --listen %s:%u, --max-clients %lld, --max-line %lld, --queue %lld,\n"
                 "--idle-timeout %g, --write-timeout %g, no --stats.\n"
                 "\n"
                 "The protocol: raw mode (< rawmode >: every frame as < frame ID SECS.USECS DATA >, error\n"
                 "frames as < error CLASS SECS.USECS >), < send ID LEN DATA >, < sendrtr ID LEN >,\n"
                 "< echo >, and the broadcast manager's mode: < add S US ID LEN DATA > (cyclic send,\n"
                 "intervals of 1 ms and up), < update >, < delete >, < subscribe 0 0 ID >, < filter 0 0\n"
                 "ID LEN MASK >, < unsubscribe ID >. Identifiers go up to FFFF, above 7FF extended, as\n"
                 "the driver's. What does not map onto the driver is answered with < error ... >.\n"
                 "\n"
                 "Exit status: 0; 1 when the driver or the listening socket could not start, or frames\n"
                 "from the bus were lost before any connection saw them; 2 for bad arguments.\n"
                 "\n"
                 "Examples:\n"
                 "  canhub serve 0 1                     port0 and port1 on 127.0.0.1:29536\n"
                 "  canhub serve --listen 127.0.0.1:0 0  any free port\n"
                 "  python3 -c 'import can; b = can.Bus(interface=\"socketcand\", host=\"127.0.0.1\",\n"
                 "      port=29536, channel=\"port0\"); print(b.recv(5))'\n",
                 default_host, sc_default_port, static_cast<long long>(default_clients),
                 static_cast<long long>(default_line), static_cast<long long>(default_queue), default_idle,
                 default_write);
}

// A numeric IPv4 address: four decimal parts 0..255, as the system's own reading takes it.
bool is_ipv4_address(const char* text) {
    int parts = 0;
    const char* p = text;
    for (;;) {
        int value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p++ - '0');
            if (++digits > 3 || value > 255) return false;
        }
        if (digits == 0) return false;
        ++parts;
        if (*p == '\0') return parts == 4;
        if (*p++ != '.' || parts == 4) return false;
    }
}

bool parse_listen(const char* text, ServeArgs& args) {
    const char* colon = std::strrchr(text, ':');
    if (colon == nullptr || colon == text || static_cast<size_t>(colon - text) >= sizeof args.host) {
        usage_error(command, "--listen '%.40s' is not HOST:PORT", text);
        return false;
    }
    std::memcpy(args.host, text, static_cast<size_t>(colon - text));
    args.host[colon - text] = '\0';
    if (!is_ipv4_address(args.host)) {
        usage_error(command, "--listen '%.40s': the host is not an IPv4 address like 127.0.0.1", text);
        return false;
    }
    int64_t port = 0;
    SyntaxError error{};
    if (!parse_number(colon + 1, "listening port", 0, 65535, &port, &error)) {
        usage_error(command, "%s", error.text);
        return false;
    }
    args.listen_port = static_cast<uint16_t>(port);
    return true;
}

int parse_arguments(int argc, char** argv, ServeArgs& args) {
    ServeOptions options{default_bit_rate.word, nullptr,      default_clients, default_line,
                         default_queue,         default_idle, default_write,   0};
    int words = 0;
    if (const int status = read_options(serve_options, argc, argv, &options, &words); status >= 0)
        return status;
    args = ServeArgs{};
    args.bitrate = options.bitrate;
    std::snprintf(args.host, sizeof args.host, "%s", default_host);
    args.listen_port = sc_default_port;
    if (options.listen != nullptr && !parse_listen(options.listen, args)) return exit_usage;
    args.limits = ServeLimits{static_cast<int>(options.max_clients), options.max_line, options.queue,
                              options.idle_timeout, options.write_timeout};
    args.stats = options.stats;
    SyntaxError error{};
    bool any = false;
    for (int i = 1; i <= words; ++i) {
        int port = 0;
        if (!parse_port(argv[i], &port, &error)) return usage_error(command, "%s", error.text);
        if (args.wanted[port]) return usage_error(command, "port %d given twice", port);
        args.wanted[port] = true;
        any = true;
    }
    if (!any) return usage_error(command, "no port given");
    return -1;
}

bool is_loopback(const char* host) {
    return std::strncmp(host, "127.", 4) == 0;
}

int milliseconds_until(double now, double when) {
    if (when <= now) return 0;
    const double ms = (when - now) * 1000.0 + 1.0;  // rounded up, so the wait never ends early
    return ms > 3600000.0 ? 3600000 : static_cast<int>(ms);
}

// Starts the sockets and listens; false, said on stderr, when either fails.
bool start_listening(const ServeArgs& args, NetSocket* listener, uint16_t* bound) {
    char error[160] = "";
    if (!net_start(error, sizeof error)) {
        report(command, "%s", error);
        return false;
    }
    if (!net_listen(args.host, args.listen_port, 128, listener, bound, error, sizeof error)) {
        report(command, "%s", error);
        net_finish();
        return false;
    }
    return true;
}

// Opens every wanted port as a channel of the server, and names them for the first line. A
// refused one closes those already open and unloads the driver, so nothing is left open.
bool open_ports(const ServeArgs& args, HostApi& api, HostPort* slots, ServeServer& server, char* names,
                size_t size) {
    int opened = 0;
    for (int port = 0; port <= max_port; ++port) {
        if (!args.wanted[port]) continue;
        if (!open_host_port(command, api, port, args.bitrate, slots[opened])) {
            for (int k = 0; k < opened; ++k) close_host_port(api, slots[k]);
            host_api_unload(api);
            return false;
        }
        server.ports[opened] = ServedPort{port, &slots[opened]};
        ++opened;
        const size_t used = std::strlen(names);
        std::snprintf(names + used, size - used, " port%d", port);
    }
    server.port_count = opened;
    return true;
}

// What the polling loop keeps from one round to the next.
struct Rounds {
    NetSocket listener;
    std::vector<NetPoll> polls;
    std::vector<int> poll_client;  // the client index of each poll entry after the listener
    std::vector<IntakeEntry> taken;
    double next_stats;          // 0: no --stats
    double accept_pause_until;  // after the system refused a connection for want of descriptors
    int64_t intake_overflow;
    int64_t reported_overflow;
};

// Runs what is due and waits on the sockets until one is ready or the next deadline (cyclic
// sends, the connections' time limits, the figures). False when the wait failed.
bool wait_for_sockets(ServeServer& server, Rounds& r) {
    const double now = steady_seconds();
    double next = now + 3600;
    next = serve_run_jobs(server, now, next);
    next = serve_check_limits(server, now, next);
    if (r.next_stats > 0 && r.next_stats < next) next = r.next_stats;
    if (r.accept_pause_until > now && r.accept_pause_until < next) next = r.accept_pause_until;

    r.polls.clear();
    r.poll_client.clear();
    r.polls.push_back(NetPoll{r.listener, now >= r.accept_pause_until, false, false, false, false});
    for (size_t i = 0; i < server.clients.size(); ++i) {
        const ServeClient& c = server.clients[i];
        if (c.socket == no_socket) continue;
        const bool pending = c.out_end > c.out_begin && !(now < c.hold_until && c.held_end <= c.out_begin);
        r.polls.push_back(NetPoll{c.socket, true, pending, false, false, false});
        r.poll_client.push_back(static_cast<int>(i));
    }
    const int ready =
        net_poll(r.polls.data(), static_cast<int>(r.polls.size()), milliseconds_until(now, next));
    if (ready < 0) {
        report(command, "waiting on the sockets failed (%s)", net_last_error());
        return false;
    }
    return true;
}

// New connections, a bounded number per round; beyond --max-clients one is told and closed.
void accept_connections(ServeServer& server, Rounds& r, double now) {
    int open_clients = 0;
    for (const ServeClient& c : server.clients) open_clients += c.socket != no_socket ? 1 : 0;
    for (int k = 0; k < accepts_per_round; ++k) {
        char peer[48];
        bool refused = false;
        const NetSocket s = net_accept(r.listener, peer, sizeof peer, &refused);
        if (s == no_socket) {
            if (refused) {
                report(command, "the system refused a connection (%s); accepting again in a second",
                       net_last_error());
                r.accept_pause_until = now + 1;
            }
            break;
        }
        ServeClient* free_entry = nullptr;
        for (ServeClient& c : server.clients) {
            if (c.socket == no_socket) {
                free_entry = &c;
                break;
            }
        }
        if (free_entry == nullptr) {
            static const char refusal[] = "< error too many clients >\n";
            net_send(s, refusal, sizeof refusal - 1);
            net_close(s);
            ++server.cut_off;
            report(command, "connection from %s refused: %d clients already (--max-clients)", peer,
                   open_clients);
            continue;
        }
        serve_client_open(server, *free_entry, s, peer, now);
        ++open_clients;
    }
}

// What the connections sent. An entry whose socket is no longer the one polled was closed
// since the poll, and is passed over.
void read_connections(ServeServer& server, const Rounds& r, double now) {
    for (size_t k = 1; k < r.polls.size(); ++k) {
        ServeClient& c = server.clients[static_cast<size_t>(r.poll_client[k - 1])];
        if (c.socket != r.polls[k].socket) continue;
        if (r.polls[k].readable || r.polls[k].failed) {
            if (!serve_client_read(server, c, now)) continue;
        }
    }
}

// What the bus brought, to the connections that want it; a full intake is said as it happens.
void deliver_from_bus(ServeServer& server, Intake& intake, Rounds& r, double now) {
    int64_t overflow = 0;
    intake_take(intake, r.taken, &overflow);
    for (const IntakeEntry& e : r.taken) {
        int channel = -1;
        for (int i = 0; i < server.port_count; ++i) {
            if (server.ports[i].port == e.port) channel = i;
        }
        if (channel < 0) continue;
        if (e.condition == 0) ++server.frames_from_bus[channel];
        serve_deliver(server, channel, e.frame, e.condition, e.seconds, e.microseconds, nullptr, now);
    }
    r.intake_overflow = overflow;
    if (r.intake_overflow > r.reported_overflow) {
        report(command, "lost %lld frames from the bus: the server's intake was full (total %lld)",
               static_cast<long long>(r.intake_overflow - r.reported_overflow),
               static_cast<long long>(r.intake_overflow));
        r.reported_overflow = r.intake_overflow;
    }
}

// Serves until a stop signal; false when waiting on the sockets failed.
bool serve_until_stopped(ServeServer& server, Intake& intake, Rounds& r, const ServeArgs& args) {
    while (g_running.load()) {
        if (!wait_for_sockets(server, r)) return false;
        const double now = steady_seconds();
        if (r.polls[0].readable) accept_connections(server, r, now);
        read_connections(server, r, now);
        deliver_from_bus(server, intake, r, now);
        // Everything queued goes out as far as each connection takes it.
        for (ServeClient& c : server.clients) {
            if (c.socket != no_socket && c.out_end > c.out_begin) serve_client_flush(server, c, now);
        }
        if (net_figures_requested() || (r.next_stats > 0 && now >= r.next_stats)) {
            serve_report_figures(server);
            if (r.next_stats > 0 && now >= r.next_stats) r.next_stats = now + args.stats;
        }
    }
    return true;
}

void report_summary(const ServeServer& server, int64_t intake_overflow, const BusLoss& bus) {
    const int64_t bus_loss = bus_loss_total(bus);
    int64_t from_bus = 0;
    int64_t to_bus = 0;
    for (int i = 0; i < server.port_count; ++i) {
        from_bus += server.frames_from_bus[i];
        to_bus += server.frames_to_bus[i];
    }
    report(command,
           "served %lld connections (%lld cut off); %lld frames from the bus, %lld to it (%lld refused by "
           "the driver); "
           "%lld frames dropped for slow clients",
           static_cast<long long>(server.connections), static_cast<long long>(server.cut_off),
           static_cast<long long>(from_bus), static_cast<long long>(to_bus),
           static_cast<long long>(server.refused_sends), static_cast<long long>(server.dropped_total));
    if (intake_overflow + bus_loss > 0) {
        char cause[160] = "";
        if (bus_loss > 0) {
            char words[128];
            std::snprintf(cause, sizeof cause, " (%s)", bus_loss_cause(bus, words, sizeof words));
        }
        report(command,
               "lost %lld frames in all: %lld for want of room in the intake, %lld on the virtual adapter's "
               "bus%s",
               static_cast<long long>(intake_overflow + bus_loss), static_cast<long long>(intake_overflow),
               static_cast<long long>(bus_loss), cause);
    }
}

}  // namespace

const CommandOptions serve_options{command, rows, sizeof rows / sizeof rows[0], sizeof(ServeOptions),
                                   print_usage};

int serve_command(int argc, char** argv) {
    static ServeArgs args;
    if (const int status = parse_arguments(argc, argv, args); status >= 0) return status;

    Rounds rounds{};
    rounds.listener = no_socket;
    uint16_t bound = 0;
    if (!start_listening(args, &rounds.listener, &bound)) return exit_failed;
    HostApi api{};
    static HostPort slots[max_port + 1];
    static ServeServer server;
    server = ServeServer{};
    server.api = &api;
    server.limits = args.limits;
    char names[16 * 8] = "";
    if (!host_api_load(api) || !open_ports(args, api, slots, server, names, sizeof names)) {
        net_close(rounds.listener);
        net_finish();
        return exit_failed;
    }
    const int opened = server.port_count;
    server.clients.assign(static_cast<size_t>(args.limits.max_clients), ServeClient{});
    for (ServeClient& c : server.clients) c.socket = no_socket;

    static AdapterLoss loss;
    loss = AdapterLoss{};
    adapter_loss_open(loss);
    static Intake intake;
    intake_start(intake, api, slots, opened, intake_capacity);

    report(command, "serving%s at %s on %s:%u (socketcand)", names, args.bitrate, args.host, bound);
    if (!is_loopback(args.host)) {
        report(
            command,
            "warning: %s is reachable from other machines, and socketcand has no authentication: anyone who "
            "reaches it reads and writes this bus",
            args.host);
    }

    rounds.taken.reserve(intake_capacity);
    rounds.next_stats = args.stats > 0 ? steady_seconds() + args.stats : 0;
    const bool poll_failed = !serve_until_stopped(server, intake, rounds, args);

    for (ServeClient& c : server.clients) serve_client_close(server, c, "the server stops", false);
    intake_stop(intake, slots, opened);
    const BusLoss bus = adapter_loss_read(loss);
    const int64_t bus_loss = bus_loss_total(bus);
    adapter_loss_close(loss);
    host_api_unload(api);
    net_close(rounds.listener);
    net_finish();
    server.clients = std::vector<ServeClient>{};
    intake.ring = std::vector<IntakeEntry>{};

    report_summary(server, rounds.intake_overflow, bus);
    return poll_failed || rounds.intake_overflow + bus_loss > 0 ? exit_failed : exit_ok;
}
