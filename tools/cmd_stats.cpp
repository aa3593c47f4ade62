// `canhub stats`: the figures of a candump log (-L, as dump, candump, python-can and asc2log
// write it): per interface its frames, duration, mean and peak bus load and its error frames
// by kind, per identifier its count, period, jitter, largest gap and length; and with --svg a
// picture of it, plain SVG that any browser shows. The log is read once, as it comes, so a
// pipe works as well as a file.
#include <cerrno>
#include <cstring>

#include "tools/logs/bus_bits.h"
#include "tools/system/log_input.h"
#include "tools/logs/log_stats.h"
#include "tools/system/stop_signal.h"
#include "tools/tool_common.h"

namespace {

constexpr const char* command = "stats";
constexpr size_t line_size = 1024;  // a CAN FD line of 64 bytes with dots fits with room to spare

struct StatsArgs {
    const char* bitrate;
    const char* svg_path;
};

void print_usage(std::FILE* out);

constexpr OptionRow rows[] = {
    {"--svg", 0, option_text, offsetof(StatsArgs, svg_path), "OUT", "picture", 0, 0,
     "also write a picture to OUT: the load over time per interface,\n"
     "error frames marked red on it, and a strip per identifier with\n"
     "a tick where its frames came",
     "traffic.svg", nullptr},
    bitrate_option(offsetof(StatsArgs, bitrate),
                   "the bus's bit rate, for the load: {bitrates} (default {bitrate})"),
};

void print_usage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: canhub stats [options] FILE|-\n"
                 "Prints the figures of a candump log (FILE - reads standard input):\n"
                 "per interface its frames, error frames, duration, and the mean and peak bus load\n"
                 "(the peak over 100 ms windows, aligned to whole tenths of a second of the log's clock);\n"
                 "per identifier its count, mean period, jitter (standard deviation of the periods), the\n"
                 "largest gap and the data length; and the error frames by kind (bus off, error passive,\n"
                 "error warning, ... as the Linux CAN error classes in candump's error frames say).\n"
                 "\n"
                 "The log is in candump's log form, as dump -L, candump -L, python-can and asc2log write\n"
                 "it: (1700000000.000000) port0 123#11223344, with an optional direction flag R or T.\n"
                 "Every frame of such a log counts, also those the host frame cannot carry (29-bit\n"
                 "identifiers, CAN FD, error frames 2xxxxxxx). Blank lines and lines starting with # are\n"
                 "passed over; malformed lines are skipped and counted, the first one said on stderr.\n"
                 "\n"
                 "Load counts the nominal bits of each frame (47 + 8n, 67 + 8n extended, a remote request\n"
                 "without data, CAN FD frames at their first 8 bytes) against the bit rate; the figures in\n"
                 "brackets add the most stuff bits the frames can carry. The mean is over the windows\n"
                 "from the interface's first frame to its last; error frames carry no load.\n"
                 "\n"
                 "Options:\n");
    print_option_rows(stats_options, out);
    std::fprintf(out,
                 "\n"
                 "Exit status: 0; 1 when the picture could not be written; 2 for bad arguments, an\n"
                 "unreadable input, or an input without a single log line.\n"
                 "\n"
                 "Examples:\n"
                 "  canhub stats traffic.log\n"
                 "  canhub stats -b 1M --svg traffic.svg traffic.log\n"
                 "  canhub dump -L --timeout 10 0 | canhub stats -\n");
}

}  // namespace

const CommandOptions stats_options{command, rows, sizeof rows / sizeof rows[0], sizeof(StatsArgs),
                                   print_usage};

int stats_command(int argc, char** argv) {
    StatsArgs args{default_bit_rate.word, nullptr};
    int words = 0;
    if (const int status = read_options(stats_options, argc, argv, &args, &words); status >= 0) return status;
    const char* bitrate = args.bitrate;
    const char* svg_path = args.svg_path;
    const char* path = words > 0 ? argv[1] : nullptr;
    if (words > 1) return usage_error(command, "more than one log given ('%.40s')", argv[2]);
    if (path == nullptr) return usage_error(command, "no log given (FILE, or - for standard input)");

    char why[160] = "";
    if (!input_open(path, why, sizeof why)) {
        report(command, "cannot read %s: %s", path, why);
        return exit_usage;
    }
    static LogStats stats;
    stats_init(stats, bitrate, bitrate_bits_per_second(bitrate));
    static char block[65536];
    static char line[line_size];
    size_t length = 0;
    // What refused the line being read before its end, if anything: a line too long for any log
    // form, or with a NUL in it, is malformed, counted and skipped like any other, with its own
    // reason (not what the log form would say of its first characters).
    enum { line_whole, line_overlong, line_nul } cut = line_whole;
    char overlong_reason[64];
    std::snprintf(overlong_reason, sizeof overlong_reason, "line longer than %zu characters", line_size - 2);
    const auto finish_line = [&] {
        line[length] = '\0';
        if (cut == line_whole) {
            stats_add_line(stats, line);
        } else {
            stats_skip_line(stats,
                            cut == line_nul ? "line holds a NUL byte (not a text log)" : overlong_reason);
        }
        length = 0;
        cut = line_whole;
    };
    bool stopped = false;
    for (;;) {
        size_t got = 0;
        const InputResult result = input_read(block, sizeof block, &got, why, sizeof why);
        if (result == input_failed) {
            input_close();
            report(command, "reading %s failed: %s", path, why);
            return exit_usage;
        }
        if (result == input_stopped) {
            stopped = true;
            break;
        }
        if (result == input_end) break;
        for (size_t i = 0; i < got; ++i) {
            const char c = block[i];
            if (c == '\n') {
                finish_line();
            } else if (cut != line_whole) {
                // The rest of a refused line; a NUL anywhere is said before a length.
                if (c == '\0') cut = line_nul;
            } else if (c == '\0') {
                cut = line_nul;
            } else if (length + 2 >= line_size) {
                cut = line_overlong;
            } else {
                line[length++] = c;
            }
        }
    }
    if (length > 0 || cut != line_whole) finish_line();
    input_close();
    if (stopped) report(command, "stopped; the figures cover what was read");
    if (stats.frames + stats.error_frames == 0 && stats.skipped > 0) {
        // One line says it all when nothing could be read.
        report(command, "no log line in %s: %lld malformed lines skipped; the first, line %lld: %s", path,
               static_cast<long long>(stats.skipped), static_cast<long long>(stats.first_skip_line),
               stats.first_skip_reason);
        return exit_usage;
    }
    if (stats.skipped > 0) {
        report(command, "%lld malformed lines skipped; the first, line %lld: %s",
               static_cast<long long>(stats.skipped), static_cast<long long>(stats.first_skip_line),
               stats.first_skip_reason);
    }
    if (stats.unlisted > 0) {
        report(command, "%lld lines of interfaces beyond the first %d skipped",
               static_cast<long long>(stats.unlisted), stats_max_interfaces);
    }
    if (stats.frames + stats.error_frames == 0) {
        report(command, "no log line in %s", path);
        return exit_usage;
    }
    stats_write_text(stats, stdout);
    std::fflush(stdout);
    if (svg_path != nullptr) {
        std::FILE* out = std::fopen(svg_path, "wb");
        if (out == nullptr) {
            report(command, "cannot write %s: %s", svg_path, std::strerror(errno));
            return exit_failed;
        }
        const bool written = stats_write_svg(stats, out);
        if (std::fclose(out) != 0 || !written) {
            report(command, "writing %s failed", svg_path);
            return exit_failed;
        }
    }
    return exit_ok;
}
