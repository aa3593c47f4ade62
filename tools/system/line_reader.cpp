// Lines of a text input; see line_reader.h.
#include "tools/system/line_reader.h"

#include "tools/system/log_input.h"
#include "tools/system/stop_signal.h"

LineResult next_line(LineReader& reader, size_t max_length) {
    if (!g_running) return line_stopped;
    if (max_length >= line_reader_capacity) max_length = line_reader_capacity - 1;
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
            // Input that is no text (/dev/zero, a binary file) ends the reading at once,
            // without waiting for a newline that may never come.
            if (c == '\0' || length == max_length) {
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
                // A signal may end a read without data; it is a stop, not the input's end.
                if (!g_running) return line_stopped;
                break;
            case input_stopped: return line_stopped;
            case input_failed: return line_read_error;
        }
    }
}
