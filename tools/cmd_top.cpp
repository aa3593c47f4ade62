// `canhub top`: a live view of what ports receive, like cansniffer and canbusload in one: per
// identifier its count, rate, period and jitter and its latest data with the changed bytes
// highlighted, per port the bus load, and the frames lost and the adapter's latest condition,
// which only canhub knows. The receive threads hand frames to a deep ring (tools/port_receiver.h)
// and never wait for the screen; the main thread alone counts (tools/view/view_model.h) and draws
// (tools/view/view_draw.h, tools/view/screen.h). Output that is no terminal gets one plain line per port
// per interval instead, so a view can be logged.
#include <cstdio>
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
static_assert(default_refresh_hz == 4 && default_plain_hz == 1 && max_refresh_hz == 50 &&
                  default_buffer == 65536,
              "the help of --rate and --buffer says the defaults");

void print_usage(std::FILE* out) {
    std::fprintf(
        out,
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
        case view_key_sort:
            settings.sort = static_cast<ViewSort>((settings.sort + 1) % view_sort_count);
            break;
        case view_key_clear: view_clear(model, now_ns); break;
        case view_key_pause: settings.paused = !settings.paused; break;
        case view_key_help: settings.help = !settings.help; break;
        default: break;
    }
}

// What top keeps through a run: the ports and their receiver, the model and the screen it is
// drawn on, and the state of the loop. It lives in static storage, too large for the stack.
struct TopRun {
    const TopArgs* args;
    HostApi api;
    HostPort slots[max_port + 1];
    int opened;
    PortReceiver receiver;
    AdapterLoss loss;
    AdapterFaults faults;
    ViewModel model;
    Screen screen;
    Received taken[take_size];
    RingLoss lost;
    ViewSettings settings;
    bool full;  // the full-screen view; else plain lines
    int rows;
    int columns;
    int64_t start_ns;
    int64_t interval_ns;
    int64_t next_draw_ns;
    int64_t frames;
    bool quit;
    bool output_failed;
};

// Opens every wanted port in order, naming them for the first line; a refused one closes those
// already open and unloads the driver, so nothing is left open on the way out.
bool open_ports(TopRun& run, char* names, size_t size) {
    for (int port = 0; port <= max_port; ++port) {
        if (!run.args->wanted[port]) continue;
        if (!open_host_port(command, run.api, port, run.args->bitrate, run.slots[run.opened])) {
            for (int k = 0; k < run.opened; ++k) close_host_port(run.api, run.slots[k]);
            host_api_unload(run.api);
            return false;
        }
        ++run.opened;
        const size_t used = std::strlen(names);
        std::snprintf(names + used, size - used, " port%d", port);
    }
    return true;
}

// The full-screen view only where the terminal takes it; the ports are already open, so a
// driver that fails to start never leaves the terminal switched.
void open_display(TopRun& run) {
    run.full = terminal_open();
    run.rows = 0;
    run.columns = 0;
    if (run.full) {
        if (!terminal_size(&run.rows, &run.columns)) {
            run.rows = 24;
            run.columns = 80;
        }
        screen_resize(run.screen, run.rows, run.columns);
    }
    run.settings = ViewSettings{};
    run.settings.sort = sort_identifier;
    run.settings.refresh_hz =
        run.args->refresh_hz > 0 ? run.args->refresh_hz : (run.full ? default_refresh_hz : default_plain_hz);
    run.settings.bitrate = run.args->bitrate;
    run.interval_ns = static_cast<int64_t>(1e9 / run.settings.refresh_hz);
    run.next_draw_ns = run.start_ns + (run.full ? 0 : run.interval_ns);
}

// Counts what the receive threads handed over, with the losses and the faults so far.
void take_received(TopRun& run) {
    const size_t n = receiver_take(run.receiver, run.taken, take_size, take_wait_ms, &run.lost);
    for (size_t i = 0; i < n; ++i) {
        apply(run.model, run.taken[i]);
        run.frames += run.taken[i].kind == received_frame ? 1 : 0;
    }
    view_set_loss(run.model, run.lost.frames, adapter_loss_since_open(run.loss));
    for (char note[160]; adapter_fault_next_note(run.faults, note, sizeof note);) {
        view_set_fault_note(run.model, note, receiver_steady_ns());
        if (!run.full) report(command, "%s", note);
    }
}

// The keys pressed since the last round; true when there was one, whose answer is drawn at
// once, also when paused.
bool read_keys(TopRun& run, int64_t now) {
    bool keyed = false;
    if (!run.full) return keyed;
    for (int key = terminal_read_key(0); key >= 0; key = terminal_read_key(0)) {
        handle_key(key, run.settings, run.model, &run.quit, now);
        run.next_draw_ns = now;
        keyed = true;
    }
    return keyed;
}

// One redraw: the screen, resized first when the terminal was, or one plain line per port.
void draw(TopRun& run, int64_t now, bool keyed) {
    if (run.full) {
        int r = 0;
        int c = 0;
        if (terminal_size(&r, &c) && (r != run.rows || c != run.columns)) {
            run.rows = r;
            run.columns = c;
            screen_resize(run.screen, run.rows, run.columns);
        }
        if (run.settings.paused && !keyed) return;
        view_draw(run.model, run.settings, now, run.screen);
        if (!terminal_draw(run.screen)) run.output_failed = true;
    } else {
        for (int i = 0; i < run.opened; ++i) {
            char line[512];
            view_summary_line(run.model, run.slots[i].port, run.args->bitrate, now, line, sizeof line);
            put_line(stdout, line);
            if (std::ferror(stdout) != 0) run.output_failed = true;
        }
    }
}

// Counts and draws until q, a stop signal, the time limit or a failed output.
void watch_until_end(TopRun& run) {
    while (g_running && !run.quit && !run.output_failed) {
        take_received(run);
        const int64_t now = receiver_steady_ns();
        const bool keyed = read_keys(run, now);
        if (run.args->timeout > 0 && static_cast<double>(now - run.start_ns) / 1e9 >= run.args->timeout)
            break;
        if (now < run.next_draw_ns) continue;
        // Catch up without drawing twice when a redraw came late.
        run.next_draw_ns += run.interval_ns;
        if (run.next_draw_ns <= now) run.next_draw_ns = now + run.interval_ns;
        if (now - run.model.tick_ns >= run.interval_ns / 2) view_tick(run.model, now);
        draw(run, now, keyed);
    }
}

// Closes the ports and the terminal, then says what arrived and what was lost; returns the
// exit status.
int finish(TopRun& run) {
    receiver_stop(run.receiver, run.slots, run.opened);
    // What arrived before the ports closed is still counted.
    for (size_t n = receiver_take(run.receiver, run.taken, take_size, 0, &run.lost); n > 0;
         n = receiver_take(run.receiver, run.taken, take_size, 0, &run.lost)) {
        for (size_t i = 0; i < n; ++i) run.frames += run.taken[i].kind == received_frame ? 1 : 0;
    }
    terminal_close();
    const BusLoss bus_parts = adapter_loss_read(run.loss);
    const int64_t bus = bus_loss_total(bus_parts);
    adapter_loss_close(run.loss);
    adapter_faults_close(run.faults);
    host_api_unload(run.api);
    ring_release(run.receiver.ring);
    const int64_t overflow = run.lost.frames;
    if (run.lost.conditions > 0) {
        report(command,
               "%lld conditions the driver reported were lost: top's buffer held nothing but conditions",
               static_cast<long long>(run.lost.conditions));
    }
    const double seconds = static_cast<double>(receiver_steady_ns() - run.start_ns) / 1e9;
    char cause[160] = "";
    if (bus > 0) {
        char words[128];
        std::snprintf(cause, sizeof cause, ": %s", bus_loss_cause(bus_parts, words, sizeof words));
    }
    report(command,
           "%lld frames received in %.1f s, %lld lost (%lld for want of room in top's buffer, %lld on the "
           "virtual adapter's bus%s)",
           static_cast<long long>(run.frames), seconds, static_cast<long long>(overflow + bus),
           static_cast<long long>(overflow), static_cast<long long>(bus), cause);
    if (run.output_failed) report(command, "the output failed");
    return overflow + bus + run.lost.conditions > 0 || run.output_failed ? exit_failed : exit_ok;
}

}  // namespace

const CommandOptions top_options{command, rows, sizeof rows / sizeof rows[0], sizeof(TopArgs), print_usage};

int top_command(int argc, char** argv) {
    static TopArgs args;
    if (const int status = parse_arguments(argc, argv, args); status >= 0) return status;

    // Not reset by assignment: the receiver holds threads and atomics. Static storage starts
    // zeroed, and each step below sets what it owns.
    static TopRun run;
    run.args = &args;
    run.api = HostApi{};
    run.opened = 0;
    run.frames = 0;
    run.lost = RingLoss{};
    run.quit = false;
    run.output_failed = false;
    if (!host_api_load(run.api)) return exit_failed;
    char names[160] = "";
    if (!open_ports(run, names, sizeof names)) return exit_failed;

    run.start_ns = receiver_steady_ns();
    view_init(run.model, run.start_ns);
    for (int i = 0; i < run.opened; ++i) {
        view_open_port(run.model, run.slots[i].port, bitrate_bits_per_second(args.bitrate));
    }
    adapter_loss_open(run.loss);
    // The virtual adapter's faults as they start and end in this process: in the view, and
    // without one on stderr as dump says them.
    adapter_faults_open(run.faults);
    receiver_start(run.receiver, run.api, args.specs, run.slots, run.opened,
                   static_cast<size_t>(args.buffer));

    // Said before the screen switches, so it stays on the normal screen for after the view.
    report(command, "watching%s at %s", names, args.bitrate);
    open_display(run);
    watch_until_end(run);
    return finish(run);
}
