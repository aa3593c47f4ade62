// A candump log line for `canhub stats`, as the one log-line grammar reads it
// (read_log_line in tools/text/frame_syntax.h) and before replay's narrowing to the 12-byte host
// frame: 29-bit identifiers, error frames (the flag 20000000 in an 8-digit identifier, the
// Linux CAN error classes of tools/text/can_error.h in the rest and in the data), CAN FD frames
// (ID##F...) and remote requests of any identifier. Pure, on caller storage.
#pragma once

#include <cstdint>

#include "tools/text/frame_syntax.h"

inline constexpr int log_max_data = max_fd_data_bytes;

// The frame read whole, with its stamp and interface.
struct LogEvent : WideFrame {
    int64_t stamp_us;  // the timestamp in microseconds
    char interface_name[max_interface_name + 1];
    char direction;  // 'R', 'T' or 0
};

// read_log_line's line as an event; false with the reason for anything else.
bool scan_log_line(const char* line, LogEvent* event, SyntaxError* error);
