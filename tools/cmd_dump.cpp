// `canhub dump`: prints the frames arriving on one or more ports, like candump. One receive
// thread per port blocks in the driver; the main thread waits for Ctrl-C, the frame count or the
// time limit, then closes every port, which makes the blocked receive calls return 1.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "tools/stop_signal.h"
#include "tools/tool_common.h"

namespace {

constexpr const char* command = "dump";

void print_usage() {
    std::printf(
        "Usage: canhub dump [options] PORT...\n"
        "Prints every frame received on the given ports (0..15) as it arrives, until Ctrl-C.\n"
        "\n"
        "Options:\n"
        "  -b, --bitrate WORD  bit rate for the adapter: %s (default 500K)\n"
        "  -L, --log           candump's log format: (seconds.microseconds) portN 123#1122\n"
        "  -n, --count N       stop after N frames in total\n"
        "  -t, --timeout S     stop after S seconds (decimals allowed, e.g. 2.5)\n"
        "  -h, --help          this text\n"
        "\n"
        "Output, one line per frame (identifiers above 7FF are extended and shown with 8 digits):\n"
        "    port0  123   [4]  11 22 33 44\n"
        "    port1  7FF   [0]  remote request\n"
        "Conditions the driver reports (bus off, adapter status bytes) go to stderr.\n"
        "\n"
        "Examples:\n"
        "  canhub dump 0                        all traffic on port 0\n"
        "  canhub dump -L 0 1 > traffic.log     log ports 0 and 1, for canhub replay\n"
        "  canhub dump --count 10 --timeout 5 0 at most 10 frames, at most 5 seconds\n",
        bitrate_words);
}

struct DumpShared {
    const HostApi* api;
    bool log_format;
    int64_t count;  // 0: no limit
    int name_width;
    std::atomic<int64_t> frames;
    std::atomic<bool> closing;  // set before the ports are closed, so a 1 then means "closed by us"
};

void report_condition(int port, uint8_t result) {
    if (result == 2) {
        report(command, "port%d: the adapter delivered a message of an unknown type", port);
    } else if (result == 16) {
        report(command, "port%d: bus off; the adapter was re-initialised", port);
    } else {
        report(command, "port%d: adapter status byte %u (0x%02X)", port, result, result);
    }
}

void receive_loop(DumpShared* shared, BoardDescriptor* handle, int port) {
    int64_t failures = 0;  // consecutive results of 1 not caused by our own close
    for (;;) {
        CanFrame frame{};
        const uint8_t result = shared->api->receive(handle, &frame);
        if (result == 1) {
            if (shared->closing.load()) return;
            // The port failed without being closed by us: say so once per run of failures, and
            // pause before each retry so a persistent fault never spins.
            if (failures++ == 0) report(command, "port%d: receive failed (port closed or adapter fault); retrying", port);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (failures > 0) {
            report(command, "port%d: receiving again after %lld failed calls", port, static_cast<long long>(failures));
            failures = 0;
        }
        if (result != 0) {
            report_condition(port, result);
            continue;
        }
        const int64_t seen = shared->frames.fetch_add(1);
        if (shared->count > 0 && seen >= shared->count) continue;
        char line[128];
        if (shared->log_format) {
            int64_t seconds = 0;
            int32_t micros = 0;
            wall_clock(&seconds, &micros);
            format_log_line(seconds, micros, port, frame, line, sizeof line);
        } else {
            format_dump_line(port, shared->name_width, frame, line, sizeof line);
        }
        put_line(stdout, line);
    }
}

}  // namespace

int dump_command(int argc, char** argv) {
    ArgCursor args{argc, argv, 1, command, false};
    const char* bitrate = "500K";
    bool log_format = false;
    int64_t count = 0;
    double timeout = 0;
    int ports[max_port + 1];
    int port_count = 0;
    bool wanted[max_port + 1] = {};
    SyntaxError error{};

    while (args.index < argc) {
        const char* value = nullptr;
        int taken = 0;
        int status = exit_ok;
        if (take_flag(args, "--log", "-L")) {
            log_format = true;
        } else if ((taken = take_option_value(args, "--count", "-n", &value)) != 0) {
            if (taken < 0) return exit_usage;
            if (!parse_number(value, "count", 1, max_count, &count, &error)) return usage_error(command, "%s", error.text);
        } else if ((taken = take_option_value(args, "--timeout", "-t", &value)) != 0) {
            if (taken < 0) return exit_usage;
            if (!parse_positive_decimal(value, "timeout", 1e6, &timeout, &error)) {
                return usage_error(command, "%s", error.text);
            }
        } else if ((taken = take_common_option(args, print_usage, &bitrate, &status)) != 0) {
            if (taken < 0) return status;
        } else {
            int port = 0;
            if (!parse_port(argv[args.index], &port, &error)) return usage_error(command, "%s", error.text);
            if (wanted[port]) return usage_error(command, "port %d is given twice", port);
            wanted[port] = true;
            ports[port_count++] = port;
            ++args.index;
        }
    }
    if (port_count == 0) return usage_error(command, "no port given");

    HostApi api{};
    if (!host_api_load(api)) return exit_failed;

    static PortSlot slots[max_port + 1];
    int opened = 0;
    int name_width = 5;
    char names[128] = "";
    for (int i = 0; i < port_count; ++i) {
        if (!open_port(command, api, ports[i], bitrate, slots[i])) {
            for (int k = 0; k < opened; ++k) close_port(api, slots[k]);
            host_api_unload(api);
            return exit_failed;
        }
        ++opened;
        if (ports[i] >= 10) name_width = 6;
        const size_t used = std::strlen(names);
        std::snprintf(names + used, sizeof names - used, " port%d", ports[i]);
    }
    report(command, "listening on%s at %s", names, bitrate);

    static DumpShared shared;
    shared.api = &api;
    shared.log_format = log_format;
    shared.count = count;
    shared.name_width = name_width;
    shared.frames.store(0);
    shared.closing.store(false);
    std::thread threads[max_port + 1];
    for (int i = 0; i < opened; ++i) threads[i] = std::thread(receive_loop, &shared, slots[i].handle, slots[i].port);

    // The receive threads do the work; this thread only watches the three ways to stop, looking
    // every few milliseconds.
    const double deadline = steady_seconds() + timeout;
    while (g_running) {
        if (count > 0 && shared.frames.load() >= count) break;
        if (timeout > 0 && steady_seconds() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    shared.closing.store(true);
    for (int i = 0; i < opened; ++i) close_port(api, slots[i]);
    for (int i = 0; i < opened; ++i) threads[i].join();
    host_api_unload(api);
    return exit_ok;
}
