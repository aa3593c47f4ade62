// canhub_bus_bench: frames between processes on the virtual adapter's shared bus, through the
// driver's five exports in every process, set beside the plainest channel between two processes
// measured in the same run (natively a Unix packet socket pair, on Windows two anonymous
// pipes). Two rows:
//   - a round trip: this process sends a frame on port 0, a second process echoes it on its own
//     port 0, unpaced; p50 and p99 against the raw ping-pong of 12-byte messages;
//   - a paced 1 Mbit/s bus to 15 processes: this process sends 0-byte frames at the bus's own
//     pace, and each of 15 processes counts what it received and what its adapter counted lost.
// The bus is one of its own (canhub-bench-PID), so no other process on the machine is disturbed.
// The program starts copies of itself for the other processes (--echo, --count).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench/bench_common.h"
#include "bench/cross_process.h"
#include "host/dynlib.h"

namespace {

constexpr uint16_t id_hello = 0x7F0;  // a child is on the bus
constexpr uint16_t id_ping = 0x101;   // a measured frame; its echo is id_pong
constexpr uint16_t id_pong = 0x102;
constexpr uint16_t id_numbered = 0x123;  // the paced run's frames, numbered in their data
constexpr uint16_t id_end = 0x7FE;       // the paced run is over
constexpr uint16_t id_quit = 0x7FF;      // the echo ends
constexpr int fan_processes = 15;
constexpr int max_round_trips = 20000;
constexpr uint32_t child_bound_ms = 120000;

constinit int64_t g_raw[max_round_trips];
constinit int64_t g_bus[max_round_trips];

// Nothing here may hang: a run that makes no progress for this long ends the program.
void start_watchdog(int seconds) {
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        std::fprintf(stderr, "canhub_bus_bench: no end after %d s; giving up\n", seconds);
        std::_Exit(3);
    }).detach();
}

struct OnePort {
    HostApi api;
    BoardDescriptor descriptor;
    char text[4];
};

bool open_port(OnePort& port) {
    port = OnePort{};
    if (!host_api_load(port.api)) return false;
    std::snprintf(port.text, sizeof port.text, "0");
    port.descriptor = BoardDescriptor{port.text, bench_baud};
    if (port.api.open(&port.descriptor) != &port.descriptor) {
        std::fprintf(stderr, "canhub_bus_bench: cannot open port 0 on the virtual adapter's shared bus\n");
        host_api_unload(port.api);
        return false;
    }
    return true;
}

void close_port(OnePort& port) {
    port.api.close(&port.descriptor);
    host_api_unload(port.api);
}

bool send_frame(OnePort& port, uint16_t id, int64_t stamp, uint8_t length) {
    CanFrame frame{};
    frame.identifier = id;
    frame.length = length;
    put_stamp(frame.data, stamp);
    // The driver retries a full transmit queue itself; a send that still failed is tried again.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (port.api.send(&port.descriptor, &frame) == 0) return true;
    }
    std::fprintf(stderr, "canhub_bus_bench: a send of 0x%X kept failing\n", id);
    return false;
}

// Receives until a frame with the id arrives; false when the receive failed.
bool receive_id(OnePort& port, uint16_t id, CanFrame* out) {
    for (;;) {
        const uint8_t result = port.api.receive(&port.descriptor, out);
        if (result == CANHUB_RECEIVE_FAILED) return false;
        if (result == 0 && out->identifier == id) return true;
    }
}

int64_t bus_lost(void) {
    SimApi sim{};
    if (!sim_api_load(sim)) return -1;
    SimCounters counters{};
    sim.get_counters(&counters);
    sim_api_unload(sim);
    return counters.bus_lost;
}

// ---- The children.

int echo_child() {
    start_watchdog(child_bound_ms / 1000);
    OnePort port{};
    if (!open_port(port)) return 1;
    if (!send_frame(port, id_hello, 0, 0)) return 1;
    for (;;) {
        CanFrame frame{};
        const uint8_t result = port.api.receive(&port.descriptor, &frame);
        if (result != 0) continue;
        if (frame.identifier == id_quit) break;
        if (frame.identifier == id_ping && !send_frame(port, id_pong, get_stamp(frame.data), 8)) return 1;
    }
    close_port(port);
    return 0;
}

int count_child(int64_t expected, const char* report) {
    start_watchdog(child_bound_ms / 1000);
    OnePort port{};
    if (!open_port(port)) return 1;
    if (!send_frame(port, id_hello, 0, 0)) return 1;
    int64_t received = 0;
    for (;;) {
        CanFrame frame{};
        const uint8_t result = port.api.receive(&port.descriptor, &frame);
        if (result != 0) continue;
        if (frame.identifier == id_end) break;
        if (frame.identifier != id_numbered) continue;
        ++received;
    }
    const int64_t gaps = received < expected ? expected - received : 0;
    const int64_t lost = bus_lost();
    close_port(port);
    std::FILE* out = std::fopen(report, "w");
    if (out == nullptr) return 1;
    std::fprintf(out, "%lld %lld %lld\n", static_cast<long long>(received), static_cast<long long>(gaps),
                 static_cast<long long>(lost));
    std::fclose(out);
    return 0;
}

// ---- The runs.

struct Latency {
    bool ok;
    LatencyFigures figures;
};

Latency raw_run(const char* program, int round_trips) {
    Latency out{};
    RawLink link{};
    if (!raw_echo_start(program, &link)) return out;
    uint8_t message[raw_message_size] = {};
    for (int i = 0; i < round_trips + 200; ++i) {
        const int64_t start = now_ns();
        if (!raw_round_trip(&link, message)) {
            raw_echo_stop(&link);
            return out;
        }
        if (i >= 200) g_raw[i - 200] = now_ns() - start;
    }
    raw_echo_stop(&link);
    latency_percentiles(g_raw, round_trips, out.figures);
    out.ok = true;
    return out;
}

Latency bus_run(const char* program, OnePort& port, int round_trips) {
    Latency out{};
    const char* const argv[] = {program, "--echo", nullptr};
    CrossChild child{};
    if (!cross_spawn(program, argv, &child)) return out;
    CanFrame frame{};
    if (!receive_id(port, id_hello, &frame)) return out;
    for (int i = 0; i < round_trips + 200; ++i) {
        const int64_t start = now_ns();
        if (!send_frame(port, id_ping, start, 8) || !receive_id(port, id_pong, &frame)) return out;
        if (get_stamp(frame.data) != start) return out;
        if (i >= 200) g_bus[i - 200] = now_ns() - start;
    }
    send_frame(port, id_quit, 0, 0);
    if (cross_wait(&child, 10000) != 0) return out;
    latency_percentiles(g_bus, round_trips, out.figures);
    out.ok = true;
    return out;
}

struct Fan {
    bool ok;
    int64_t sent;
    double seconds;
    int64_t received;  // over the 15 processes
    int64_t gaps;
    int64_t lost;  // as their adapters counted it
};

Fan fan_run(const char* program, OnePort& port, int64_t frames) {
    Fan out{};
    CrossChild children[fan_processes]{};
    char reports[fan_processes][96];
    char count_text[24];
    std::snprintf(count_text, sizeof count_text, "%lld", static_cast<long long>(frames));
    for (int i = 0; i < fan_processes; ++i) {
        std::snprintf(reports[i], sizeof reports[i], "canhub-bench-%u-%d.count", cross_pid(), i);
        std::remove(reports[i]);
        const char* const argv[] = {program, "--count", count_text, reports[i], nullptr};
        if (!cross_spawn(program, argv, &children[i])) return out;
    }
    for (int i = 0; i < fan_processes; ++i) {
        CanFrame frame{};
        if (!receive_id(port, id_hello, &frame)) return out;
    }
    const int64_t start = now_ns();
    for (int64_t n = 0; n < frames; ++n) {
        if (!send_frame(port, id_numbered, n, 0)) return out;
    }
    out.seconds = static_cast<double>(now_ns() - start) / 1e9;
    out.sent = frames;
    send_frame(port, id_end, 0, 0);
    out.ok = true;
    for (int i = 0; i < fan_processes; ++i) {
        if (cross_wait(&children[i], child_bound_ms) != 0) out.ok = false;
        std::FILE* in = std::fopen(reports[i], "r");
        long long received = 0, gaps = 0, lost = 0;
        if (in == nullptr || std::fscanf(in, "%lld %lld %lld", &received, &gaps, &lost) != 3) out.ok = false;
        if (in != nullptr) std::fclose(in);
        std::remove(reports[i]);
        out.received += received;
        out.gaps += gaps;
        out.lost += lost;
    }
    return out;
}

void print_latency(const char* what, const Latency& run) {
    if (!run.ok) {
        std::printf("  %-44s failed\n", what);
        return;
    }
    std::printf("  %-44s p50 %7.1f us  p99 %7.1f us  (%lld round trips)\n", what, run.figures.p50_us,
                run.figures.p99_us, static_cast<long long>(run.figures.samples));
}

int run(const char* program, bool quick) {
    start_watchdog(600);
    const int round_trips = quick ? 500 : 5000;
    const int64_t frames = quick ? 2000 : 20000;
    char bus[48];
    std::snprintf(bus, sizeof bus, "canhub-bench-%u", cross_pid());
    if (!cross_setenv("CANHUB_VIRTUAL_BUS", bus)) return 1;
    const Latency raw = raw_run(program, round_trips);

    // The paced run first, while this process's adapter paces (its pacing is read once).
    OnePort port{};
    if (!open_port(port)) return 1;
    const Fan fan = fan_run(program, port, frames);
    // The round trips unpaced, here and in the echoing process.
    void* adapter = dynlib_open(dynlib_virtual_adapter_name);
    auto set_paced = adapter != nullptr
                         ? reinterpret_cast<void (*)(int32_t)>(dynlib_symbol(adapter, "sim_set_paced"))
                         : nullptr;
    if (set_paced != nullptr) set_paced(0);
    cross_setenv("CANHUB_VIRTUAL_BUS_UNPACED", "1");
    const Latency through = set_paced != nullptr ? bus_run(program, port, round_trips) : Latency{};
    if (adapter != nullptr) dynlib_close(adapter);
    close_port(port);

    std::printf("canhub_bus_bench (%s): frames between processes on the shared virtual bus\n",
                bench_platform_name());
    print_latency("raw ping-pong between two processes", raw);
    print_latency("round trip through the bus (2 processes)", through);
    if (raw.ok && through.ok) {
        std::printf("  %-44s p50 %.2fx  p99 %.2fx\n", "ratio to the raw ping-pong",
                    through.figures.p50_us / raw.figures.p50_us, through.figures.p99_us / raw.figures.p99_us);
    }
    if (fan.ok) {
        std::printf("  %-44s %lld frames in %.2f s (%.0f frames/s, the bus carries %.0f)\n",
                    "paced 1 Mbit/s bus to 15 processes: sent", static_cast<long long>(fan.sent), fan.seconds,
                    static_cast<double>(fan.sent) / fan.seconds, bus_ceiling_frames_per_s);
        std::printf("  %-44s %lld of %lld; missing %lld; counted lost %lld\n", "  received (all 15)",
                    static_cast<long long>(fan.received), static_cast<long long>(fan.sent * fan_processes),
                    static_cast<long long>(fan.gaps), static_cast<long long>(fan.lost));
    } else {
        std::printf("  %-44s failed\n", "paced 1 Mbit/s bus to 15 processes");
    }
    return raw.ok && through.ok && fan.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf(
            "Usage: canhub_bus_bench [--quick]\n"
            "Frames between processes on the virtual adapter's shared bus (a bus of its own), through\n"
            "the driver in every process: a round trip against a raw ping-pong between two processes,\n"
            "and a paced 1 Mbit/s bus to 15 processes. The driver and the virtual adapter must be on the\n"
            "library path. Exit status 0 when every run completed, 1 when one failed.\n");
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--echo") == 0) return echo_child();
    if (argc == 4 && std::strcmp(argv[1], "--count") == 0) return count_child(std::atoll(argv[2]), argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "--raw-echo") == 0) return raw_echo_child(argv[2], argv[3]);
    const bool quick = argc == 2 && std::strcmp(argv[1], "--quick") == 0;
    if (argc > 1 && !quick) {
        std::fprintf(stderr, "canhub_bus_bench: unknown argument '%.40s' (try --help)\n", argv[1]);
        return 2;
    }
    return run(argv[0], quick);
}
