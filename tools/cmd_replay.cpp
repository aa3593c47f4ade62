// `canhub replay`: sends the frames of a candump log (-L format, as `canhub dump -L`, candump,
// python-can and asc2log write it) on the driver's ports, with the log's own timing or as fast
// as possible, like canplayer. A regular file is checked whole before anything is sent, so a
// typo sends nothing; standard input and pipes are read once, line by line, as they come. Lines
// the 12-byte host frame cannot carry, and lines canplayer ignores, are skipped and counted;
// error frames become adapter statuses on the virtual adapter's bus; a summary ends every run.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "adapter/bit_rates.h"
#include "tools/adapter_status.h"
#include "tools/system/line_reader.h"
#include "tools/system/log_input.h"
#include "tools/system/stop_signal.h"
#include "tools/text/error_frames.h"
#include "tools/tool_common.h"

namespace {

constexpr const char* command = "replay";
// A CAN FD line of 64 bytes with dots and a long interface name fits; longer lines are refused.
constexpr int line_size = 512;

struct ReplayArgs {
    const char* bitrate;
    bool timing;
    bool strict;
    bool verbose;
    bool no_timing;      // --no-timing
    bool canplayer_t;    // -t: no timing, and frames 1 ms apart unless -g says otherwise
    const char* infile;  // -I
    const char* path;
    int port;  // the PORT form, else -1
    InterfaceMapping mappings[max_port + 1];
    int mapping_count;
    int64_t loops;    // times the file is played; 0 for ever
    int64_t gap_ms;   // between frames when the timestamps are ignored; -1 until given
    double skip_gap;  // -s: longer gaps are skipped; 0: none
    double max_gap;   // --max-gap: longer gaps are cut to it; 0: none
};

// What happened to the lines, for the summary and the warning at the end.
struct Tally {
    int64_t sent;
    int64_t statuses;  // error frames sent as adapter statuses
    int64_t failures;
    int64_t unselected;
    int64_t limited[frame_limit_count];  // limit_error_frame: error frames that could not be sent
    int64_t not_log_lines;               // lines not starting with '(', which canplayer ignores
    int64_t log_lines;                   // lines starting with '('
    int64_t first_skip_line;             // 0: none skipped yet
    char first_skip_reason[syntax_message_size];
    char first_unselected[max_interface_name + 1];
    int last_status;
};

int64_t skipped(const Tally& tally) {
    int64_t total = tally.unselected + tally.not_log_lines;
    for (int64_t n : tally.limited) total += n;
    return total;
}

constexpr size_t max_line_length = line_size - 2;  // characters before the newline

const char* line_problem(LineResult result) {
    switch (result) {
        case line_too_long: return "line longer than 510 characters";
        case line_has_nul: return "line holds a NUL byte (not a text log)";
        default: return "cannot be read";
    }
}

// The port a line of `interface_name` goes to, or -1 when its interface is not selected.
int route(const ReplayArgs& args, const char* first_interface, const char* interface_name) {
    if (args.mapping_count > 0) {
        for (int i = 0; i < args.mapping_count; ++i) {
            if (std::strcmp(args.mappings[i].from, interface_name) == 0) return args.mappings[i].to;
        }
        return -1;
    }
    if (args.port >= 0) return std::strcmp(first_interface, interface_name) == 0 ? args.port : -1;
    int port = -1;
    if (std::strncmp(interface_name, "port", 4) != 0) return -1;
    return parse_port(interface_name + 4, &port, nullptr) ? port : -1;
}

// -l N or -l i (for ever, 0).
bool read_loops(const char* text, const OptionRow& row, void* field, SyntaxError* error) {
    if (std::strcmp(text, "i") == 0) {
        *static_cast<int64_t*>(field) = 0;
        return true;
    }
    SyntaxError part{};
    if (parse_number(text, row.what, row.min, row.max, static_cast<int64_t*>(field), &part)) return true;
    return refuse_option(error, "%s (or i for ever)", part.text);
}

void print_usage(std::FILE* out);

constexpr OptionRow rows[] = {
    {"--infile", 'I', option_text, offsetof(ReplayArgs, infile), "FILE", "log file", 0, 0,
     "the log to read, as canplayer -I (or give FILE alone)", "traffic.log", nullptr},
    {"--loop", 'l', option_custom, offsetof(ReplayArgs, loops), "N|i", "loop count", 1, max_count,
     "play the file N times, or i for ever (needs a file, not a pipe)", "3", read_loops},
    {nullptr, 't', option_flag, offsetof(ReplayArgs, canplayer_t), nullptr, nullptr, 0, 0,
     "ignore the timestamps: frames -g MS apart (default 1 ms)", nullptr, nullptr},
    {"--no-timing", 0, option_flag, offsetof(ReplayArgs, no_timing), nullptr, nullptr, 0, 0,
     "ignore the timestamps: as fast as possible (or -g MS apart)", nullptr, nullptr},
    {"--gap", 'g', option_integer, offsetof(ReplayArgs, gap_ms), "MS", "gap (ms)", 0, 3600000,
     "milliseconds between frames when timestamps are ignored ({min}..{max})", "10", nullptr},
    {"--skip-gap", 's', option_decimal, offsetof(ReplayArgs, skip_gap), "S", "skipped gap (s)", 0, 1000000000,
     "a gap of more than S seconds in the log is skipped, not waited", "2", nullptr},
    {"--max-gap", 0, option_decimal, offsetof(ReplayArgs, max_gap), "S", "max gap (s)", 0, 1000000000,
     "wait at most S seconds between two lines (decimals allowed)", "0.5", nullptr},
    {"--verbose", 'v', option_flag, offsetof(ReplayArgs, verbose), nullptr, nullptr, 0, 0,
     "print each line sent, as sent (port and frame), on stdout", nullptr, nullptr},
    {"--strict", 0, option_flag, offsetof(ReplayArgs, strict), nullptr, nullptr, 0, 0,
     "refuse a log holding lines the host frame cannot carry or\n"
     "lines that are no log lines",
     nullptr, nullptr},
    bitrate_option(offsetof(ReplayArgs, bitrate), "bit rate for the adapter: {bitrates} (default {bitrate})"),
};

void print_usage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: canhub replay [options] FILE|- [PORT | FROM=TO...]\n"
                 "       canhub replay [options] -I FILE [PORT | FROM=TO...]\n"
                 "Sends the frames of a candump log, keeping the log's timing relative to its first line.\n"
                 "FILE - reads standard input (a pipe is read once, as it comes).\n"
                 "\n"
                 "Which lines go where, like canplayer:\n"
                 "  (no port)     each line on the port its interface names: port3 goes to port 3; lines\n"
                 "                of other interfaces (vcan0, can1) are skipped and counted\n"
                 "  PORT          the lines of the log's first interface on PORT (0..15); the other\n"
                 "                interfaces are skipped, so a log of `canhub dump -L 0 1`, where every\n"
                 "                frame appears once per port, sends each bus frame once\n"
                 "  FROM=TO       the lines of interface FROM on port TO (port0=5, vcan0=2); several may\n"
                 "                be given, and only the interfaces named are sent (canplayer writes the\n"
                 "                pair the other way round: TO=FROM)\n"
                 "\n"
                 "FILE holds lines in candump's log format:\n"
                 "  (1700000000.000000) port0 123#11223344\n"
                 "  (1700000000.250000) vcan0 7FF#R4 R\n"
                 "A direction flag (R or T, as python-can and asc2log write it) may end a line; blank\n"
                 "lines and lines starting with # are skipped. Lines that do not start with '(' are\n"
                 "ignored as canplayer ignores them, and counted; a file without any log line is refused.\n"
                 "Lines the 12-byte host frame cannot carry (CAN FD, identifiers above FFFF, 8-digit\n"
                 "identifiers at or below 7FF, remote requests above 7FF) are skipped and counted, with\n"
                 "one warning at the end. Error frames (as dump -L and candump write them) are sent on\n"
                 "the virtual adapter as the adapter statuses they stand for, to every process on its\n"
                 "bus; on a real adapter, and for classes no status stands for, they are skipped and\n"
                 "counted. Any other malformed log line refuses a file before anything is sent, and\n"
                 "stops a pipe there.\n"
                 "\n"
                 "Options (canplayer's, and canhub's own):\n");
    print_option_rows(replay_options, out);
    std::fprintf(out,
                 "A line due more than a minute after the one before is said on stderr, with its line\n"
                 "number, before the wait; --max-gap or -s shorten such waits.\n"
                 "\n"
                 "At the end, also after Ctrl-C and when no line was for a port, a summary on stdout:\n"
                 "  canhub replay: N frames sent, M lines skipped, K send failures\n"
                 "with \", E error frames sent as adapter statuses\" when there were any.\n"
                 "Exit status: 0 when every frame sent was accepted, 1 when a send failed or a port did\n"
                 "not open, 2 for bad arguments or a malformed log.\n"
                 "\n"
                 "Examples:\n"
                 "  canhub dump -L --timeout 10 0 > traffic.log && canhub replay traffic.log 1\n"
                 "  canhub replay --no-timing traffic.log port0=3\n"
                 "  canhub replay -I traffic.log -l 3 -t -g 10 port0=3\n"
                 "  candump -L vcan0 | canhub replay - vcan0=0\n");
}

// Reads and checks the arguments; -1 to go on, else the exit status to return.
int parse_arguments(int argc, char** argv, ReplayArgs& args) {
    args = ReplayArgs{};
    args.bitrate = default_bit_rate.word;
    args.port = -1;
    args.loops = 1;
    args.gap_ms = -1;
    int words = 0;
    if (const int status = read_options(replay_options, argc, argv, &args, &words); status >= 0)
        return status;
    args.timing = !args.no_timing && !args.canplayer_t;
    // canplayer -t sends frames 1 ms apart unless -g says otherwise; --no-timing sends them
    // as fast as the adapter takes them.
    if (args.gap_ms < 0) args.gap_ms = args.canplayer_t ? 1 : 0;
    args.path = args.infile;
    SyntaxError error{};
    for (int i = 1; i <= words; ++i) {
        const char* text = argv[i];
        if (args.path == nullptr) {
            args.path = text;
        } else if (std::strchr(text, '=') != nullptr) {
            if (args.port >= 0) return usage_error(command, "give either PORT or FROM=TO mappings, not both");
            InterfaceMapping mapping{};
            if (!parse_interface_mapping(text, &mapping, &error))
                return usage_error(command, "%s", error.text);
            for (int k = 0; k < args.mapping_count; ++k) {
                if (std::strcmp(args.mappings[k].from, mapping.from) == 0) {
                    return usage_error(command, "interface %s is mapped twice", mapping.from);
                }
            }
            if (args.mapping_count == max_port + 1)
                return usage_error(command, "more than %d mappings", max_port + 1);
            args.mappings[args.mapping_count++] = mapping;
        } else if (args.port < 0 && args.mapping_count == 0) {
            if (!parse_port(text, &args.port, &error)) {
                return usage_error(command, "%s (or map interfaces with FROM=TO)", error.text);
            }
        } else {
            return usage_error(command, "unexpected argument '%.40s'", text);
        }
    }
    if (args.path == nullptr) return usage_error(command, "no log file given (- reads standard input)");
    return -1;
}

// Everything one pass over the log needs; the check pass and the sending pass share it.
struct Pass {
    const ReplayArgs* args;
    const char* name;  // the file as messages name it
    LineReader reader;
    char first_interface[max_interface_name + 1];
    Tally tally;
    int64_t to_send;  // lines that would be sent
    bool stopped;     // Ctrl-C or a termination request
};

enum LineVerdict { verdict_skip, verdict_send, verdict_error_frame, verdict_end, verdict_refuse };

// Keeps the first skipped line's place and reason for the warning at the end.
void note_skip(Pass& pass, int64_t line, const char* reason) {
    if (pass.tally.first_skip_line != 0) return;
    pass.tally.first_skip_line = line;
    std::snprintf(pass.tally.first_skip_reason, sizeof pass.tally.first_skip_reason, "%s", reason);
}

// Reads the next line that matters and says what to do with it; a refusal has been reported.
LineVerdict next_record(Pass& pass, LogRecord& record, int* port) {
    for (;;) {
        const LineResult got = next_line(pass.reader, max_line_length);
        if (got == line_end) return verdict_end;
        if (got == line_stopped) {
            pass.stopped = true;
            return verdict_end;
        }
        if (got == line_read_error) {
            report(command, "%s: read failed after line %lld: %s", pass.name,
                   static_cast<long long>(pass.reader.number), pass.reader.why);
            return verdict_refuse;
        }
        if (got != line_ok) {
            report(command, "%s:%lld: %s", pass.name, static_cast<long long>(pass.reader.number),
                   line_problem(got));
            return verdict_refuse;
        }
        const char* line = pass.reader.line;
        if (is_blank_line(line) || is_comment_line(line)) continue;
        if (line[0] != '(') {
            // canplayer ignores every line that does not start with a timestamp.
            if (pass.args->strict) {
                report(command, "%s:%lld: not a log line: it does not start with '(' (--strict)", pass.name,
                       static_cast<long long>(pass.reader.number));
                return verdict_refuse;
            }
            ++pass.tally.not_log_lines;
            note_skip(pass, pass.reader.number, "not a log line: it does not start with '('");
            continue;
        }
        ++pass.tally.log_lines;
        SyntaxError error{};
        const bool parsed = parse_log_line(line, &record, &error);
        if (!parsed && error.limit == frame_carried) {
            report(command, "%s:%lld: %s", pass.name, static_cast<long long>(pass.reader.number), error.text);
            return verdict_refuse;
        }
        if (pass.first_interface[0] == '\0') {
            std::memcpy(pass.first_interface, record.interface_name, sizeof pass.first_interface);
        }
        *port = route(*pass.args, pass.first_interface, record.interface_name);
        if (*port < 0) {
            if (pass.tally.unselected++ == 0) {
                std::memcpy(pass.tally.first_unselected, record.interface_name,
                            sizeof pass.tally.first_unselected);
            }
            continue;
        }
        // An error frame is sent as an adapter status where the adapter allows it; the
        // sending pass decides, and counts it when it cannot.
        if (!parsed && error.limit == limit_error_frame) return verdict_error_frame;
        if (!parsed) {
            if (pass.args->strict) {
                report(command, "%s:%lld: %s (--strict)", pass.name,
                       static_cast<long long>(pass.reader.number), error.text);
                return verdict_refuse;
            }
            ++pass.tally.limited[error.limit];
            note_skip(pass, pass.reader.number, error.text);
            continue;
        }
        return verdict_send;
    }
}

// The one warning about skipped lines, e.g. "skipped 3 lines: 2 CAN FD, 1 of interfaces not
// selected (first vcan1); first at traffic.log:7: CAN FD frame ...".
void warn_skipped(const Pass& pass) {
    const Tally& t = pass.tally;
    if (skipped(t) == 0) return;
    char text[400];
    int used = std::snprintf(text, sizeof text, "skipped %lld line%s:", static_cast<long long>(skipped(t)),
                             skipped(t) == 1 ? "" : "s");
    const char* separator = " ";
    for (int limit = 1; limit < frame_limit_count; ++limit) {
        if (t.limited[limit] == 0) continue;
        used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used), "%s%lld %s", separator,
                              static_cast<long long>(t.limited[limit]),
                              frame_limit_name(static_cast<FrameLimit>(limit)));
        separator = ", ";
    }
    if (t.not_log_lines > 0 && used < static_cast<int>(sizeof text)) {
        used +=
            std::snprintf(text + used, sizeof text - static_cast<size_t>(used),
                          "%s%lld not starting with '('", separator, static_cast<long long>(t.not_log_lines));
        separator = ", ";
    }
    if (t.unselected > 0 && used < static_cast<int>(sizeof text)) {
        used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used),
                              "%s%lld of interfaces not selected (first %s%s%s)", separator,
                              static_cast<long long>(t.unselected), t.first_unselected,
                              pass.args->port < 0 && pass.args->mapping_count == 0 ? "; send it with " : "",
                              pass.args->port < 0 && pass.args->mapping_count == 0 ? "NAME=PORT" : "");
    }
    if (t.first_skip_line > 0 && used < static_cast<int>(sizeof text)) {
        std::snprintf(text + used, sizeof text - static_cast<size_t>(used), "; first at %s:%lld: %s",
                      pass.name, static_cast<long long>(t.first_skip_line), t.first_skip_reason);
    }
    report(command, "%s", text);
}

// The ports the log goes to, opened on first use.
struct Ports {
    HostApi api;
    HostPort slots[max_port + 1];
    const char* bitrate;
    bool failed;  // a port did not open
};

BoardDescriptor* port_handle(Ports& ports, int port) {
    HostPort& slot = ports.slots[port];
    if (slot.handle == nullptr && !ports.failed) {
        if (!open_host_port(command, ports.api, port, ports.bitrate, slot)) ports.failed = true;
    }
    return slot.handle;
}

void close_ports(Ports& ports) {
    for (HostPort& slot : ports.slots) close_host_port(ports.api, slot);
    host_api_unload(ports.api);
}

// The wait before each line with the log's timing. Lines are due at their offset from the
// log's first line, less what -s and --max-gap took out of the gaps before them; a line that goes
// back in time is due at once and leaves the later ones where they were.
struct Pacing {
    bool started;
    int64_t first_us;   // log time of the first line of this play
    int64_t latest_us;  // the latest log time seen, from which gaps are measured
    double shift;       // seconds taken out of the gaps so far
    double start;       // steady clock at the first line
};

// Seconds to wait before the line at log time `us` is due.
double wait_for(Pacing& pacing, const ReplayArgs& args, int64_t us) {
    if (!pacing.started) {
        pacing = Pacing{true, us, us, 0, steady_seconds()};
        return 0;
    }
    const double gap = static_cast<double>(us - pacing.latest_us) / 1e6;
    if (gap > 0) {
        if (args.skip_gap > 0 && gap > args.skip_gap) {
            pacing.shift += gap;
        } else if (args.max_gap > 0 && gap > args.max_gap) {
            pacing.shift += gap - args.max_gap;
        }
        pacing.latest_us = us;
    }
    const double due = pacing.start + static_cast<double>(us - pacing.first_us) / 1e6 - pacing.shift;
    return due - steady_seconds();
}

// A wait this long is said before it starts: a log whose clock jumps far ahead would otherwise
// look like a replay that hangs.
constexpr double long_wait = 60;

void print_sent(const LogRecord& record, int port, bool error_frame) {
    char line[128];
    if (error_frame) {
        format_error_log_line(record.seconds, record.microseconds, port, record.error, line, sizeof line);
    } else {
        format_log_line(record.seconds, record.microseconds, port, record.frame, line, sizeof line);
    }
    put_line(stdout, line);
}

void print_summary(const Pass& pass) {
    const Tally& t = pass.tally;
    char statuses[80] = "";
    if (t.statuses > 0) {
        std::snprintf(statuses, sizeof statuses, ", %lld error frames sent as adapter statuses",
                      static_cast<long long>(t.statuses));
    }
    char line[240];
    std::snprintf(line, sizeof line,
                  "canhub replay: %lld frames sent, %lld lines skipped, %lld send failures%s%s",
                  static_cast<long long>(t.sent), static_cast<long long>(skipped(t)),
                  static_cast<long long>(t.failures), statuses, pass.stopped ? " (interrupted)" : "");
    put_line(stdout, line);
    warn_skipped(pass);
}

// The check pass: a file is read whole before anything is sent, so a malformed line sends
// nothing. -1 when the file is rewound for the sending pass (with a fresh pass), otherwise the
// exit status to return.
int check_file(Pass& pass) {
    LogRecord record{};
    int port = -1;
    char why[96] = "";
    for (;;) {
        const LineVerdict verdict = next_record(pass, record, &port);
        if (verdict == verdict_refuse) return exit_usage;
        if (verdict == verdict_end) break;
        ++pass.to_send;
    }
    if (pass.tally.log_lines == 0 && !pass.stopped) {
        report(command, "%s holds no log line ((seconds.microseconds) INTERFACE FRAME); nothing sent",
               pass.name);
        return exit_usage;
    }
    if (pass.to_send == 0 && !pass.stopped) {
        print_summary(pass);
        report(command, "%s holds no frames to send; nothing sent", pass.name);
        return exit_ok;
    }
    if (!pass.stopped && !input_rewind(why, sizeof why)) {
        report(command, "%s: cannot read it again from the start: %s", pass.name, why);
        return exit_failed;
    }
    const Pass checked_pass = pass;
    pass = Pass{};
    pass.args = checked_pass.args;
    pass.name = checked_pass.name;
    pass.stopped = checked_pass.stopped;
    return -1;
}

// Why an error frame cannot be sent as an adapter status, or nullptr when it can.
const char* unsendable_error_frame(const AdapterStatusSender& statuses, uint8_t adapter_status) {
    if (adapter_status == 0) return "error frame of classes no adapter status stands for";
    if (statuses.bus_send == nullptr)
        return "error frame: a real adapter's bus cannot be made to report a status";
    return nullptr;
}

// Sends one line's frame, or its error frame as an adapter status, and counts what happened.
void send_record(Pass& pass, Ports& ports, AdapterStatusSender& statuses, BoardDescriptor* handle,
                 const LogRecord& record, int port, bool error_frame, uint8_t adapter_status, int& status) {
    if (error_frame) {
        // The port is open, so the adapter is on its bus: every process there reads it.
        if (adapter_status_send(statuses, adapter_status) == status_put_on_bus) {
            ++pass.tally.statuses;
            if (pass.args->verbose) print_sent(record, port, true);
        } else {
            ++pass.tally.limited[limit_error_frame];
            note_skip(pass, pass.reader.number, "error frame: the virtual adapter is on no shared bus");
        }
        return;
    }
    errno = 0;
    if (ports.api.send(handle, &record.frame) != 0) {
        pass.tally.last_status = errno;
        if (pass.tally.failures++ == 0) {
            char text[48];
            format_frame(record.frame, text, sizeof text);
            report(command, "%s:%lld: port %d refused %s, adapter status 0x%04X", pass.name,
                   static_cast<long long>(pass.reader.number), port, text, pass.tally.last_status);
        }
        if (status == exit_ok) status = exit_failed;
    } else {
        ++pass.tally.sent;
        if (pass.args->verbose) print_sent(record, port, false);
    }
}

// One play of the log, with its own timing; true when it reached the end of the input.
bool play_once(Pass& pass, Ports& ports, AdapterStatusSender& statuses, bool checked, int& status) {
    const ReplayArgs& args = *pass.args;
    LogRecord record{};
    int port = -1;
    Pacing pacing{};
    bool first_line = true;
    while (!pass.stopped && !ports.failed) {
        const LineVerdict verdict = next_record(pass, record, &port);
        if (verdict == verdict_end) return !pass.stopped;
        if (verdict == verdict_refuse) {
            if (checked) report(command, "%s changed while it was replayed", pass.name);
            status = exit_usage;
            return false;
        }
        const bool error_frame = verdict == verdict_error_frame;
        uint8_t adapter_status = 0;
        if (error_frame) {
            adapter_status = status_of_error_frame(record.error);
            if (const char* reason = unsendable_error_frame(statuses, adapter_status); reason != nullptr) {
                ++pass.tally.limited[limit_error_frame];
                note_skip(pass, pass.reader.number, reason);
                continue;
            }
        }
        if (args.timing) {
            const double wait = wait_for(pacing, args, record.seconds * 1000000 + record.microseconds);
            if (wait > long_wait) {
                report(command,
                       "%s:%lld: the next line is due in %.0f s; waiting (--max-gap S caps every gap)",
                       pass.name, static_cast<long long>(pass.reader.number), wait);
            }
            if (wait > 0 && !pause_while_running(wait)) {
                pass.stopped = true;
                return false;
            }
        } else if (!first_line && args.gap_ms > 0 &&
                   !pause_while_running(static_cast<double>(args.gap_ms) / 1000)) {
            pass.stopped = true;
            return false;
        }
        first_line = false;
        BoardDescriptor* handle = port_handle(ports, port);
        if (handle == nullptr) {
            status = exit_failed;
            return false;
        }
        send_record(pass, ports, statuses, handle, record, port, error_frame, adapter_status, status);
    }
    return false;
}

// Plays the log as often as -l asks; the status of the sending says how it went.
void play(Pass& pass, Ports& ports, AdapterStatusSender& statuses, bool checked, int& status) {
    const ReplayArgs& args = *pass.args;
    int64_t plays = 0;
    while (!pass.stopped && !ports.failed && status != exit_usage) {
        if (plays > 0) {
            // Another play of the file, from its start and with its own timing.
            char why[96] = "";
            if (!input_rewind(why, sizeof why)) {
                report(command, "%s: cannot read it again from the start: %s", pass.name, why);
                status = exit_failed;
                return;
            }
            pass.reader = LineReader{};
        }
        ++plays;
        const int64_t done_before_play = pass.tally.sent + pass.tally.statuses + pass.tally.failures;
        const bool played_out = play_once(pass, ports, statuses, checked, status);
        if (!played_out || (args.loops != 0 && plays >= args.loops)) return;
        // A play that sent nothing (every line skipped as it came, error frames on a real
        // adapter for instance) would be read again and again without a pause.
        const int64_t done = pass.tally.sent + pass.tally.statuses + pass.tally.failures;
        if (done == done_before_play) {
            report(command, "%s: nothing of it could be sent; not played again", pass.name);
            return;
        }
    }
}

}  // namespace

const CommandOptions replay_options{command, rows, sizeof rows / sizeof rows[0], sizeof(ReplayArgs),
                                    print_usage};

int replay_command(int argc, char** argv) {
    static ReplayArgs args;
    if (const int status = parse_arguments(argc, argv, args); status >= 0) return status;

    const bool from_stdin = std::strcmp(args.path, "-") == 0;
    char why[96] = "";
    if (!input_open(args.path, why, sizeof why))
        return usage_error(command, "cannot open %s: %s", args.path, why);
    static Pass pass;
    pass = Pass{};
    pass.args = &args;
    pass.name = from_stdin ? "stdin" : args.path;

    const bool checked = !from_stdin && input_rereadable();
    if (args.loops != 1 && !checked) {
        input_close();
        return usage_error(command, "-l plays a file again from its start; %s cannot be read again",
                           pass.name);
    }
    if (checked) {
        if (const int status = check_file(pass); status >= 0) {
            input_close();
            return status;
        }
    }

    static Ports ports;
    ports = Ports{};
    ports.bitrate = args.bitrate;
    AdapterStatusSender statuses{};
    int status = exit_ok;
    if (!pass.stopped) {
        if (!host_api_load(ports.api)) {
            input_close();
            return exit_failed;
        }
        adapter_status_open(statuses);
        // The ports named by the arguments open before the first frame, so a refused open sends
        // nothing; the ports of a log's own interfaces open as the log names them.
        if (args.port >= 0) port_handle(ports, args.port);
        for (int i = 0; i < args.mapping_count; ++i) port_handle(ports, args.mappings[i].to);
        if (ports.failed) status = exit_failed;
    }
    play(pass, ports, statuses, checked, status);
    input_close();
    adapter_status_close(statuses);
    if (ports.api.library != nullptr) close_ports(ports);

    const Tally& t = pass.tally;
    // A log refused before any frame went out is one line on stderr, like any bad input; so is
    // a stream that ended without a single log line.
    if (status == exit_usage && t.sent == 0 && t.failures == 0 && t.statuses == 0) return status;
    if (status == exit_ok && !checked && t.log_lines == 0 && !pass.stopped) {
        report(command, "%s held no log line ((seconds.microseconds) INTERFACE FRAME); nothing sent",
               pass.name);
        return exit_usage;
    }
    print_summary(pass);
    if (t.failures > 1) report(command, "the last refused send left adapter status 0x%04X", t.last_status);
    return status;
}
