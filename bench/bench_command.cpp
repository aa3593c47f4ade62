// The `canhub bench` subcommand: runs every measurement of the driver on a private virtual bus,
// each beside a baseline measured in the same run on the same machine, and prints one table (or
// one JSON object) with the figures, their ratios and the targets they are held against.
#include "host/bench_command.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/bench_common.h"

namespace {

enum class Verdict { none, met, missed, unknown };

// One line of the report. value and baseline are NaN when not measured here.
struct Row {
    const char* key;    // name in the JSON output
    const char* label;  // text in the table
    int decimals;
    double value;
    double baseline;
    const char* baseline_name;
    const char* target;  // empty when the figure has no target
    Verdict verdict;
};

constexpr int max_rows = 32;
constinit Row g_rows[max_rows]{};
constinit int g_row_count = 0;

constexpr double not_measured = NAN;

double ratio_of(const Row& row) {
    if (!std::isfinite(row.value) || !std::isfinite(row.baseline) || row.baseline <= 0) return NAN;
    return row.value / row.baseline;
}

void add_row(Row row) {
    if (g_row_count < max_rows) g_rows[g_row_count++] = row;
}

Verdict judge(bool measured, bool met) {
    if (!measured) return Verdict::unknown;
    return met ? Verdict::met : Verdict::missed;
}

double us_or_nan(bool ok, double us) {
    return ok && us >= 0 ? us : not_measured;
}

void format_number(char* out, size_t size, double value, int decimals) {
    if (!std::isfinite(value)) {
        std::snprintf(out, size, "n/a");
    } else {
        std::snprintf(out, size, "%.*f", decimals, value);
    }
}

const char* verdict_text(Verdict v) {
    switch (v) {
        case Verdict::met: return "met";
        case Verdict::missed: return "missed";
        case Verdict::unknown: return "n/a";
        case Verdict::none: break;
    }
    return "";
}

void print_table(const char* platform, unsigned processors, bool quick, double seconds) {
    std::printf("canhub bench: %s, %u processors, private virtual bus, %s run in %.1f s\n\n", platform,
                processors, quick ? "quick" : "full", seconds);
    std::printf("%-46s %11s %11s %8s  %-12s %-17s %s\n", "measurement", "canhub", "baseline", "ratio",
                "baseline is", "target", "result");
    for (int i = 0; i < g_row_count; ++i) {
        const Row& row = g_rows[i];
        char value[32];
        char baseline[32];
        char ratio[32];
        format_number(value, sizeof value, row.value, row.decimals);
        format_number(baseline, sizeof baseline, row.baseline, row.decimals);
        const double r = ratio_of(row);
        if (std::isfinite(r)) {
            std::snprintf(ratio, sizeof ratio, "%.2fx", r);
        } else {
            std::snprintf(ratio, sizeof ratio, "-");
        }
        std::printf("%-46s %11s %11s %8s  %-12s %-17s %s\n", row.label, value, baseline, ratio,
                    row.baseline_name, row.target, verdict_text(row.verdict));
    }
    std::printf(
        "\nbaselines: ping-pong = two threads handing a stamp back and forth through two events;\n"
        "paused p-p = the same with 1 ms before each ping, timing the wake-up of the waiting thread;\n"
        "15 events = one thread signalling 15 events and waiting until the 15 waiting threads woke;\n"
        "bus 1M = the most frames a 1 Mbit/s bus carries (0-byte standard frames of 47 bits);\n"
        "16 pollers = 16 threads waiting 15 ms and 1 ms in turn on events, doing nothing else;\n"
        "asked = the pause's requested length; (e) is timed on the system's own sleep and wait.\n");
}

void print_json_number(double value) {
    if (std::isfinite(value)) {
        std::printf("%.6g", value);
    } else {
        std::printf("null");
    }
}

void print_json(const char* platform, unsigned processors, bool quick, double seconds, bool all_ok) {
    std::printf(
        "{\"platform\": \"%s\", \"processors\": %u, \"quick\": %s, \"seconds\": %.3f, \"complete\": %s,\n",
        platform, processors, quick ? "true" : "false", seconds, all_ok ? "true" : "false");
    std::printf(" \"results\": [\n");
    for (int i = 0; i < g_row_count; ++i) {
        const Row& row = g_rows[i];
        std::printf("  {\"name\": \"%s\", \"value\": ", row.key);
        print_json_number(row.value);
        std::printf(", \"baseline\": ");
        print_json_number(row.baseline);
        std::printf(", \"baseline_is\": \"%s\", \"ratio\": ", row.baseline_name);
        print_json_number(ratio_of(row));
        std::printf(", \"target\": \"%s\", \"met\": %s}%s\n", row.target,
                    row.verdict == Verdict::met      ? "true"
                    : row.verdict == Verdict::missed ? "false"
                                                     : "null",
                    i + 1 < g_row_count ? "," : "");
    }
    std::printf(" ]}\n");
}

double per_frame(int64_t signals, int64_t frames) {
    if (signals < 0 || frames <= 0) return not_measured;
    return static_cast<double>(signals) / static_cast<double>(frames);
}

void progress(const char* what) {
    std::fprintf(stderr, "canhub bench: %s\n", what);
}

// Every run of the bench, in order; the exit status.
int run_bench(const HostApi& api, bool json, bool quick) {
    SimApi sim{};
    if (!sim_api_load(sim)) return 1;

    const BenchLengths lengths =
        quick ? BenchLengths{500, 150, 200'000'000, 300'000'000, 300'000'000, 40}
              : BenchLengths{20000, 2000, 2'000'000'000, 3'000'000'000, 2'000'000'000, 250};
    const int64_t started = now_ns();
    g_row_count = 0;

    progress("(a) loopback latency");
    const LatencyFigures raw_ping = run_raw_ping_pong(lengths, false);
    const LatencyFigures loop = run_loopback_latency(api, lengths);
    progress("(b) fan-out");
    const FanOutFigures raw_fan = run_raw_fan_out(lengths);
    // The bus ceiling, then multiples of the rate at which one thread waking 15 through 15
    // events loses nothing: where a local bus built that way starts to drop frames.
    constexpr double raw_multiples[] = {4.0, 8.0};
    const double raw_rate = raw_fan.ok ? raw_fan.frames_per_s : 0.0;
    const double paced_rates[] = {bus_ceiling_frames_per_s, raw_multiples[0] * raw_rate,
                                  raw_multiples[1] * raw_rate};
    FanOutFigures saturated{};
    FanOutFigures paced_runs[3]{};
    const FanOutFigures& paced = paced_runs[0];
    const bool fan_ok = run_fan_out(api, lengths, saturated, paced_rates, paced_runs, raw_fan.ok ? 3 : 1);
    FanOutFigures from_adapter{};
    const bool adapter_fan_ok = run_adapter_fan_out(api, sim, lengths, from_adapter);
    progress("(c) bus-to-port latency");
    const LatencyFigures raw_paused = run_raw_ping_pong(lengths, true);
    const LatencyFigures bus = run_bus_latency(api, sim, lengths);
    progress("(d) idle cost");
    const IdleFigures raw_idle = run_raw_idle(lengths);
    const IdleFigures idle = run_idle(api, sim, lengths);
    progress("(e) pause accuracy");
    const LatencyFigures sleep_1ms = run_pause_accuracy(PauseKind::sleep_1ms, lengths.pause_samples);
    const LatencyFigures wait_1ms = run_pause_accuracy(PauseKind::wait_1ms, lengths.pause_samples);
    const LatencyFigures wait_15ms = run_pause_accuracy(PauseKind::wait_15ms, lengths.pause_samples / 5);
    const double seconds = static_cast<double>(now_ns() - started) / 1e9;

    // (a)
    {
        const double p50 = us_or_nan(loop.ok, loop.p50_us);
        const double raw = us_or_nan(raw_ping.ok, raw_ping.p50_us);
        const bool have = std::isfinite(p50) && std::isfinite(raw);
        add_row(Row{"loopback_p50_us", "(a) loopback latency p50 (us)", 1, p50, raw, "ping-pong", "<= 1.5x",
                    judge(have, have && p50 <= 1.5 * raw)});
        add_row(Row{"loopback_p99_us", "(a) loopback latency p99 (us)", 1, us_or_nan(loop.ok, loop.p99_us),
                    us_or_nan(raw_ping.ok, raw_ping.p99_us), "ping-pong", "", Verdict::none});
    }
    // (b)
    {
        const double rate = saturated.ok ? saturated.frames_per_s : not_measured;
        const double raw = raw_fan.ok ? raw_fan.frames_per_s : not_measured;
        const bool have = std::isfinite(rate) && std::isfinite(raw);
        add_row(Row{"fan_out_frames_per_s", "(b) fan-out to 15 ports (frames/s)", 0, rate, raw, "15 events",
                    ">= 0.8x", judge(have, have && rate >= 0.8 * raw)});
        add_row(Row{"fan_out_vs_bus", "(b) fan-out to 15 ports vs the bus (frames/s)", 0, rate,
                    bus_ceiling_frames_per_s, "bus 1M", ">= 1.0x",
                    judge(std::isfinite(rate), rate >= bus_ceiling_frames_per_s)});
        add_row(Row{"fan_out_drops", "(b) fan-out drops", 0,
                    saturated.ok ? static_cast<double>(saturated.drops) : not_measured, not_measured, "-",
                    "0", judge(saturated.ok, saturated.drops == 0)});
        const double signals =
            saturated.ok ? per_frame(saturated.wake_signals, saturated.frames_delivered) : not_measured;
        add_row(Row{"fan_out_signals_per_frame", "(b) wake signals per delivered frame", 3, signals,
                    per_frame(raw_fan.wake_signals, raw_fan.frames_delivered), "15 events", "<= 0.1",
                    judge(std::isfinite(signals), signals <= 0.1)});
        const double paced_rate = paced.ok ? paced.frames_per_s : not_measured;
        add_row(Row{"paced_frames_per_s", "(b) paced at 21,277 frames/s: rate (frames/s)", 0, paced_rate,
                    bus_ceiling_frames_per_s, "bus 1M", "", Verdict::none});
        add_row(Row{"paced_drops", "(b) paced at 21,277 frames/s: drops", 0,
                    paced.ok ? static_cast<double>(paced.drops) : not_measured, not_measured, "-", "0",
                    judge(paced.ok, paced.drops == 0)});
        add_row(Row{"paced_signals_per_frame", "(b) paced: wake signals per delivered frame", 3,
                    paced.ok ? per_frame(paced.wake_signals, paced.frames_delivered) : not_measured,
                    per_frame(raw_fan.wake_signals, raw_fan.frames_delivered), "15 events", "",
                    Verdict::none});
        struct MultipleRow {
            const FanOutFigures& figures;
            double rate;
            const char* rate_key;
            const char* rate_label;
            const char* baseline_name;
            const char* drops_key;
            const char* drops_label;
        };
        const MultipleRow multiple_rows[] = {
            {paced_runs[1], paced_rates[1], "paced_4x_frames_per_s",
             "(b) paced at 4x 15 events: rate (frames/s)", "4x 15 events", "paced_4x_drops",
             "(b) paced at 4x 15 events: drops"},
            {paced_runs[2], paced_rates[2], "paced_8x_frames_per_s",
             "(b) paced at 8x 15 events: rate (frames/s)", "8x 15 events", "paced_8x_drops",
             "(b) paced at 8x 15 events: drops"},
        };
        for (const MultipleRow& r : multiple_rows) {
            const bool have = fan_ok && r.figures.ok;
            add_row(Row{r.rate_key, r.rate_label, 0, have ? r.figures.frames_per_s : not_measured,
                        r.rate > 0 ? r.rate : not_measured, r.baseline_name, "", Verdict::none});
            add_row(Row{r.drops_key, r.drops_label, 0,
                        have ? static_cast<double>(r.figures.drops) : not_measured, not_measured, "-", "0",
                        judge(have, r.figures.drops == 0)});
        }
    }
    // (b), frames from the adapter
    {
        const bool have = adapter_fan_ok;
        add_row(Row{"adapter_fan_out_frames_per_s", "(b) adapter to 15 ports (frames/s)", 0,
                    have ? from_adapter.frames_per_s : not_measured, bus_ceiling_frames_per_s, "bus 1M", "",
                    Verdict::none});
        add_row(Row{"adapter_fan_out_drops", "(b) adapter to 15 ports: drops", 0,
                    have ? static_cast<double>(from_adapter.drops) : not_measured, not_measured, "-", "0",
                    judge(have, from_adapter.drops == 0)});
        add_row(Row{"adapter_fan_out_out_of_order", "(b) adapter to 15 ports: out of order", 0,
                    have ? static_cast<double>(from_adapter.disorder) : not_measured, not_measured, "-", "0",
                    judge(have, from_adapter.disorder == 0)});
    }
    // (c)
    add_row(Row{"bus_p50_us", "(c) bus-to-port latency p50 (us)", 1, us_or_nan(bus.ok, bus.p50_us),
                us_or_nan(raw_paused.ok, raw_paused.p50_us), "paused p-p", "", Verdict::none});
    add_row(Row{"bus_p99_us", "(c) bus-to-port latency p99 (us)", 1, us_or_nan(bus.ok, bus.p99_us),
                us_or_nan(raw_paused.ok, raw_paused.p99_us), "paused p-p", "", Verdict::none});
    // (d)
    {
        const double reads = idle.ok ? idle.wakes_per_s : not_measured;
        const double raw = raw_idle.ok ? raw_idle.wakes_per_s : not_measured;
        add_row(Row{"idle_reads_per_s", "(d) 16 idle ports: adapter reads per second", 0, reads, raw,
                    "16 pollers", "", Verdict::none});
        // Per port and per idle cycle of 16 ms.
        const double scale = idle_cycle_ms / 1000.0 / idle_ports;
        const double per_cycle = reads * scale;
        add_row(Row{"idle_reads_per_16ms_per_port", "(d) adapter reads per 16 ms per port", 2, per_cycle,
                    raw * scale, "16 pollers", "<= 2", judge(std::isfinite(per_cycle), per_cycle <= 2.0)});
        const double cpu = idle.ok && idle.cpu_s_per_s >= 0 ? idle.cpu_s_per_s : not_measured;
        const double raw_cpu = raw_idle.ok && raw_idle.cpu_s_per_s >= 0 ? raw_idle.cpu_s_per_s : not_measured;
        add_row(Row{"idle_cpu_s_per_s", "(d) 16 idle ports: CPU seconds per second", 4, cpu, raw_cpu,
                    "16 pollers", "", Verdict::none});
    }

    // (e), in milliseconds against the length asked for
    {
        struct PauseRow {
            const LatencyFigures& figures;
            PauseKind kind;
            const char* p50_key;
            const char* p50_label;
            const char* p99_key;
            const char* p99_label;
        };
        const PauseRow pause_rows[] = {
            {sleep_1ms, PauseKind::sleep_1ms, "sleep_1ms_p50_ms", "(e) 1 ms sleep lasts, p50 (ms)",
             "sleep_1ms_p99_ms", "(e) 1 ms sleep lasts, p99 (ms)"},
            {wait_1ms, PauseKind::wait_1ms, "wait_1ms_p50_ms", "(e) 1 ms wait lasts, p50 (ms)",
             "wait_1ms_p99_ms", "(e) 1 ms wait lasts, p99 (ms)"},
            {wait_15ms, PauseKind::wait_15ms, "wait_15ms_p50_ms", "(e) 15 ms wait lasts, p50 (ms)",
             "wait_15ms_p99_ms", "(e) 15 ms wait lasts, p99 (ms)"},
        };
        for (const PauseRow& r : pause_rows) {
            const double asked = pause_requested_ms(r.kind);
            add_row(Row{r.p50_key, r.p50_label, 3, us_or_nan(r.figures.ok, r.figures.p50_us) / 1000.0, asked,
                        "asked", "", Verdict::none});
            add_row(Row{r.p99_key, r.p99_label, 3, us_or_nan(r.figures.ok, r.figures.p99_us) / 1000.0, asked,
                        "asked", "", Verdict::none});
        }
    }

    sim_api_unload(sim);
    const bool all_ok = raw_ping.ok && raw_paused.ok && loop.ok && raw_fan.ok && fan_ok && adapter_fan_ok &&
                        bus.ok && raw_idle.ok && idle.ok && sleep_1ms.ok && wait_1ms.ok && wait_15ms.ok;
    const unsigned processors = std::thread::hardware_concurrency();
    if (json) {
        print_json(bench_platform_name(), processors, quick, seconds, all_ok);
    } else {
        print_table(bench_platform_name(), processors, quick, seconds);
        if (!driver_signals_counted()) {
            std::printf(
                "wake signals are n/a here: the driver's platform layer is its own copy inside "
                "canhub.dll.\n");
        }
    }
    if (!all_ok) std::fprintf(stderr, "canhub bench: some runs did not complete; their figures are n/a\n");
    return all_ok ? 0 : 1;
}

}  // namespace

void bench_print_about(std::FILE* out) {
    std::fprintf(
        out,
        "Measures canhub on the virtual adapter, each figure against a baseline measured in the\n"
        "same run on this machine:\n"
        "  (a) loopback latency, send on port 0 to receive returning on port 1, p50 and p99,\n"
        "      against a raw ping-pong of two threads on platform events;\n"
        "  (b) fan-out from port 0 to 15 receiving ports: frames per second with the receivers\n"
        "      keeping up, drops and wake signals per delivered frame, against one thread waking\n"
        "      15 threads through 15 events and against a 1 Mbit/s bus (21,277 frames/s); and a\n"
        "      run paced at exactly 21,277 frames/s, with its drops, and runs paced at 4 and 8\n"
        "      times the rate of the 15-event baseline (what 15 events deliver without loss),\n"
        "      with their drops and the rate the sender reached; then frames from the virtual\n"
        "      adapter to 15 receiving ports, each read by one port and handed on to the others:\n"
        "      frames per second, drops and frames out of the bus's order (must be 0);\n"
        "  (c) bus-to-port latency, a frame injected into the virtual adapter while port 0\n"
        "      waits, until receive returns it, against the raw ping-pong with the same pauses;\n"
        "  (d) the idle cost of 16 open ports: adapter reads and CPU seconds per second, against\n"
        "      16 threads that only wake at the driver's idle cadence;\n"
        "  (e) how long the driver's 1 ms sleep and its 1 ms and 15 ms waits really last, p50 and\n"
        "      p99, against the time asked for. They are timed on the system primitives the\n"
        "      platform layer uses (Sleep and WaitForSingleObject on Windows, nanosleep and\n"
        "      pthread_cond_timedwait natively), since the bench reaches the driver only through\n"
        "      its exports. On Windows they show the timer tick: at the default 15.625 ms each can\n"
        "      last a whole tick, unless the process has raised the resolution (timeBeginPeriod).\n");
}

void bench_print_notes(std::FILE* out) {
    std::fprintf(
        out,
        "The bench runs on a private virtual bus (it sets CANHUB_VIRTUAL_BUS=private when unset and\n"
        "refuses any other bus), so it neither disturbs nor is disturbed by other processes. It\n"
        "needs the virtual adapter on the library path and never runs on a real one. A full run\n"
        "takes about 19 seconds natively and 25 under Wine (its table's header says how long).\n"
        "The exit status is 0 when every run completed; the targets are reported, not enforced.\n");
}

int bench_run(bool json, bool quick) {
    if (!ensure_private_virtual_bus()) return 1;
    // Loaded only now, so that --help and bad arguments need no driver.
    HostApi api{};
    if (!host_api_load(api)) return 1;
    const int status = run_bench(api, json, quick);
    host_api_unload(api);
    return status;
}
