// Cuts a text input (tools/system/log_input.h: a file or standard input) into lines for the commands
// that read one: replay's logs and fault's scenario files. A read that waits is woken by a stop,
// and a NUL byte or an overlong line ends the reading at once, so input that is no text
// (/dev/zero, a binary file) is refused on its first block instead of being read for ever.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t line_reader_capacity = 1024;  // the longest line any reader takes, + 1

struct LineReader {
    char line[line_reader_capacity];
    char block[4096];
    size_t block_used;
    size_t block_taken;
    bool at_end;
    int64_t number;  // lines handed out so far, the current one included
    char why[96];    // the reason of a failed read
};

enum LineResult { line_ok, line_end, line_stopped, line_too_long, line_has_nul, line_read_error };

// The next line, without its newline, in reader.line. `max_length` (below
// line_reader_capacity) is the most characters a line may hold before its newline.
LineResult next_line(LineReader& reader, size_t max_length);
