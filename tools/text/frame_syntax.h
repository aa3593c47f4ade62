// The text forms of frames that the canhub host tool reads and writes: frames in cansend syntax
// (123#11223344, 123#R, 123#R4), candump log lines ((seconds.microseconds) port0 123#1122 R) and
// candump's error frames (20000080#0000000000100000).
// Pure functions on caller storage, with no I/O, so the same code serves the tool, its table
// tests and fuzz targets. The tool's argument grammars are in tools/text/arg_syntax.h, dump's
// filters in tools/text/frame_filter.h, the wording of receive results in tools/text/result_words.h, and
// what an error frame means to the driver in tools/text/error_frames.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bus/records.h"
#include "tools/text/can_error.h"
#include "tools/text/syntax_error.h"

inline constexpr uint32_t max_identifier = 0xFFFF;  // the host frame holds 16 bits
inline constexpr uint32_t max_standard_id = 0x7FF;  // above this the driver sends extended frames
inline constexpr int max_interface_name = 32;       // characters of a log line's interface word

// The flags candump and the Linux CAN core keep in the top bits of a 32-bit identifier; the
// error frame's, CAN_ERR_FLAG, is in tools/text/can_error.h with its classes.
inline constexpr uint32_t can_extended_flag = 0x80000000;  // a 29-bit identifier
inline constexpr uint32_t can_remote_flag = 0x40000000;    // a remote request
inline constexpr uint32_t can_inverse_flag =
    0x20000000;  // in a filter's identifier: inverted (CAN_INV_FILTER)
inline constexpr uint32_t max_can_identifier = 0x1FFFFFFF;

// An error frame as candump writes it: the identifier with the error flag and the error
// classes (tools/text/error_frames.h), and up to 8 bytes of detail.
struct ErrorFrame {
    uint32_t id;
    uint8_t length;
    uint8_t data[8];
};

inline constexpr int max_fd_data_bytes = 64;  // a CAN FD frame's largest payload

// A frame as candump and cansend write it, read whole: what a log can hold, before the host
// frame's limits are applied (narrow_frame).
struct WideFrame {
    uint32_t identifier;  // 29 bits; for an error frame its classes, without CAN_ERR_FLAG
    int digits;           // of the identifier as written
    bool extended;        // 8 digits, or a value above 7FF (the driver sends those as extended)
    bool remote;
    bool error;  // 8 digits with CAN_ERR_FLAG
    bool fd;     // ID##F...
    int length;  // data bytes; a remote request's length field
    uint8_t data[max_fd_data_bytes];
};

// One line of a candump log (-L format), read whole: the one grammar of the log line, which
// replay narrows to the host frame (parse_log_line) and stats takes as it is (tools/logs/log_scan.h).
struct LogLine {
    int64_t seconds;
    int32_t microseconds;  // 0..999999
    char interface_name[max_interface_name + 1];
    char direction;  // 'R' or 'T' when the line ends with a direction flag, else 0
    WideFrame frame;
};

// One line of a candump log, narrowed to what the host frame carries.
struct LogRecord {
    int64_t seconds;
    int32_t microseconds;  // 0..999999
    char interface_name[max_interface_name + 1];
    char direction;  // 'R' or 'T' when the line ends with a direction flag, else 0
    CanFrame frame;
    ErrorFrame error;  // for a line refused with limit_error_frame: the error frame it holds
};

// A frame word: the identifier in 1 to 8 hex digits (8 mean an extended identifier, as in
// cansend; 8 with the flag 20000000 an error frame; above 1FFFFFFF refused), then after '#'
// up to 8 data bytes as pairs of hex digits, optionally separated by single dots, or "R" with an
// optional length digit 0..8 (a remote request), or after "##" a CAN FD frame's flags digit and
// up to 64 bytes. An error frame holds data only. On failure *frame is left zeroed.
bool read_wide_frame(const char* text, WideFrame* frame, SyntaxError* error);
// The host frame for a frame word read whole, or the refusal with error->limit saying which
// limit of the 12-byte frame it meets: CAN FD, an error frame, an identifier above FFFF, an
// 8-digit identifier at or below 7FF, a remote request above 7FF.
bool narrow_frame(const WideFrame& wide, CanFrame* frame, SyntaxError* error);

// "123#11223344", "123#11.22.33", "123#" (no data), "123#R" (remote request, length 0), "123#R4"
// (remote request of length 4): read_wide_frame, then narrow_frame. On failure *frame is left
// zeroed.
bool parse_frame(const char* text, CanFrame* frame, SyntaxError* error);

// "(1700000000.123456) port0 123#1122 R": a timestamp with 1 to 6 fractional digits (fewer are
// read as a decimal fraction) and seconds below 9000000000 (the year 2255, so nanoseconds fit in
// 63 bits), an interface word (up to max_interface_name characters, no control characters), a
// frame word as read_wide_frame reads it, and optionally the direction flag R or T that candump
// -x writes (r and t too, as python-can's reader takes them). A trailing carriage return or other
// white space is ignored. A line whose frame word is malformed keeps its interface name.
bool read_log_line(const char* line, LogLine* out, SyntaxError* error);
// read_log_line, then narrow_frame: what replay sends. A well-formed error frame is refused with
// limit_error_frame, with the timestamp, interface and record->error filled in; a line refused
// for another limit keeps its interface name.
bool parse_log_line(const char* line, LogRecord* record, SyntaxError* error);

// "20000080#0000000000100000": an 8-digit identifier with the error flag, then up to 8 data
// bytes as in a frame. Anything else is refused; *error_frame is left zeroed on failure.
bool parse_error_frame(const char* text, ErrorFrame* error_frame, SyntaxError* error);

// True for a line holding nothing but white space; such lines in a log are skipped.
bool is_blank_line(const char* line);
// True for a comment line: its first character other than white space is '#'.
bool is_comment_line(const char* line);

// An identifier alone, in the frame's syntax (hex, up to 0xFFFF).
bool parse_identifier(const char* text, uint16_t* identifier, SyntaxError* error);

// The forms the tool writes. Each returns the number of characters written (not counting the
// terminating zero); the output is always terminated and cut to `size`. A line buffer of 96
// characters holds every form.
// cansend syntax: identifiers up to 7FF as three digits, above as eight ("00001234#11"); a
// remote request as "123#R", with its length when it has one ("123#R4"), as candump writes it.
int format_frame(const CanFrame& frame, char* out, size_t size);
// candump's default form: "  port0  123   [4]  11 22 33 44" or "  port1  7FF   [0]  remote
// request"; the port name is padded to name_width characters.
int format_dump_line(int port, int name_width, const CanFrame& frame, char* out, size_t size);
// candump's log form: "(1700000000.123456) port0 123#11223344".
int format_log_line(int64_t seconds, int32_t microseconds, int port, const CanFrame& frame, char* out,
                    size_t size);
// An error frame as candump writes it: "20000080#0000000000100000".
int format_error_frame(const ErrorFrame& error_frame, char* out, size_t size);
// candump's log form of an error frame: "(1700000000.123456) port0 20000080#0000000000100000".
int format_error_log_line(int64_t seconds, int32_t microseconds, int port, const ErrorFrame& error_frame,
                          char* out, size_t size);
