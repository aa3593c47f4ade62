// What the subcommands of the canhub host tool share: reading options, the one-line error
// convention (exit status 2 for bad arguments), whole-line output, opening ports on the driver
// and the clocks.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tools/text/arg_syntax.h"
#include "tools/text/frame_filter.h"
#include "tools/text/frame_syntax.h"
#include "tools/text/options.h"
#include "host/host_api.h"

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;  // the driver could not be loaded, a port not opened, a send refused
inline constexpr int exit_usage = 2;   // bad arguments or input, nothing was done
inline constexpr int64_t max_count = 1000000000000;  // --count limit, far beyond any run

// The subcommands; argv[0] is the subcommand's own name.
int dump_command(int argc, char** argv);
int send_command(int argc, char** argv);
int gen_command(int argc, char** argv);
int replay_command(int argc, char** argv);
int top_command(int argc, char** argv);
int stats_command(int argc, char** argv);
int fault_command(int argc, char** argv);
int serve_command(int argc, char** argv);
int bus_command(int argc, char** argv);
int bench_command(int argc, char** argv);
// Their option tables (tools/text/options.h), by which they parse and print --help.
extern const CommandOptions dump_options;
extern const CommandOptions send_options;
extern const CommandOptions gen_options;
extern const CommandOptions replay_options;
extern const CommandOptions top_options;
extern const CommandOptions stats_options;
extern const CommandOptions fault_options;
extern const CommandOptions bench_options;
extern const CommandOptions serve_options;
extern const CommandOptions bus_options;

// True for --help, -h and -?.
bool is_help_word(const char* text);
// Reads a subcommand's options by its table (tools/text/options.h) into `record`. -1 when the
// subcommand goes on, with its *words positional arguments in argv[1..]; otherwise the exit
// status to return at once: exit_ok after the usage text (--help) or the version (--version),
// exit_usage after a usage error on stderr.
int read_options(const CommandOptions& table, int argc, char** argv, void* record, int* words);

// Prints "canhub VERSION", with the C runtime on Windows, on stdout.
void print_version();
// Prints "canhub COMMAND: <message> (try canhub COMMAND --help)" on stderr; returns exit_usage.
int usage_error(const char* command, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Takes one PORT[,FILTER] argument of dump or top into wanted and specs, by port; "any" stands
// for all 16, and any_port remembers that it was given. -1 when taken; otherwise the exit status
// of the usage error said (a bad selection, a port given twice).
int take_port_selection(const char* command, const char* text, bool (&wanted)[max_port + 1],
                        PortSpec (&specs)[max_port + 1], bool& any_port);
// Prints "canhub COMMAND: <message>" on stderr.
void report(const char* command, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes one whole line (a newline is added) and flushes, so a pipe sees it at once and the
// lines of several threads never interleave.
void put_line(std::FILE* stream, const char* text);

// One open port: the descriptor lives here, in caller storage that stays valid until close.
struct HostPort {
    char port_text[4];
    BoardDescriptor descriptor;
    BoardDescriptor* handle;  // nullptr while closed
    int port;
};
// Opens `port` at `bitrate` on the loaded driver; false after a line on stderr.
bool open_host_port(const char* command, const HostApi& api, int port, const char* bitrate, HostPort& slot);
void close_host_port(const HostApi& api, HostPort& slot);
// Loads the driver and opens one port; on failure, after a line on stderr, nothing stays
// loaded. unload_after_close undoes both.
bool load_and_open_port(const char* command, HostApi& api, int port, const char* bitrate, HostPort& slot);
void unload_after_close(HostApi& api, HostPort& slot);

// Seconds since the epoch with microseconds, for log timestamps.
void wall_clock(int64_t* seconds, int32_t* microseconds);
// Seconds on a steady clock, for pacing and time limits.
double steady_seconds();
// Sleeps about `seconds`, in slices short enough that Ctrl-C is noticed promptly; returns
// early (false) once the running flag is cleared.
bool pause_while_running(double seconds);
