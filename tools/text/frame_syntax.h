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
#include "tools/text/syntax_error.h"

inline constexpr uint32_t max_identifier = 0xFFFF;    // the host frame holds 16 bits
inline constexpr uint32_t max_standard_id = 0x7FF;    // above this the driver sends extended frames
inline constexpr int max_interface_name = 32;  // characters of a log line's interface word

// The flags candump and the Linux CAN core keep in the top bits of a 32-bit identifier.
inline constexpr uint32_t can_extended_flag = 0x80000000;  // a 29-bit identifier
inline constexpr uint32_t can_remote_flag = 0x40000000;    // a remote request
inline constexpr uint32_t can_error_flag = 0x20000000;     // an error frame
inline constexpr uint32_t can_inverse_flag = 0x20000000;   // in a filter's identifier: inverted
inline constexpr uint32_t max_can_identifier = 0x1FFFFFFF;

// An error frame as candump writes it: the identifier with the error flag and the error
// classes (tools/text/error_frames.h), and up to 8 bytes of detail.
struct ErrorFrame {
    uint32_t id;
    uint8_t length;
    uint8_t data[8];
};

// One line of a candump log (-L format).
struct LogRecord {
    int64_t seconds;
    int32_t microseconds;  // 0..999999
    char interface_name[max_interface_name + 1];
    char direction;        // 'R' or 'T' when the line ends with a direction flag, else 0
    CanFrame frame;
    ErrorFrame error;      // for a line refused with limit_error_frame: the error frame it holds
};

// "123#11223344", "123#11.22.33", "123#" (no data), "123#R" (remote request, length 0), "123#R4"
// (remote request of length 4). The identifier is 1 to 8 hex digits; 8 digits mean an extended
// identifier, as in cansend. Up to 8 data bytes as pairs of hex digits, optionally separated by
// single dots. Identifiers above FFFF, 8-digit identifiers at or below 7FF, error frames, CAN FD
// frames and remote requests above 7FF are refused with error->limit saying why. On failure
// *frame is left zeroed.
bool parse_frame(const char* text, CanFrame* frame, SyntaxError* error);

// "(1700000000.123456) port0 123#1122": a timestamp with 1 to 6 fractional digits (fewer are
// read as a decimal fraction), an interface word (up to max_interface_name characters), a frame
// as above, and optionally the direction flag R or T that python-can and asc2log write. A
// trailing carriage return or other white space is ignored. A well-formed error frame is
// refused with limit_error_frame, with the timestamp, interface and record->error filled in.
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
int format_error_log_line(int64_t seconds, int32_t microseconds, int port, const ErrorFrame& error_frame, char* out,
                          size_t size);
