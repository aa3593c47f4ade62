// `canhub replay`: sends the frames of a candump log (-L format, as `canhub dump -L`, candump,
// python-can and asc2log write it) on the driver's ports, with the log's own timing or as fast
// as possible, like canplayer. A regular file is checked whole before anything is sent, so a
// typo sends nothing; standard input and pipes are read once, line by line, as they come. Lines
// the 12-byte host frame cannot carry are skipped and counted, and a summary ends every run.
#include <cerrno>
#include <cstring>

#include "tools/log_input.h"
#include "tools/stop_signal.h"
#include "tools/tool_common.h"

namespace {

constexpr const char* command = "replay";
// A CAN FD line of 64 bytes with dots and a long interface name fits; longer lines are refused.
constexpr int line_size = 512;

void print_usage() {
    std::printf(
        "Usage: canhub replay [options] FILE|- [PORT | FROM=TO...]\n"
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
        "lines and lines starting with # are skipped. Lines the 12-byte host frame cannot carry\n"
        "(CAN FD, identifiers above FFFF, error frames, 8-digit identifiers at or below 7FF,\n"
        "remote requests above 7FF) are skipped and counted, with one warning at the end. Any\n"
        "other malformed line refuses a file before anything is sent, and stops a pipe there.\n"
        "\n"
        "Options:\n"
        "  --no-timing         send as fast as possible\n"
        "  --strict            refuse a log holding lines the host frame cannot carry\n"
        "  -b, --bitrate WORD  bit rate for the adapter: %s (default 500K)\n"
        "  -h, --help          this text\n"
        "\n"
        "At the end, also after Ctrl-C, a summary on stdout:\n"
        "  canhub replay: N frames sent, M lines skipped, K send failures\n"
        "Exit status: 0 when every frame sent was accepted, 1 when a send failed or a port did\n"
        "not open, 2 for bad arguments or a malformed log.\n"
        "\n"
        "Examples:\n"
        "  canhub dump -L --timeout 10 0 > traffic.log && canhub replay traffic.log 1\n"
        "  canhub replay --no-timing traffic.log port0=3\n"
        "  candump -L vcan0 | canhub replay - vcan0=0\n",
        bitrate_words);
}

struct ReplayArgs {
    const char* bitrate;
    bool timing;
    bool strict;
    const char* path;
    int port;  // the PORT form, else -1
    InterfaceMapping mappings[max_port + 1];
    int mapping_count;
};

// What happened to the lines, for the summary and the warning at the end.
struct Tally {
    int64_t sent;
    int64_t failures;
    int64_t unselected;
    int64_t limited[frame_limit_count];
    int64_t first_skip_line;  // 0: none skipped yet
    char first_skip_reason[syntax_message_size];
    char first_unselected[max_interface_name + 1];
    int last_status;
};

int64_t skipped(const Tally& tally) {
    int64_t total = tally.unselected;
    for (int64_t n : tally.limited) total += n;
    return total;
}

// Cuts the input into lines. It reads blocks through tools/log_input.h, whose reads a stop
// wakes, and tells a line's end from a NUL byte inside it.
struct LineReader {
    char line[line_size];
    char block[4096];
    size_t block_used;
    size_t block_taken;
    bool at_end;
    int64_t number;
    char why[96];  // the reason of a failed read
};

enum LineResult { line_ok, line_end, line_stopped, line_too_long, line_has_nul, line_read_error };

constexpr size_t max_line_length = line_size - 2;  // characters before the newline

LineResult next_line(LineReader& reader) {
    if (!g_running) return line_stopped;
    size_t length = 0;
    bool started = false;
    for (;;) {
        while (reader.block_taken < reader.block_used) {
            const char c = reader.block[reader.block_taken++];
            started = true;
            if (c == '\n') {
                reader.line[length] = '\0';
                ++reader.number;
                return line_ok;
            }
            // Input that is no text log (/dev/zero, a binary file) ends the replay at once,
            // without waiting for a newline that may never come.
            if (c == '\0' || length == max_line_length) {
                reader.line[length] = '\0';
                ++reader.number;
                return c == '\0' ? line_has_nul : line_too_long;
            }
            reader.line[length++] = c;
        }
        if (reader.at_end) {
            if (!started) return line_end;
            reader.line[length] = '\0';  // a last line without newline is whole
            ++reader.number;
            return line_ok;
        }
        size_t got = 0;
        switch (input_read(reader.block, sizeof reader.block, &got, reader.why, sizeof reader.why)) {
            case input_data:
                reader.block_used = got;
                reader.block_taken = 0;
                break;
            case input_end:
                reader.at_end = true;
                // A signal may end a read without data; it is a stop, not the log's end.
                if (!g_running) return line_stopped;
                break;
            case input_stopped: return line_stopped;
            case input_failed: return line_read_error;
        }
    }
}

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

int parse_arguments(int argc, char** argv, ReplayArgs& args) {
    ArgCursor cursor{argc, argv, 1, command, false};
    SyntaxError error{};
    args = ReplayArgs{};
    args.bitrate = "500K";
    args.timing = true;
    args.port = -1;
    while (cursor.index < argc) {
        int status = exit_ok;
        int taken = 0;
        const char* text = argv[cursor.index];
        if (take_flag(cursor, "--no-timing", nullptr)) {
            args.timing = false;
        } else if (take_flag(cursor, "--strict", nullptr)) {
            args.strict = true;
        } else if ((taken = take_common_option(cursor, print_usage, &args.bitrate, &status)) != 0) {
            if (taken < 0) return status;
        } else if (args.path == nullptr) {
            args.path = text;
            ++cursor.index;
        } else if (std::strchr(text, '=') != nullptr) {
            if (args.port >= 0) return usage_error(command, "give either PORT or FROM=TO mappings, not both");
            InterfaceMapping mapping{};
            if (!parse_interface_mapping(text, &mapping, &error)) return usage_error(command, "%s", error.text);
            for (int i = 0; i < args.mapping_count; ++i) {
                if (std::strcmp(args.mappings[i].from, mapping.from) == 0) {
                    return usage_error(command, "interface %s is mapped twice", mapping.from);
                }
            }
            if (args.mapping_count == max_port + 1) return usage_error(command, "more than 16 mappings");
            args.mappings[args.mapping_count++] = mapping;
            ++cursor.index;
        } else if (args.port < 0 && args.mapping_count == 0) {
            if (!parse_port(text, &args.port, &error)) {
                return usage_error(command, "%s (or map interfaces with FROM=TO)", error.text);
            }
            ++cursor.index;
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

enum LineVerdict { verdict_skip, verdict_send, verdict_end, verdict_refuse };

// Reads the next line that matters and says what to do with it; a refusal has been reported.
LineVerdict next_record(Pass& pass, LogRecord& record, int* port) {
    for (;;) {
        const LineResult got = next_line(pass.reader);
        if (got == line_end) return verdict_end;
        if (got == line_stopped) {
            pass.stopped = true;
            return verdict_end;
        }
        if (got == line_read_error) {
            report(command, "%s: read failed after line %lld: %s", pass.name, static_cast<long long>(pass.reader.number),
                   pass.reader.why);
            return verdict_refuse;
        }
        if (got != line_ok) {
            report(command, "%s:%lld: %s", pass.name, static_cast<long long>(pass.reader.number), line_problem(got));
            return verdict_refuse;
        }
        const char* line = pass.reader.line;
        if (is_blank_line(line) || is_comment_line(line)) continue;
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
                std::memcpy(pass.tally.first_unselected, record.interface_name, sizeof pass.tally.first_unselected);
            }
            continue;
        }
        if (!parsed) {
            if (pass.args->strict) {
                report(command, "%s:%lld: %s (--strict)", pass.name, static_cast<long long>(pass.reader.number),
                       error.text);
                return verdict_refuse;
            }
            ++pass.tally.limited[error.limit];
            if (pass.tally.first_skip_line == 0) {
                pass.tally.first_skip_line = pass.reader.number;
                std::memcpy(pass.tally.first_skip_reason, error.text, sizeof error.text);
            }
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
                              static_cast<long long>(t.limited[limit]), frame_limit_name(static_cast<FrameLimit>(limit)));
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
        std::snprintf(text + used, sizeof text - static_cast<size_t>(used), "; first at %s:%lld: %s", pass.name,
                      static_cast<long long>(t.first_skip_line), t.first_skip_reason);
    }
    report(command, "%s", text);
}

// The ports the log goes to, opened on first use.
struct Ports {
    HostApi api;
    PortSlot slots[max_port + 1];
    const char* bitrate;
    bool failed;  // a port did not open
};

BoardDescriptor* port_handle(Ports& ports, int port) {
    PortSlot& slot = ports.slots[port];
    if (slot.handle == nullptr && !ports.failed) {
        if (!open_port(command, ports.api, port, ports.bitrate, slot)) ports.failed = true;
    }
    return slot.handle;
}

void close_ports(Ports& ports) {
    for (PortSlot& slot : ports.slots) close_port(ports.api, slot);
    host_api_unload(ports.api);
}

}  // namespace

int replay_command(int argc, char** argv) {
    static ReplayArgs args;
    if (const int status = parse_arguments(argc, argv, args); status >= 0) return status;

    const bool from_stdin = std::strcmp(args.path, "-") == 0;
    char why[96] = "";
    if (!input_open(args.path, why, sizeof why)) return usage_error(command, "cannot open %s: %s", args.path, why);
    const auto close_file = [] { input_close(); };
    static Pass pass;
    pass = Pass{};
    pass.args = &args;
    pass.name = from_stdin ? "stdin" : args.path;

    // A file is checked whole first, so a malformed line sends nothing.
    LogRecord record{};
    int port = -1;
    const bool checked = !from_stdin && input_rereadable();
    if (checked) {
        for (;;) {
            const LineVerdict verdict = next_record(pass, record, &port);
            if (verdict == verdict_refuse) {
                close_file();
                return exit_usage;
            }
            if (verdict == verdict_end) break;
            ++pass.to_send;
        }
        if (pass.to_send == 0 && !pass.stopped) {
            close_file();
            warn_skipped(pass);
            report(command, "%s holds no frames to send; nothing sent", pass.name);
            return exit_ok;
        }
        if (!pass.stopped && !input_rewind(why, sizeof why)) {
            close_file();
            report(command, "%s: cannot read it again from the start: %s", pass.name, why);
            return exit_failed;
        }
        const Pass checked_pass = pass;
        pass = Pass{};
        pass.args = &args;
        pass.name = checked_pass.name;
        pass.stopped = checked_pass.stopped;
    }

    static Ports ports;
    ports = Ports{};
    ports.bitrate = args.bitrate;
    int status = exit_ok;
    if (!pass.stopped) {
        if (!host_api_load(ports.api)) {
            close_file();
            return exit_failed;
        }
        // The ports named by the arguments open before the first frame, so a refused open sends
        // nothing; the ports of a log's own interfaces open as the log names them.
        if (args.port >= 0) port_handle(ports, args.port);
        for (int i = 0; i < args.mapping_count; ++i) port_handle(ports, args.mappings[i].to);
        if (ports.failed) status = exit_failed;
    }

    bool first = true;
    int64_t first_seconds = 0;
    int32_t first_micros = 0;
    double start = 0;
    while (!pass.stopped && !ports.failed) {
        const LineVerdict verdict = next_record(pass, record, &port);
        if (verdict == verdict_end) break;
        if (verdict == verdict_refuse) {
            if (checked) report(command, "%s changed while it was replayed", pass.name);
            status = exit_usage;
            break;
        }
        if (first) {
            first = false;
            first_seconds = record.seconds;
            first_micros = record.microseconds;
            start = steady_seconds();
        }
        if (args.timing) {
            // Lines that go back in time are sent at once.
            const double offset = static_cast<double>(record.seconds - first_seconds) +
                                  (record.microseconds - first_micros) / 1e6;
            const double wait = start + offset - steady_seconds();
            if (wait > 0 && !pause_while_running(wait)) {
                pass.stopped = true;
                break;
            }
        }
        BoardDescriptor* handle = port_handle(ports, port);
        if (handle == nullptr) {
            status = exit_failed;
            break;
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
        }
    }
    close_file();
    if (ports.api.library != nullptr) close_ports(ports);

    const Tally& t = pass.tally;
    // A log refused before any frame went out is one line on stderr, like any bad input.
    if (status == exit_usage && t.sent == 0 && t.failures == 0) return status;
    char line[200];
    std::snprintf(line, sizeof line, "canhub replay: %lld frames sent, %lld lines skipped, %lld send failures%s",
                  static_cast<long long>(t.sent), static_cast<long long>(skipped(t)),
                  static_cast<long long>(t.failures), pass.stopped ? " (interrupted)" : "");
    put_line(stdout, line);
    warn_skipped(pass);
    if (t.failures > 1) report(command, "the last refused send left adapter status 0x%04X", t.last_status);
    return status;
}
