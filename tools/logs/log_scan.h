// A candump log line read whole for `canhub stats`: unlike the replay's reader
// (parse_log_line in tools/text/frame_syntax.h), which refuses what the 12-byte host frame cannot
// carry, this one takes every frame a candump log can hold: 29-bit identifiers, error frames
// (the flag 20000000 in an 8-digit identifier, the Linux CAN error classes in the rest and in
// the data), CAN FD frames (ID##F...) and remote requests of any identifier. Pure, on caller
// storage.
#pragma once

#include <cstdint>

#include "tools/text/frame_syntax.h"

inline constexpr uint32_t log_error_flag = 0x20000000;  // candump's mark of an error frame
inline constexpr int log_max_data = 64;                 // a CAN FD frame's largest payload

struct LogEvent {
    int64_t stamp_us;  // the timestamp in microseconds
    char interface_name[max_interface_name + 1];
    uint32_t identifier;  // 29 bits; for an error frame, its error classes
    bool extended;        // written with 8 digits
    bool remote;
    bool error;
    bool fd;
    int length;  // data bytes; a remote request's length field
    uint8_t data[log_max_data];
};

// "(1700000000.123456) can0 123#1122 R": the timestamp (1 to 6 fractional digits, seconds below
// 9,000,000,000, so that nanoseconds fit), the interface word, the frame, and an optional
// direction flag R or T. False with the reason for anything else.
bool scan_log_line(const char* line, LogEvent* event, SyntaxError* error);
