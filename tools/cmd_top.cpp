// `canhub top`: a live view of what ports receive, like cansniffer and canbusload in one: per
// identifier its count, rate, period and jitter and its latest data with the changed bytes
// highlighted, per port the bus load, and the frames lost and the adapter's latest condition,
// which only canhub knows. The receive threads hand frames to a deep ring (tools/port_receiver.h)
// and never wait for the screen; the main thread alone counts (tools/view/view_model.h) and draws
// (tools/view/view_draw.h, tools/view/screen.h). Output that is no terminal gets one plain line per port
// per interval instead, so a view can be logged.
#include <cstring>

#include "tools/adapter_faults.h"
#include "tools/adapter_loss.h"
#include "tools/logs/bus_bits.h"
#include "tools/port_receiver.h"
#include "tools/system/stop_signal.h"
#include "tools/view/terminal.h"
#include "tools/tool_common.h"
#include "tools/view/view_draw.h"

namespace {

constexpr const char* command = "top";
constexpr int64_t default_buffer = 65536;  // frames; some seconds of a full bus at 1M
constexpr int64_t max_buffer = 4194304;
constexpr double default_refresh_hz = 4;
constexpr double default_plain_hz = 1;  // plain lines once a second, as canbusload prints them
constexpr double max_refresh_hz = 50;
constexpr size_t take_size = 4096;  // entries taken from the ring at once
constexpr int take_wait_ms = 10;    // the longest a key or a stop waits for its turn

struct TopArgs {
    const char* bitrate;
    double refresh_hz;  // 0: the default of the output's kind
    double timeout;     // 0: none
    int64_t buffer;
    bool wanted[max_port + 1];
    PortSpec specs[max_port + 1];
};

void print_usage(std::FILE* out);

constexpr OptionRow rows[] = {
    {"--rate", 'r', option_decimal, offsetof(TopArgs, refresh_hz), "HZ", "rate", 0, 50,
     "redraws per second (default 4; 1 for plain lines; at most {max})", "10", nullptr},
    {"--timeout", 0, option_decimal, offsetof(TopArgs, timeout), "S", "timeout", 0, 1000000,
     "stop after S seconds (decimals allowed; at most {max})", "60", nullptr},
    {"--buffer", 0, option_integer, offsetof(TopArgs, buffer), "N", "buffer", 16, max_buffer,
     "frames held between redraws (default 65536, {min}..{max})", "1024", nullptr},
    bitrate_option(offsetof(TopArgs, bitrate), "bit rate for the adapter: {bitrates} (default {bitrate})"),
};
static_assert(default_refresh_hz == 4 && default_plain_hz == 1 && max_refresh_hz == 50 && default_buffer == 65536,
              "the help of --rate and --buffer says the defaults");

void print_usage(std::FILE* out) {
    std::fprintf(out,
        "Usage: canhub top [options] PORT[,FILTER]...\n"
        "A live view of the frames the given ports (0..15, or any) receive, until q or Ctrl-C:\n"
        "one row per identifier (standard and extended apart, remote requests in rows of their\n"
        "own) with its count, rate, mean period and jitter, the time since its latest frame and\n"
        "its latest data, the bytes that changed since the frame before highlighted; above them\n"
        "per port the bus load, the frames per second and the adapter's latest condition, and\n"
        "the frames lost. Filters as dump takes them (see canhub dump --help).\n"
        "\n"
        "Keys: q quit, s sort (identifier, rate, last seen), c clear the counters, p pause the\n"
        "display (counting goes on), h the keys and columns.\n"
        "\n"
        "When the output is no terminal (a pipe, a file), or a Windows console that cannot take\n"
        "escape sequences, it prints instead one line per port per interval (1 s by default):\n"
        "  port0 500K: 4268.0 frames/s, load 45.1%% (53.0%% with worst-case stuffing), 12345 frames,\n"
        "  12 identifiers, lost 0, condition none\n"
        "Load counts the nominal bits of each frame (47 + 8n, 67 + 8n extended, as gen does); the\n"
        "second figure adds the most stuff bits those frames can carry.\n"
        "\n"
        "Options:\n");
    print_option_rows(top_options, out);
    std::fprintf(out,
        "\n"
        "At the end, on stderr: canhub top: N frames received, L lost (...)\n"
        "Exit status: 0, or 1 when the driver could not start or frames were lost; 2 for bad\n"
        "arguments.\n"
        "\n"
        "Examples:\n"
        "  canhub top 0                         watch port 0\n"
        "  canhub top -b 1M 0,100:700           identifiers 100..1FF at 1 Mbit/s\n"
        "  canhub top --timeout 60 0 > load.txt a minute of load lines, one a second\n");
}

int parse_arguments(int argc, char** argv, TopArgs& args) {
    args = TopArgs{};
    args.bitrate = default_bit_rate.word;
    args.buffer = default_buffer;
    int words = 0;
    if (const int status = read_options(top_options, argc, argv, &args, &words); status >= 0) return status;
    bool any_port = false;
    for (int i = 1; i <= words; ++i) {
        const int refused = take_port_selection(command, argv[i], args.wanted, args.specs, any_port);
        if (refused >= 0) return refused;
    }
    bool none = true;
    for (bool w : args.wanted) none = none && !w;
    if (none) return usage_error(command, "no port given");
    return -1;
}

void apply(ViewModel& model, const Received& entry) {
    switch (entry.kind) {
        case received_frame: view_add_frame(model, entry.port, entry.frame, entry.stamp_ns); break;
        case received_condition:
        case received_failed: view_add_condition(model, entry.port, entry.result, entry.stamp_ns); break;
        case received_recovered: break;
    }
}

void handle_key(int key, ViewSettings& settings, ViewModel& model, bool* quit, int64_t now_ns) {
    switch (key) {
        case view_key_quit:
        case 'Q': *quit = true; break;
        case view_key_sort: settings.sort = static_cast<ViewSort>((settings.sort + 1) % view_sort_count); break;
        case view_key_clear: view_clear(model, now_ns); break;
        case view_key_pause: settings.paused = !settings.paused; break;
        case view_key_help: settings.help = !settings.help; break;
        default: break;
    }
}

}  // namespace

const CommandOptions top_options{command, rows, sizeof rows / sizeof rows[0], sizeof(TopArgs), print_usage};

int top_command(int argc, char** argv) {
    static TopArgs args;
    if (const int status = parse_arguments(argc, argv, args); status >= 0) return status;

    HostApi api{};
    if (!host_api_load(api)) return exit_failed;
    static HostPort slots[max_port + 1];
    int opened = 0;
    char names[160] = "";
    for (int port = 0; port <= max_port; ++port) {
        if (!args.wanted[port]) continue;
        if (!open_host_port(command, api, port, args.bitrate, slots[opened])) {
            for (int k = 0; k < opened; ++k) close_host_port(api, slots[k]);
            host_api_unload(api);
            return exit_failed;
        }
        ++opened;
        const size_t used = std::strlen(names);
        std::snprintf(names + used, sizeof names - used, " port%d", port);
    }

    static ViewModel model;
    const int64_t start_ns = receiver_steady_ns();
    view_init(model, start_ns);
    for (int i = 0; i < opened; ++i) view_open_port(model, slots[i].port, bitrate_bits_per_second(args.bitrate));
    static AdapterLoss loss;
    adapter_loss_open(loss);
    // The virtual adapter's faults as they start and end in this process: in the view, and
    // without one on stderr as dump says them.
    static AdapterFaults faults;
    adapter_faults_open(faults);
    static PortReceiver receiver;
    receiver_start(receiver, api, args.specs, slots, opened, static_cast<size_t>(args.buffer));

    // Said before the screen switches, so it stays on the normal screen for after the view.
    report(command, "watching%s at %s", names, args.bitrate);
    // The full-screen view only where the terminal takes it; the ports are already open, so a
    // driver that fails to start never leaves the terminal switched.
    const bool full = terminal_open();
    static Screen screen;
    int rows = 0;
    int columns = 0;
    if (full) {
        if (!terminal_size(&rows, &columns)) {
            rows = 24;
            columns = 80;
        }
        screen_resize(screen, rows, columns);
    }
    ViewSettings settings{};
    settings.sort = sort_identifier;
    settings.refresh_hz = args.refresh_hz > 0 ? args.refresh_hz : (full ? default_refresh_hz : default_plain_hz);
    settings.bitrate = args.bitrate;
    const int64_t interval_ns = static_cast<int64_t>(1e9 / settings.refresh_hz);
    int64_t next_draw_ns = start_ns + (full ? 0 : interval_ns);

    static Received taken[take_size];
    RingLoss lost{};
    int64_t frames = 0;
    bool quit = false;
    bool output_failed = false;
    while (g_running && !quit && !output_failed) {
        const size_t n = receiver_take(receiver, taken, take_size, take_wait_ms, &lost);
        for (size_t i = 0; i < n; ++i) {
            apply(model, taken[i]);
            frames += taken[i].kind == received_frame ? 1 : 0;
        }
        view_set_loss(model, lost.frames, adapter_loss_since_open(loss));
        for (char note[160]; adapter_fault_next_note(faults, note, sizeof note);) {
            view_set_fault_note(model, note, receiver_steady_ns());
            if (!full) report(command, "%s", note);
        }
        const int64_t now = receiver_steady_ns();
        bool keyed = false;  // a key was pressed: its answer is drawn at once, also when paused
        if (full) {
            for (int key = terminal_read_key(0); key >= 0; key = terminal_read_key(0)) {
                handle_key(key, settings, model, &quit, now);
                next_draw_ns = now;
                keyed = true;
            }
        }
        if (args.timeout > 0 && static_cast<double>(now - start_ns) / 1e9 >= args.timeout) break;
        if (now < next_draw_ns) continue;
        // Catch up without drawing twice when a redraw came late.
        next_draw_ns += interval_ns;
        if (next_draw_ns <= now) next_draw_ns = now + interval_ns;
        if (now - model.tick_ns >= interval_ns / 2) view_tick(model, now);
        if (full) {
            int r = 0;
            int c = 0;
            if (terminal_size(&r, &c) && (r != rows || c != columns)) {
                rows = r;
                columns = c;
                screen_resize(screen, rows, columns);
            }
            if (settings.paused && !keyed) continue;
            view_draw(model, settings, now, screen);
            if (!terminal_draw(screen)) output_failed = true;
        } else {
            for (int i = 0; i < opened; ++i) {
                char line[512];
                view_summary_line(model, slots[i].port, args.bitrate, now, line, sizeof line);
                put_line(stdout, line);
                if (std::ferror(stdout) != 0) output_failed = true;
            }
        }
    }

    receiver_stop(receiver, slots, opened);
    // What arrived before the ports closed is still counted.
    for (size_t n = receiver_take(receiver, taken, take_size, 0, &lost); n > 0;
         n = receiver_take(receiver, taken, take_size, 0, &lost)) {
        for (size_t i = 0; i < n; ++i) frames += taken[i].kind == received_frame ? 1 : 0;
    }
    terminal_close();
    const int64_t bus = adapter_loss_since_open(loss);
    adapter_loss_close(loss);
    adapter_faults_close(faults);
    host_api_unload(api);
    ring_release(receiver.ring);
    const int64_t overflow = lost.frames;
    if (lost.conditions > 0) {
        report(command, "%lld conditions the driver reported were lost: top's buffer held nothing but conditions",
               static_cast<long long>(lost.conditions));
    }
    const double seconds = static_cast<double>(receiver_steady_ns() - start_ns) / 1e9;
    report(command, "%lld frames received in %.1f s, %lld lost (%lld for want of room in top's buffer, %lld on the virtual adapter's bus)",
           static_cast<long long>(frames), seconds, static_cast<long long>(overflow + bus),
           static_cast<long long>(overflow), static_cast<long long>(bus));
    if (output_failed) report(command, "the output failed");
    return overflow + bus + lost.conditions > 0 || output_failed ? exit_failed : exit_ok;
}
