// `canhub replay`: sends the frames of a candump log (-L format, as `canhub dump -L` writes it)
// on one port, with the log's own timing or as fast as possible. The whole file is checked
// before the driver is loaded, and read a second time while sending, so a log of any length
// needs no table.
#include <cerrno>
#include <cstring>

#include "tools/stop_signal.h"
#include "tools/tool_common.h"

namespace {

constexpr const char* command = "replay";
constexpr int line_size = 256;

void print_usage() {
    std::printf(
        "Usage: canhub replay [options] FILE PORT\n"
        "Sends the frames of a candump log on PORT (0..15), keeping the log's timing relative to\n"
        "its first line. The interface names in the log are ignored: every frame goes to PORT.\n"
        "\n"
        "FILE holds lines in candump's log format, as canhub dump -L writes them:\n"
        "  (1700000000.000000) port0 123#11223344\n"
        "  (1700000000.250000) port0 7FF#R\n"
        "Blank lines are skipped; any other malformed line stops the replay before it starts.\n"
        "\n"
        "Options:\n"
        "  --no-timing         send as fast as possible\n"
        "  -b, --bitrate WORD  bit rate for the adapter: %s (default 500K)\n"
        "  -h, --help          this text\n"
        "\n"
        "Exit status: 0 when every frame was accepted, 1 when any send failed, 2 for bad arguments\n"
        "or a malformed log (nothing is sent).\n"
        "\n"
        "Examples:\n"
        "  canhub dump -L --timeout 10 0 > traffic.log && canhub replay traffic.log 1\n"
        "  canhub replay --no-timing traffic.log 0\n",
        bitrate_words);
}

// Reads the next line into `line`; 1 for a line, 0 at the end of the file, -1 for a line too
// long for the buffer.
int read_line(std::FILE* file, char (&line)[line_size]) {
    if (std::fgets(line, line_size, file) == nullptr) return 0;
    const size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') return 1;
    if (std::feof(file)) return 1;
    // Skip the rest of the over-long line so the line numbers stay right.
    int c = 0;
    while ((c = std::fgetc(file)) != EOF && c != '\n') {
    }
    return -1;
}

}  // namespace

int replay_command(int argc, char** argv) {
    ArgCursor args{argc, argv, 1, command, false};
    const char* bitrate = "500K";
    bool timing = true;
    const char* path = nullptr;
    int port = -1;
    SyntaxError error{};

    while (args.index < argc) {
        int status = exit_ok;
        int taken = 0;
        if (take_flag(args, "--no-timing", nullptr)) {
            timing = false;
        } else if ((taken = take_common_option(args, print_usage, &bitrate, &status)) != 0) {
            if (taken < 0) return status;
        } else if (path == nullptr) {
            path = argv[args.index++];
        } else if (port < 0) {
            if (!parse_port(argv[args.index], &port, &error)) return usage_error(command, "%s", error.text);
            ++args.index;
        } else {
            return usage_error(command, "unexpected argument '%s'", argv[args.index]);
        }
    }
    if (path == nullptr) return usage_error(command, "no log file given");
    if (port < 0) return usage_error(command, "no port given");

    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) return usage_error(command, "cannot open %s: %s", path, std::strerror(errno));

    char line[line_size];
    LogRecord record{};
    int64_t records = 0;
    for (int number = 1;; ++number) {
        const int got = read_line(file, line);
        if (got == 0) break;
        if (got < 0) {
            std::fclose(file);
            report(command, "%s:%d: line longer than %d characters", path, number, line_size - 2);
            return exit_usage;
        }
        if (is_blank_line(line)) continue;
        if (!parse_log_line(line, &record, &error)) {
            std::fclose(file);
            report(command, "%s:%d: %s", path, number, error.text);
            return exit_usage;
        }
        ++records;
    }
    if (records == 0) {
        std::fclose(file);
        report(command, "%s holds no frames; nothing to send", path);
        return exit_ok;
    }

    HostApi api{};
    PortSlot slot{};
    if (!load_and_open_port(command, api, port, bitrate, slot)) {
        std::fclose(file);
        return exit_failed;
    }

    std::rewind(file);
    int status = exit_ok;
    bool first = true;
    int64_t first_seconds = 0;
    int32_t first_micros = 0;
    const double start = steady_seconds();
    for (int number = 1; g_running; ++number) {
        const int got = read_line(file, line);
        if (got == 0) break;
        if (got > 0 && is_blank_line(line)) continue;
        if (got < 0 || !parse_log_line(line, &record, &error)) {
            report(command, "%s:%d: the file changed while it was replayed", path, number);
            status = exit_failed;
            break;
        }
        if (first) {
            first = false;
            first_seconds = record.seconds;
            first_micros = record.microseconds;
        }
        if (timing) {
            // Lines that go back in time are sent at once.
            const double offset = static_cast<double>(record.seconds - first_seconds) +
                                  (record.microseconds - first_micros) / 1e6;
            const double wait = start + offset - steady_seconds();
            if (wait > 0 && !pause_while_running(wait)) break;
        }
        errno = 0;
        if (api.send(slot.handle, &record.frame) != 0) {
            const int last_status = errno;
            char text[48];
            format_frame(record.frame, text, sizeof text);
            report(command, "%s:%d: port %d refused %s, adapter status 0x%04X", path, number, port, text, last_status);
            status = exit_failed;
        }
    }
    std::fclose(file);
    unload_after_close(api, slot);
    return status;
}
