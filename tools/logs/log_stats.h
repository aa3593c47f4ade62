// The figures of a candump log for `canhub stats`: per interface its frames, duration, mean
// and peak bus load per 100 ms window and its error frames by kind; per identifier its count,
// mean period, jitter and largest gap, and its data lengths. Then the text report and the SVG
// picture: bus load over time per interface and a strip per identifier showing when its frames
// came. Everything from the log is untrusted: timestamps may go back or leap, names may hold
// any printable character, and the tables are bounded.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include "tools/logs/log_scan.h"
#include "tools/logs/period_stats.h"

inline constexpr int64_t stats_window_us = 100000;  // the load window: 100 ms
inline constexpr int stats_max_interfaces = 64;
inline constexpr int stats_max_identifiers = 65536;  // per interface; more are counted as untracked

// The kinds of error frames, by the classes of tools/text/can_error.h that candump writes (the class
// bits in the identifier, the controller's state in data byte 1).
enum ErrorKind {
    error_bus_off,           // CAN_ERR_BUSOFF
    error_passive,           // CAN_ERR_CRTL_RX_PASSIVE or _TX_PASSIVE
    error_warning,           // CAN_ERR_CRTL_RX_WARNING or _TX_WARNING
    error_active_again,      // CAN_ERR_CRTL_ACTIVE
    error_overflow,          // CAN_ERR_CRTL_RX_OVERFLOW or _TX_OVERFLOW
    error_lost_arbitration,  // CAN_ERR_LOSTARB
    error_protocol,          // CAN_ERR_PROT
    error_transceiver,       // CAN_ERR_TRX
    error_no_ack,            // CAN_ERR_ACK
    error_bus_error,         // CAN_ERR_BUSERROR
    error_restarted,         // CAN_ERR_RESTARTED
    error_tx_timeout,        // CAN_ERR_TX_TIMEOUT
    error_other,             // no class bit this list knows
    error_kind_count,
};
const char* error_kind_name(ErrorKind kind);

// Sparse counts per 100 ms window (the window's number since the epoch), kept in order.
struct WindowCount {
    int64_t window;
    int64_t value;
};
using WindowSeries = std::vector<WindowCount>;

struct IdentifierStats {
    uint32_t identifier;
    bool extended;
    bool remote;
    bool fd;
    PeriodStats period;  // nanoseconds: the log's microseconds times 1000
    int min_length;
    int max_length;
    WindowSeries frames;  // frames per window, for the picture's strip
};

struct InterfaceStats {
    char name[max_interface_name + 1];
    int64_t frames;  // data and remote frames
    int64_t error_frames;
    int64_t first_us;
    int64_t last_us;
    int64_t bits_nominal;
    int64_t bits_worst;
    WindowSeries bits;  // nominal bits per window
    WindowSeries bits_worst_windows;
    int64_t errors[error_kind_count];
    WindowSeries error_windows;  // error frames per window, for the picture's marks
    int64_t untracked;
    std::vector<IdentifierStats> identifiers;
    std::map<uint64_t, size_t> index;  // identifier key to its place in identifiers
};

struct LogStats {
    int64_t bits_per_second;  // for load; 0: no load is computed
    const char* bitrate;
    int64_t lines;
    int64_t frames;        // data and remote frames of every interface, as the interfaces count them
    int64_t error_frames;  // error frames of every interface
    int64_t skipped;       // malformed lines
    int64_t first_skip_line;
    char first_skip_reason[syntax_message_size];
    int64_t unlisted;  // lines of interfaces beyond stats_max_interfaces
    int64_t first_us;
    int64_t last_us;
    std::vector<InterfaceStats> interfaces;
};

void stats_init(LogStats& stats, const char* bitrate, int64_t bits_per_second);
// Reads one line of the log (blank and comment lines count as lines and are passed over).
void stats_add_line(LogStats& stats, const char* line);
// Counts a line that was refused before it could be read (too long for any log form, or holding
// a NUL byte) as malformed, with `reason` as the first skip's reason when it is the first.
void stats_skip_line(LogStats& stats, const char* reason);
void stats_add_event(LogStats& stats, const LogEvent& event);

// Load in percent of a window, or of a span, at the bit rate.
double stats_window_load(const LogStats& stats, int64_t bits);
double stats_mean_load(const LogStats& stats, const InterfaceStats& s, int64_t bits);
double stats_peak_load(const LogStats& stats, const WindowSeries& series);

void stats_write_text(const LogStats& stats, std::FILE* out);
// The picture; false when writing failed.
bool stats_write_svg(const LogStats& stats, std::FILE* out);
