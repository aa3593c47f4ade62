// `canhub dump`: prints the frames arriving on one or more ports, like candump. The receive
// threads of tools/port_receiver.h (top's too) stamp each frame and condition and hand it to a
// deep buffer; the main thread alone writes, in the order of the stamps, and watches Ctrl-C,
// the frame count and the time limits. So a slow reader of the output costs no frames until the
// buffer overflows, a condition is never lost to a full buffer while it holds a frame to give
// up, and every loss (in the buffer, or on the virtual adapter's bus) is counted and reported.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "adapter/bit_rates.h"
#include "tools/adapter_faults.h"
#include "tools/adapter_loss.h"
#include "tools/port_receiver.h"
#include "tools/system/stop_signal.h"
#include "tools/text/error_frames.h"
#include "tools/text/frame_filter.h"
#include "tools/text/result_words.h"
#include "tools/tool_common.h"

namespace {

constexpr const char* command = "dump";
constexpr int64_t default_buffer = 65536;  // frames; some seconds of a full bus at 1M
constexpr int64_t max_buffer = 4194304;
constexpr int batch_size = 512;  // frames written with one write call

void print_usage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: canhub dump [options] PORT[,FILTER]...\n"
                 "Prints every frame received on the given ports (0..15, or any for all 16) as it\n"
                 "arrives, until Ctrl-C, like candump.\n"
                 "\n"
                 "Filters, as candump writes them, follow the port after commas (hex):\n"
                 "  ID:MASK   frames whose identifier & MASK equals ID & MASK     0,123:7FF\n"
                 "  ID~MASK   frames whose identifier & MASK differs              0,123~7FF\n"
                 "  j         a frame must pass every filter of the port, not one  0,100:700,7~F,j\n"
                 "  #MASK     only the error frames of the classes in MASK (-L)    0,#40\n"
                 "Several filters per port; a frame passes when one of them passes. As in candump the\n"
                 "identifier compared holds the extended flag 80000000 (identifiers above 7FF) and the\n"
                 "remote flag 40000000, an 8-digit ID is extended, and 20000000 in ID inverts the filter:\n"
                 "  0,123:C00007FF   standard data frame 123 only    0,40000000:40000000  remote requests\n"
                 "  0,00000923:9FFFFFFF  extended 923 only           0,80000000:80000000  extended frames\n"
                 "\n"
                 "Options:\n");
    print_option_rows(dump_options, out);
    std::fprintf(out,
                 "\n"
                 "Output, one line per frame (identifiers above 7FF are extended and shown with 8 digits):\n"
                 "    port0  123   [4]  11 22 33 44\n"
                 "    port1  7FF   [4]  remote request\n"
                 "Every open port sees the whole bus: a dump of two ports shows each frame twice.\n"
                 "Timestamps are taken when the driver hands the frame over, and lines come in their\n"
                 "order. Conditions the driver reports (bus off, light and heavy bus errors, the adapter's\n"
                 "other status bytes) go into the log (-L, -l) as candump's error frames, for example\n"
                 "  (1700000000.250000) port0 200001C0#0000000000100000     bus off\n"
                 "(the mapping is in docs/tool.md); without a log they go to stderr in words, after the\n"
                 "timestamp when -t is given. A condition is stamped when the receive call returned it,\n"
                 "not when the adapter saw it: a bus-off after the driver's recovery (a re-initialisation\n"
                 "and a wait of up to 1000 ms), so on a quiet bus about 1.004 s after it happened.\n"
                 "Each comes once, on the port whose receive call read it\n"
                 "from the adapter: the driver gives a condition to that one call alone, whichever of\n"
                 "the ports it is on. Lost frames are said on stderr, at the end and with -d as they\n"
                 "are lost: frames the buffer had no room for, and on the virtual adapter frames its\n"
                 "bus dropped for this reader. The last line on stderr says how the run ended:\n"
                 "  canhub dump: 12 frames received in 5.0 s, 0 lost; ended by the time limit (--timeout)\n"
                 "\n"
                 "Exit status: 0, or 1 when the driver could not start, the log file not be written, or\n"
                 "frames were lost; 2 for bad arguments.\n"
                 "\n"
                 "Examples:\n"
                 "  canhub dump 0                        all traffic on port 0\n"
                 "  canhub dump -tz 0,100:700            frames 100..1FF, with the time since the first\n"
                 "  canhub dump -L 0 > traffic.log       a log for canhub replay, candump or python-can\n"
                 "  canhub dump -l any                   every port, logged to a file named by the time\n"
                 "  canhub dump --count 10 --timeout 5 0 at most 10 frames, at most 5 seconds\n");
}

struct DumpArgs {
    const char* bitrate;
    bool log_format;
    bool log_file;
    char timestamps;  // 0, 'a', 'd', 'z' or 'A'
    bool drops;
    int64_t count;    // 0: no limit
    double timeout;   // 0: none
    int64_t idle_ms;  // 0: none
    int64_t buffer;
    bool wanted[max_port + 1];
    PortSpec specs[max_port + 1];
};

bool read_timestamp_kind(const char* text, const OptionRow&, void* field, SyntaxError* error) {
    if (std::strlen(text) != 1 || std::strchr("adzA", text[0]) == nullptr) {
        // -t is candump's timestamp, not a time limit as in some other tools.
        return refuse_option(
            error, "timestamp type '%.20s' is not a, d, z or A (the time limit is --timeout)", text);
    }
    *static_cast<char*>(field) = text[0];
    return true;
}

constexpr OptionRow rows[] = {
    {"--log", 'L', option_flag, offsetof(DumpArgs, log_format), nullptr, nullptr, 0, 0,
     "candump's log format: (seconds.microseconds) portN 123#1122", nullptr, nullptr},
    {"--log-file", 'l', option_flag, offsetof(DumpArgs, log_file), nullptr, nullptr, 0, 0,
     "write the log format to candump-YYYY-MM-DD_HHMMSS.log, named by\n"
     "the start time and said on stderr, instead of stdout (candump -l)",
     nullptr, nullptr},
    {"--timestamp", 't', option_custom, offsetof(DumpArgs, timestamps), "T", "timestamp type", 0, 0,
     "a timestamp before each line (-ta, -t a): a absolute, d delta to\n"
     "the frame before, z since the first frame, A absolute with the\n"
     "date (-L always writes absolute timestamps)",
     "z", read_timestamp_kind},
    {"--count", 'n', option_integer, offsetof(DumpArgs, count), "N", "count", 1, max_count,
     "stop after N frames in total", "10", nullptr},
    {"--timeout", 0, option_decimal, offsetof(DumpArgs, timeout), "S", "timeout", 0, 1000000,
     "stop after S seconds (decimals allowed, e.g. 2.5; at most {max})", "2.5", nullptr},
    {"--idle", 'T', option_integer, offsetof(DumpArgs, idle_ms), "MS", "idle time (ms)", 1, 1000000000,
     "stop after MS milliseconds without a frame, as candump -T", "500", nullptr},
    {"--drops", 'd', option_flag, offsetof(DumpArgs, drops), nullptr, nullptr, 0, 0,
     "report lost frames as they are lost (candump's drop monitor)", nullptr, nullptr},
    {"--buffer", 0, option_integer, offsetof(DumpArgs, buffer), "N", "buffer", 16, max_buffer,
     "frames held for a slow output (default 65536, {min}..{max})", "1024", nullptr},
    bitrate_option(offsetof(DumpArgs, bitrate), "bit rate for the adapter: {bitrates} (default {bitrate})"),
};
static_assert(default_buffer == 65536, "the help of --buffer says the default");

int parse_arguments(int argc, char** argv, DumpArgs& args) {
    args = DumpArgs{};
    args.bitrate = default_bit_rate.word;
    args.buffer = default_buffer;
    int words = 0;
    if (const int status = read_options(dump_options, argc, argv, &args, &words); status >= 0) return status;
    if (args.log_file) args.log_format = true;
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

// Turns stamps into text. Log lines and -t a/A carry wall-clock time: the wall clock read once
// at the start plus the steady clock since, so a clock step never sends lines back in time.
struct Stamper {
    char kind;
    int64_t wall_base_us;
    int64_t steady_base_ns;
    int64_t first_ns;     // -t z: the first frame's stamp
    int64_t previous_ns;  // -t d
    bool started;
};

int64_t wall_us(const Stamper& s, int64_t stamp_ns) {
    return s.wall_base_us + (stamp_ns - s.steady_base_ns) / 1000;
}

int format_stamp(Stamper& s, int64_t stamp_ns, char* out, size_t size) {
    if (!s.started) {
        s.started = true;
        s.first_ns = stamp_ns;
        s.previous_ns = stamp_ns;
    }
    int n = 0;
    if (s.kind == 'a') {
        const int64_t us = wall_us(s, stamp_ns);
        n = std::snprintf(out, size, "(%lld.%06lld) ", static_cast<long long>(us / 1000000),
                          static_cast<long long>(us % 1000000));
    } else if (s.kind == 'A') {
        const int64_t us = wall_us(s, stamp_ns);
        const std::time_t seconds = static_cast<std::time_t>(us / 1000000);
        char date[40] = "";
        // Only this thread formats dates, so localtime's static record is safe here.
        if (const std::tm* local = std::localtime(&seconds); local != nullptr) {
            std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", local);
        }
        n = std::snprintf(out, size, "(%s.%06lld) ", date, static_cast<long long>(us % 1000000));
    } else {
        const int64_t since = (stamp_ns - (s.kind == 'z' ? s.first_ns : s.previous_ns)) / 1000;
        n = std::snprintf(out, size, "(%03lld.%06lld) ", static_cast<long long>(since / 1000000),
                          static_cast<long long>(since % 1000000));
    }
    s.previous_ns = stamp_ns;
    return n > 0 && static_cast<size_t>(n) < size ? n : 0;
}

// What the writer has seen of the loss, to report only what is new.
struct LossWatch {
    AdapterLoss adapter;
    int64_t reported_overflow;
    int64_t reported_conditions;
    int64_t reported_behind;    // the bus's frames its reader fell behind for
    int64_t reported_by_fault;  // the bus's frames drop faults removed
    int64_t reported_server;    // the bus's frames lost with a server that ended
    int64_t unwritten;          // frames taken from the buffer that the output refused
};

void report_new_loss(LossWatch& watch, const RingLoss& lost) {
    const int64_t overflow = lost.frames;
    if (lost.conditions > watch.reported_conditions) {
        report(command,
               "lost %lld conditions the driver reported, dump's buffer held nothing but conditions (total "
               "%lld)",
               static_cast<long long>(lost.conditions - watch.reported_conditions),
               static_cast<long long>(lost.conditions));
        watch.reported_conditions = lost.conditions;
    }
    if (overflow > watch.reported_overflow) {
        report(command,
               "lost %lld frames, dump's buffer was full (the output is read too slowly; total %lld)",
               static_cast<long long>(overflow - watch.reported_overflow), static_cast<long long>(overflow));
        watch.reported_overflow = overflow;
    }
    // Each cause on its own line, so a fault's drops are never taken for a slow reader.
    const BusLoss bus = adapter_loss_read(watch.adapter);
    struct Cause {
        int64_t now;
        int64_t* reported;
        const char* words;
    };
    const Cause causes[] = {
        {bus.behind, &watch.reported_behind, ", its reader fell behind"},
        {bus.by_fault, &watch.reported_by_fault, ": a drop fault removed them"},
        {bus.with_server, &watch.reported_server, ": its server ended with them in flight"},
    };
    for (const Cause& cause : causes) {
        if (cause.now <= *cause.reported) continue;
        report(command, "lost %lld frames on the virtual adapter's bus%s (total %lld)",
               static_cast<long long>(cause.now - *cause.reported), cause.words,
               static_cast<long long>(cause.now));
        *cause.reported = cause.now;
    }
}

// candump -l's file: candump-2024-01-31_235959.log in the working folder, named by the local
// start time. An existing file of that name is left alone rather than overwritten.
bool open_log_file(char* name, size_t size, std::FILE** file) {
    const std::time_t now = std::time(nullptr);
    char stamp[32] = "";
    if (const std::tm* local = std::localtime(&now); local != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%S", local);
    }
    std::snprintf(name, size, "candump-%s.log", stamp);
    if (std::FILE* existing = std::fopen(name, "rb"); existing != nullptr) {
        std::fclose(existing);
        report(command, "log file %s exists already; it is not overwritten", name);
        return false;
    }
    // Binary, so the file has candump's line ends on every system.
    *file = std::fopen(name, "wb");
    if (*file == nullptr) {
        report(command, "cannot create log file %s: %s", name, std::strerror(errno));
        return false;
    }
    return true;
}

// The ports being read, with their names for the first line and the width of the port column.
struct DumpPorts {
    HostApi api;
    HostPort slots[max_port + 1];
    int opened;
    int name_width;  // "port10" and up take a column more than "port0"
    char names[160];
};

// Opens every wanted port in order; a refused one closes those already open and unloads the
// driver, so nothing is left open on the way out.
bool open_ports(const DumpArgs& args, DumpPorts& ports) {
    ports.name_width = 5;
    for (int port = 0; port <= max_port; ++port) {
        if (!args.wanted[port]) continue;
        if (!open_host_port(command, ports.api, port, args.bitrate, ports.slots[ports.opened])) {
            for (int k = 0; k < ports.opened; ++k) close_host_port(ports.api, ports.slots[k]);
            host_api_unload(ports.api);
            return false;
        }
        ++ports.opened;
        if (port >= 10) ports.name_width = 6;
        const size_t used = std::strlen(ports.names);
        std::snprintf(ports.names + used, sizeof ports.names - used, " port%d", port);
    }
    return true;
}

// What the writing thread keeps through a run: the output, the lines of the batch being
// gathered, the counts, and why the run ended.
struct Writer {
    const DumpArgs* args;
    std::FILE* out;
    int name_width;
    Stamper stamper;
    LossWatch watch;
    Received batch[batch_size];
    char text[batch_size * 128];
    size_t used;  // bytes of text gathered and not yet written
    double start;
    double last_frame;
    double last_loss_check;
    int64_t written;
    int64_t received;  // frames taken from the buffer, written or not
    const char* ended_by;
    bool output_failed;
    bool ending;  // the ports are closed; what is left in the buffer is written
};

// False when the log file could not be written whole; stdout is left as it is.
bool close_output(Writer& w) {
    if (w.out != stdout && std::fclose(w.out) != 0) {
        report(command, "the log file could not be written whole");
        return false;
    }
    return true;
}

// Log lines and -t a/A carry wall-clock time: the wall clock is read once here, at the start.
void start_stamper(Stamper& stamper, const DumpArgs& args) {
    stamper.kind = args.log_format ? 'a' : args.timestamps;
    stamper.steady_base_ns = receiver_steady_ns();
    int64_t seconds = 0;
    int32_t micros = 0;
    wall_clock(&seconds, &micros);
    stamper.wall_base_us = seconds * 1000000 + micros;
}

// Writes the lines gathered so far. A reader that has gone, or a stop signal while the
// output is blocked, ends the writing; what was not written is counted as lost.
void write_out(Writer& w) {
    if (w.used > 0 && !w.output_failed) {
        if (std::fwrite(w.text, 1, w.used, w.out) != w.used || std::fflush(w.out) != 0) {
            w.output_failed = true;
            std::clearerr(w.out);
        }
    }
    w.used = 0;
}

// One entry of the buffer: a line gathered for the output, or a note on stderr in its place.
void take_entry(Writer& w, const Received& entry) {
    const DumpArgs& args = *w.args;
    if (entry.kind == received_failed || entry.kind == received_recovered) {
        // A port that fails without our close is said on stderr, in its place.
        write_out(w);
        if (entry.kind == received_failed) {
            report(command, "port%d: receive failed (port closed or adapter fault); retrying", entry.port);
        } else {
            report(command, "port%d: receiving again after %lld failed calls", entry.port,
                   static_cast<long long>(entry.failures));
        }
        return;
    }
    const uint8_t condition = entry.kind == received_condition ? entry.result : 0;
    char* line = w.text + w.used;
    const size_t room = sizeof w.text - w.used;
    int n = 0;
    if (condition != 0 && !args.log_format) {
        // Without a log a condition is said in words on stderr, in its place among the
        // frames written before it.
        write_out(w);
        char stamp[48] = "";
        if (w.stamper.kind != 0) format_stamp(w.stamper, entry.stamp_ns, stamp, sizeof stamp);
        char words[200];
        describe_receive_result(condition, words, sizeof words);
        report(command, "%sport%d: %s", stamp, entry.port, words);
        return;
    }
    if (args.log_format) {
        const int64_t us = wall_us(w.stamper, entry.stamp_ns);
        if (condition != 0) {
            n = format_error_log_line(us / 1000000, static_cast<int32_t>(us % 1000000), entry.port,
                                      error_frame_of_result(condition), line, room);
        } else {
            n = format_log_line(us / 1000000, static_cast<int32_t>(us % 1000000), entry.port, entry.frame,
                                line, room);
        }
    } else {
        if (w.stamper.kind != 0) n = format_stamp(w.stamper, entry.stamp_ns, line, room);
        n += format_dump_line(entry.port, w.name_width, entry.frame, line + n, room - static_cast<size_t>(n));
    }
    w.used += static_cast<size_t>(n);
    w.text[w.used++] = '\n';
    // --count counts frames; an error frame in the log is a condition, not one of them.
    if (condition == 0) ++w.written;
}

// Writes one batch taken from the buffer, up to the frame count, and counts what it held.
void write_batch(Writer& w, size_t taken) {
    for (size_t i = 0; i < taken; ++i) {
        if (w.args->count > 0 && w.written >= w.args->count) break;
        take_entry(w, w.batch[i]);
    }
    write_out(w);
    if (w.output_failed) w.watch.unwritten += static_cast<int64_t>(taken);
    for (size_t i = 0; i < taken; ++i) w.received += w.batch[i].kind == received_frame ? 1 : 0;
}

// Why the run ends now, or nullptr to go on. The first reason that holds is the one said at
// the end.
const char* end_reason(const Writer& w, double now) {
    const DumpArgs& args = *w.args;
    if (!g_running) return "by a stop signal";
    if (args.count > 0 && w.written >= args.count) return "at the frame count (--count)";
    if (args.timeout > 0 && now - w.start >= args.timeout) return "by the time limit (--timeout)";
    if (args.idle_ms > 0 && (now - w.last_frame) * 1000 >= static_cast<double>(args.idle_ms)) {
        return "by the idle limit (--idle)";
    }
    if (w.output_failed) return "as the output failed";
    return nullptr;
}

// This thread writes. It takes a batch of stamped frames at a time, so the receive threads
// never wait for the output, and looks at the ways to stop between batches. Once a reason to
// stop holds, the ports close and what the buffer still holds is written, unless the frame
// count is reached.
void write_until_end(Writer& w, PortReceiver& receiver, AdapterFaults& faults, DumpPorts& ports) {
    w.start = steady_seconds();
    w.last_frame = w.start;
    w.last_loss_check = w.start;
    w.ended_by = "";
    for (;;) {
        RingLoss lost{};
        const size_t taken = receiver_take(receiver, w.batch, batch_size, w.ending ? 0 : 10, &lost);
        write_batch(w, taken);
        const double now = steady_seconds();
        if (taken > 0) w.last_frame = now;
        for (char note[200]; adapter_fault_next_note(faults, note, sizeof note);) report(command, "%s", note);
        if (w.args->drops && now - w.last_loss_check >= 0.1) {
            report_new_loss(w.watch, lost);
            w.last_loss_check = now;
        }
        if (w.ending) {
            if (taken == 0) break;
            continue;
        }
        const char* reason = end_reason(w, now);
        if (reason == nullptr) continue;
        w.ended_by = reason;
        receiver_stop(receiver, ports.slots, ports.opened);
        w.ending = w.args->count == 0 || w.written < w.args->count;
        if (!w.ending) break;
    }
}

// Releases the driver and the buffer, then says what was lost and how the run ended; returns
// the exit status.
int finish(Writer& w, PortReceiver& receiver, AdapterFaults& faults, DumpPorts& ports) {
    RingLoss lost{};
    receiver_take(receiver, w.batch, 0, 0, &lost);
    const int64_t overflow = lost.frames;
    const BusLoss bus_parts = adapter_loss_read(w.watch.adapter);
    const int64_t bus = bus_loss_total(bus_parts);
    adapter_loss_close(w.watch.adapter);
    adapter_faults_close(faults);
    host_api_unload(ports.api);
    ring_release(receiver.ring);
    if (w.watch.unwritten > 0) {
        report(command, "the output failed; %lld frames received were not written",
               static_cast<long long>(w.watch.unwritten));
    }
    const bool closed_whole = close_output(w);
    if (lost.conditions > 0) {
        report(command, "lost %lld conditions the driver reported: dump's buffer held nothing but conditions",
               static_cast<long long>(lost.conditions));
    }
    const int64_t lost_total = overflow + bus + w.watch.unwritten + lost.conditions;
    if (overflow + bus > 0) {
        char cause[160] = "";
        if (bus > 0) {
            char words[128];
            std::snprintf(cause, sizeof cause, " (%s)", bus_loss_cause(bus_parts, words, sizeof words));
        }
        report(command,
               "lost %lld frames in all: %lld for want of room in dump's buffer, %lld on the virtual "
               "adapter's bus%s",
               static_cast<long long>(overflow + bus), static_cast<long long>(overflow),
               static_cast<long long>(bus), cause);
    }
    // Always said, so that a run which ends with no frame tells whether nothing came or the
    // dump stopped early, and why.
    report(command, "%lld frames received in %.1f s, %lld lost; ended %s", static_cast<long long>(w.received),
           steady_seconds() - w.start, static_cast<long long>(lost_total), w.ended_by);
    return lost_total > 0 || !closed_whole ? exit_failed : exit_ok;
}

}  // namespace

const CommandOptions dump_options{command, rows, sizeof rows / sizeof rows[0], sizeof(DumpArgs), print_usage};

int dump_command(int argc, char** argv) {
    static DumpArgs args;
    if (const int status = parse_arguments(argc, argv, args); status >= 0) return status;

    static Writer writer;
    writer = Writer{};
    writer.args = &args;
    writer.out = stdout;
    if (args.log_file) {
        char name[64];
        if (!open_log_file(name, sizeof name, &writer.out)) return exit_failed;
        report(command, "logging to %s", name);
    }
    static DumpPorts ports;
    ports = DumpPorts{};
    if (!host_api_load(ports.api) || !open_ports(args, ports)) {
        close_output(writer);
        return exit_failed;
    }
    writer.name_width = ports.name_width;

    adapter_loss_open(writer.watch.adapter);
    // The virtual adapter's faults, said as they start and end in this process.
    static AdapterFaults faults;
    adapter_faults_open(faults);
    start_stamper(writer.stamper, args);

    report(command, "listening on%s at %s", ports.names, args.bitrate);
    static PortReceiver receiver;
    receiver_start(receiver, ports.api, args.specs, ports.slots, ports.opened,
                   static_cast<size_t>(args.buffer));
    write_until_end(writer, receiver, faults, ports);
    return finish(writer, receiver, faults, ports);
}
