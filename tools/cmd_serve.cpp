// `canhub serve`: the driver's ports on the network, in the socketcand protocol, so that any
// socketcand client (python-can's, cannelloni's, another canhub) reaches the bus over TCP. Each
// served port N is the channel "portN" (also "canN"). One thread polls the listening socket and
// every connection; the driver's receive threads hand frames over through the intake, so the
// bus never waits for the network: a connection that reads too slowly has frames dropped and
// counted, one that reads nothing or breaks the protocol is cut off alone.
#include <cstring>

#include "adapter/bit_rates.h"
#include "tools/adapter_loss.h"
#include "tools/serve_intake.h"
#include "tools/serve_net.h"
#include "tools/serve_server.h"
#include "tools/stop_signal.h"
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

void print_usage() {
    std::printf(
        "Usage: canhub serve [options] PORT...\n"
        "Serves the given driver ports (0..15) on the network in the socketcand protocol, until\n"
        "Ctrl-C. Port N is the channel portN (also canN): a client opens it with < open port0 >\n"
        "and its frames go to the bus through that port, to the port's other clients, and (as\n"
        "the driver's ports of one process form a bus) to the other served ports.\n"
        "\n"
        "socketcand has no authentication: whoever reaches the address reads and writes the bus.\n"
        "The default address is this machine's loopback only; to reach it from elsewhere, use an\n"
        "SSH tunnel (ssh -L 29536:127.0.0.1:29536 HOST) rather than --listen 0.0.0.0.\n"
        "\n"
        "Options:\n"
        "  --listen HOST:PORT   the IPv4 address to listen on (default %s:%u); PORT 0 takes\n"
        "                       any free port, said on stderr\n"
        "  --max-clients N      connections at once (default %lld); more are refused\n"
        "  --max-line N         bytes in one message (default %lld); a longer one cuts the\n"
        "                       connection off\n"
        "  --queue N            frames queued for one connection (default %lld); beyond it a\n"
        "                       slow reader's frames are dropped and counted\n"
        "  --idle-timeout S     cut off a connection that opens no channel, or holds half a\n"
        "                       message, for S seconds (default %g)\n"
        "  --write-timeout S    cut off a connection whose queue is full and that takes no byte\n"
        "                       for S seconds (default %g)\n"
        "  --stats S            every S seconds, each connection's figures on stderr (natively\n"
        "                       also on SIGUSR1)\n"
        "  -b, --bitrate WORD   bit rate for the adapter: %s (default %s)\n"
        "  --version            the tool's version\n"
        "  -h, --help           this text\n"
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
        default_host, sc_default_port, static_cast<long long>(default_clients), static_cast<long long>(default_line),
        static_cast<long long>(default_queue), default_idle, default_write, bitrate_words, default_bit_rate.word);
}

struct ServeArgs {
    const char* bitrate;
    char host[64];
    uint16_t listen_port;
    ServeLimits limits;
    double stats;  // 0: none
    bool wanted[max_port + 1];
};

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
    ArgCursor cursor{argc, argv, 1, command, false};
    args = ServeArgs{};
    args.bitrate = default_bit_rate.word;
    std::snprintf(args.host, sizeof args.host, "%s", default_host);
    args.listen_port = sc_default_port;
    args.limits = ServeLimits{static_cast<int>(default_clients), default_line, default_queue, default_idle, default_write};
    SyntaxError error{};
    bool any = false;
    while (cursor.index < argc) {
        const char* value = nullptr;
        int taken = 0;
        int status = exit_ok;
        int64_t number = 0;
        if ((taken = take_option_value(cursor, "--listen", nullptr, &value)) != 0) {
            if (taken < 0) return exit_usage;
            if (!parse_listen(value, args)) return exit_usage;
        } else if ((taken = take_option_value(cursor, "--max-clients", nullptr, &value)) != 0) {
            if (taken < 0) return exit_usage;
            if (!parse_number(value, "client limit", 1, max_clients, &number, &error)) return usage_error(command, "%s", error.text);
            args.limits.max_clients = static_cast<int>(number);
        } else if ((taken = take_option_value(cursor, "--max-line", nullptr, &value)) != 0) {
            if (taken < 0) return exit_usage;
            if (!parse_number(value, "line limit", 64, 65536, &args.limits.max_line, &error)) {
                return usage_error(command, "%s", error.text);
            }
        } else if ((taken = take_option_value(cursor, "--queue", nullptr, &value)) != 0) {
            if (taken < 0) return exit_usage;
            if (!parse_number(value, "queue", 16, max_queue, &args.limits.queue, &error)) {
                return usage_error(command, "%s", error.text);
            }
        } else if ((taken = take_option_value(cursor, "--idle-timeout", nullptr, &value)) != 0) {
            if (taken < 0) return exit_usage;
            if (!parse_positive_decimal(value, "idle timeout", 1e6, &args.limits.idle_timeout, &error)) {
                return usage_error(command, "%s", error.text);
            }
        } else if ((taken = take_option_value(cursor, "--write-timeout", nullptr, &value)) != 0) {
            if (taken < 0) return exit_usage;
            if (!parse_positive_decimal(value, "write timeout", 1e6, &args.limits.write_timeout, &error)) {
                return usage_error(command, "%s", error.text);
            }
        } else if ((taken = take_option_value(cursor, "--stats", nullptr, &value)) != 0) {
            if (taken < 0) return exit_usage;
            if (!parse_positive_decimal(value, "stats interval", 1e6, &args.stats, &error)) {
                return usage_error(command, "%s", error.text);
            }
        } else if ((taken = take_common_option(cursor, print_usage, &args.bitrate, &status)) != 0) {
            if (taken < 0) return status;
        } else {
            int port = 0;
            if (!parse_port(argv[cursor.index], &port, &error)) return usage_error(command, "%s", error.text);
            if (args.wanted[port]) return usage_error(command, "port %d given twice", port);
            args.wanted[port] = true;
            any = true;
            ++cursor.index;
        }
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

}  // namespace

int serve_command(int argc, char** argv) {
    static ServeArgs args;
    if (const int status = parse_arguments(argc, argv, args); status >= 0) return status;

    char error[160] = "";
    if (!net_start(error, sizeof error)) {
        report(command, "%s", error);
        return exit_failed;
    }
    NetSocket listener = no_socket;
    uint16_t bound = 0;
    if (!net_listen(args.host, args.listen_port, 128, &listener, &bound, error, sizeof error)) {
        report(command, "%s", error);
        net_finish();
        return exit_failed;
    }

    HostApi api{};
    if (!host_api_load(api)) {
        net_close(listener);
        net_finish();
        return exit_failed;
    }
    static HostPort slots[max_port + 1];
    static ServeServer server;
    server = ServeServer{};
    server.api = &api;
    server.limits = args.limits;
    int opened = 0;
    char names[16 * 8] = "";
    for (int port = 0; port <= max_port; ++port) {
        if (!args.wanted[port]) continue;
        if (!open_host_port(command, api, port, args.bitrate, slots[opened])) {
            for (int k = 0; k < opened; ++k) close_host_port(api, slots[k]);
            host_api_unload(api);
            net_close(listener);
            net_finish();
            return exit_failed;
        }
        server.ports[opened] = ServedPort{port, &slots[opened]};
        ++opened;
        const size_t used = std::strlen(names);
        std::snprintf(names + used, sizeof names - used, " port%d", port);
    }
    server.port_count = opened;
    server.clients.assign(static_cast<size_t>(args.limits.max_clients), ServeClient{});
    for (ServeClient& c : server.clients) c.socket = no_socket;

    static AdapterLoss loss;
    loss = AdapterLoss{};
    adapter_loss_open(loss);
    static Intake intake;
    intake_start(intake, api, slots, opened, intake_capacity);

    report(command, "serving%s at %s on %s:%u (socketcand)", names, args.bitrate, args.host, bound);
    if (!is_loopback(args.host)) {
        report(command,
               "warning: %s is reachable from other machines, and socketcand has no authentication: anyone who "
               "reaches it reads and writes this bus",
               args.host);
    }

    std::vector<NetPoll> polls;
    std::vector<int> poll_client;  // the client index of each poll entry after the listener
    std::vector<IntakeEntry> taken;
    taken.reserve(intake_capacity);
    const double start = steady_seconds();
    double next_stats = args.stats > 0 ? start + args.stats : 0;
    double accept_pause_until = 0;  // after the system refused a connection for want of descriptors
    int64_t intake_overflow = 0;
    int64_t reported_overflow = 0;
    bool poll_failed = false;
    while (g_running.load()) {
        double now = steady_seconds();
        // The deadlines: cyclic sends, the connections' time limits, the figures.
        double next = now + 3600;
        next = serve_run_jobs(server, now, next);
        next = serve_check_limits(server, now, next);
        if (next_stats > 0 && next_stats < next) next = next_stats;
        if (accept_pause_until > now && accept_pause_until < next) next = accept_pause_until;

        polls.clear();
        poll_client.clear();
        int open_clients = 0;
        for (const ServeClient& c : server.clients) open_clients += c.socket != no_socket ? 1 : 0;
        polls.push_back(NetPoll{listener, now >= accept_pause_until, false, false, false, false});
        for (size_t i = 0; i < server.clients.size(); ++i) {
            const ServeClient& c = server.clients[i];
            if (c.socket == no_socket) continue;
            const bool pending = c.out_end > c.out_begin && !(now < c.hold_until && c.held_end <= c.out_begin);
            polls.push_back(NetPoll{c.socket, true, pending, false, false, false});
            poll_client.push_back(static_cast<int>(i));
        }
        const int ready = net_poll(polls.data(), static_cast<int>(polls.size()), milliseconds_until(now, next));
        if (ready < 0) {
            report(command, "waiting on the sockets failed (%s)", net_last_error());
            poll_failed = true;
            break;
        }
        now = steady_seconds();

        // New connections, a bounded number per round.
        if (polls[0].readable) {
            for (int k = 0; k < accepts_per_round; ++k) {
                char peer[48];
                bool refused = false;
                const NetSocket s = net_accept(listener, peer, sizeof peer, &refused);
                if (s == no_socket) {
                    if (refused) {
                        report(command, "the system refused a connection (%s); accepting again in a second",
                               net_last_error());
                        accept_pause_until = now + 1;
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
        // What the connections sent.
        for (size_t k = 1; k < polls.size(); ++k) {
            ServeClient& c = server.clients[static_cast<size_t>(poll_client[k - 1])];
            if (c.socket != polls[k].socket) continue;
            if (polls[k].readable || polls[k].failed) {
                if (!serve_client_read(server, c, now)) continue;
            }
        }
        // What the bus brought, to the connections that want it.
        int64_t overflow = 0;
        intake_take(intake, taken, &overflow);
        for (const IntakeEntry& e : taken) {
            int channel = -1;
            for (int i = 0; i < server.port_count; ++i) {
                if (server.ports[i].port == e.port) channel = i;
            }
            if (channel < 0) continue;
            if (e.condition == 0) ++server.frames_from_bus[channel];
            serve_deliver(server, channel, e.frame, e.condition, e.seconds, e.microseconds, nullptr, now);
        }
        intake_overflow = overflow;
        if (intake_overflow > reported_overflow) {
            report(command, "lost %lld frames from the bus: the server's intake was full (total %lld)",
                   static_cast<long long>(intake_overflow - reported_overflow), static_cast<long long>(intake_overflow));
            reported_overflow = intake_overflow;
        }
        // Everything queued goes out as far as each connection takes it.
        for (ServeClient& c : server.clients) {
            if (c.socket != no_socket && c.out_end > c.out_begin) serve_client_flush(server, c, now);
        }
        if (net_figures_requested() || (next_stats > 0 && now >= next_stats)) {
            serve_report_figures(server);
            if (next_stats > 0 && now >= next_stats) next_stats = now + args.stats;
        }
    }

    for (ServeClient& c : server.clients) serve_client_close(server, c, "the server stops", false);
    intake_stop(intake, slots, opened);
    const int64_t bus_loss = adapter_loss_since_open(loss);
    adapter_loss_close(loss);
    host_api_unload(api);
    net_close(listener);
    net_finish();
    server.clients = std::vector<ServeClient>{};
    intake.ring = std::vector<IntakeEntry>{};

    // The summary.
    int64_t from_bus = 0;
    int64_t to_bus = 0;
    for (int i = 0; i < opened; ++i) {
        from_bus += server.frames_from_bus[i];
        to_bus += server.frames_to_bus[i];
    }
    report(command,
           "served %lld connections (%lld cut off); %lld frames from the bus, %lld to it (%lld refused by the driver); "
           "%lld frames dropped for slow clients",
           static_cast<long long>(server.connections), static_cast<long long>(server.cut_off),
           static_cast<long long>(from_bus), static_cast<long long>(to_bus),
           static_cast<long long>(server.refused_sends), static_cast<long long>(server.dropped_total));
    if (intake_overflow + bus_loss > 0) {
        report(command, "lost %lld frames in all: %lld for want of room in the intake, %lld on the virtual adapter's bus",
               static_cast<long long>(intake_overflow + bus_loss), static_cast<long long>(intake_overflow),
               static_cast<long long>(bus_loss));
    }
    return poll_failed || intake_overflow + bus_loss > 0 ? exit_failed : exit_ok;
}
