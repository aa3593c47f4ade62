// Reading and writing the host tool's text forms. Everything here works on caller storage and
// reports a refusal as one line naming the part that is wrong, so the tool can print it as is.
#include "tools/text/frame_syntax.h"

#include <cstdio>
#include <cstring>

#include "tools/text/syntax_support.h"

using namespace syntax;

namespace {

// Nanoseconds since the epoch of a stamp below this still fit in 63 bits (stats and top keep
// periods in nanoseconds); it is the year 2255.
constexpr int64_t max_stamp_seconds = 9000000000;
// 18 digits stay below 10^18, well inside an int64_t, so the sum cannot overflow before it is
// compared with max_stamp_seconds.
constexpr int max_second_digits = 18;

// Reads the identifier in text[0, length) as candump and cansend write it: 1 to 8 hex digits,
// 8 meaning an extended one; with 8 digits the error flag makes it an error frame, whose
// classes are the rest. The tool's own rule adds that a value above 7FF is extended however
// many digits it has, as the driver sends it.
bool read_wide_identifier(const char* text, size_t length, WideFrame* frame, SyntaxError* error) {
    // The identifier is not terminated where it ends, as '#' and the data follow, so messages need
    // an explicit length.
    const int shown = static_cast<int>(length < quote_limit ? length : quote_limit);
    if (length == 0) {
        fail(error, "missing identifier before '#'");
        return false;
    }
    uint32_t value = 0;
    if (!read_hex(text, length, "identifier", &value, error)) return false;
    // The number of digits is kept because the value alone cannot tell 123 from 00000123, which
    // narrow_frame treats differently.
    frame->digits = static_cast<int>(length);
    // Must come before the limit below, which would refuse an error frame for its flag. 20000084
    // is stored as identifier 84 with error set; parse_error_frame and parse_log_line put the flag
    // back.
    if (length == extended_digits && (value & CAN_ERR_FLAG) != 0) {
        frame->error = true;
        frame->extended = true;
        frame->identifier = value & CAN_ERR_MASK;
        return true;
    }
    if (value > max_can_identifier) {
        fail(error, "identifier %.*s is above 1FFFFFFF, the largest CAN identifier", shown, text);
        return false;
    }
    frame->identifier = value;
    // 123 is standard, 00000123 is extended by its digits, and 800 is extended by its value.
    frame->extended = length == extended_digits || value > max_standard_id;
    return true;
}

// Data bytes in text: hex pairs, optionally separated by single dots, at most `limit`.
bool read_data_bytes(const char* text, int limit, WideFrame* frame, SyntaxError* error) {
    const char* p = text;
    int count = 0;
    while (*p != '\0') {
        // Only a leading dot is met here; the dot after a byte is consumed at the end of the loop.
        if (*p == '.') {
            fail(error, "stray '.' in data '%.*s' (dots go only between bytes)", quote_limit, text);
            return false;
        }
        // True when the digit stands alone, as the 1 in "1.22". It also shows whether p[1] is the
        // end of the text, so that p += 2 is reached only with two real characters.
        const bool lone = p[1] == '\0' || p[1] == '.';
        if (hex_value(p[0]) < 0 || (!lone && hex_value(p[1]) < 0)) {
            fail(error, "data byte '%.*s' is not hex", lone ? 1 : 2, p);
            return false;
        }
        if (lone) {
            fail(error, "data byte '%c' has a single digit (write two hex digits per byte)", p[0]);
            return false;
        }
        // Tested before the store, so `limit` keeps the write inside frame->data and must not
        // exceed its size. For "11.22" the loop stores 1 * 16 + 1 = 17, skips the dot, stores 34
        // and ends with length 2.
        if (count == limit) {
            fail(error, "more than %d data bytes in '%.*s'", limit, quote_limit, text);
            return false;
        }
        frame->data[count++] = static_cast<uint8_t>(hex_value(p[0]) * 16 + hex_value(p[1]));
        p += 2;
        if (*p == '.') {
            ++p;
            // A dot must be followed by another byte: "11." and "11..22" are refused here.
            if (*p == '\0' || *p == '.') {
                fail(error, "stray '.' in data '%.*s' (dots go only between bytes)", quote_limit, text);
                return false;
            }
        }
    }
    // Empty text is valid and gives length 0. On a refusal the length is not set, though some
    // bytes may already be stored.
    frame->length = count;
    return true;
}

// A CAN FD payload after "##": one hex digit of flags, then up to 64 bytes as hex pairs with
// optional dots.
bool read_fd_payload(const char* text, WideFrame* frame, SyntaxError* error) {
    // The digit is checked but not kept in the frame; the data starts right after it.
    if (hex_value(text[0]) < 0) {
        fail(error, "'##%.*s': a CAN FD frame needs one hex digit of flags after '##'", quote_limit, text);
        return false;
    }
    // The detailed reason goes to a local, so the caller gets one message that shows the payload
    // together with its "##".
    SyntaxError ignored{};
    if (!read_data_bytes(text + 1, max_fd_data_bytes, frame, &ignored)) {
        fail(error, "'##%.*s' is not a CAN FD frame's flags and data", quote_limit, text);
        return false;
    }
    frame->fd = true;
    return true;
}

// What follows the '#' of a classic frame: "R" with an optional length digit, nothing, or hex
// byte pairs with optional single dots between.
bool read_payload(const char* text, WideFrame* frame, SyntaxError* error) {
    if (text[0] == 'R' || text[0] == 'r') {
        // text[2] is read only after text[1] proved to be a digit, so the test stays inside the
        // string. "R" gives length 0, "R4" length 4, and "R9" and "R44" are refused.
        if (text[1] == '\0' || (text[1] >= '0' && text[1] <= '8' && text[2] == '\0')) {
            frame->remote = true;
            frame->length = text[1] == '\0' ? 0 : text[1] - '0';
            return true;
        }
        fail(error, "'%.*s': a remote request takes at most a length digit 0..8 (write ID#R or ID#R4)",
             quote_limit, text);
        return false;
    }
    // "123#" ends up here with empty text and is a frame without data.
    return read_data_bytes(text, max_data_bytes, frame, error);
}

}  // namespace

// The frame is built in a local and copied out at the end, so a refusal leaves *frame zeroed. A
// null text is treated like an empty one.
bool read_wide_frame(const char* text, WideFrame* frame, SyntaxError* error) {
    *frame = WideFrame{};
    clear(error);
    if (text == nullptr || text[0] == '\0') {
        fail(error, "empty frame (write ID#DATA, for example 123#11223344)");
        return false;
    }
    const char* hash = std::strchr(text, '#');
    if (hash == nullptr) {
        fail(error, "'%.*s' has no '#' between identifier and data", quote_limit, text);
        return false;
    }
    WideFrame parsed{};
    if (!read_wide_identifier(text, static_cast<size_t>(hash - text), &parsed, error)) return false;
    // An error frame may carry only plain data bytes. hash[1] can be read even when '#' is the
    // last character, as it is then the terminator.
    if (parsed.error && (hash[1] == 'R' || hash[1] == 'r' || hash[1] == '#')) {
        fail(error, "error frame '%.*s' holds no remote request or CAN FD data", quote_limit, text);
        return false;
    }
    const bool read =
        hash[1] == '#' ? read_fd_payload(hash + 2, &parsed, error) : read_payload(hash + 1, &parsed, error);
    if (!read) return false;
    *frame = parsed;
    return true;
}

// Each refusal sets its own limit in `error` besides the message, and parse_log_line depends on
// limit_error_frame. The order matters too: CAN FD and error frames must be gone before the
// identifier rules look at the value.
bool narrow_frame(const WideFrame& wide, CanFrame* frame, SyntaxError* error) {
    *frame = CanFrame{};
    clear(error);
    if (wide.fd) {
        fail(error, limit_fd, "CAN FD frame (ID##...): the host frame carries classic CAN only");
        return false;
    }
    // Without this test the classes would be judged as an identifier: 20000084 holds 84 written
    // with 8 digits and would be called a low extended identifier.
    if (wide.error) {
        fail(error, limit_error_frame, "error frame %08X: the host frame carries no error frames",
             static_cast<unsigned>(CAN_ERR_FLAG | wide.identifier));
        return false;
    }
    if (wide.identifier > max_identifier) {
        // Printed with as many digits as were written, so the message matches the user's text.
        fail(error, limit_wide_identifier, "identifier %0*X is above FFFF (the host frame holds 16 bits)",
             wide.digits, static_cast<unsigned>(wide.identifier));
        return false;
    }
    // 00000123 is refused, because narrowing would turn it into the standard 123. 00000800 passes,
    // since a value above 7FF is extended in the host frame as well.
    if (wide.digits == static_cast<int>(extended_digits) && wide.identifier <= max_standard_id) {
        fail(error, limit_low_extended,
             "extended identifier %08X is at or below 7FF, which the host frame carries only as the standard "
             "%03X",
             static_cast<unsigned>(wide.identifier), static_cast<unsigned>(wide.identifier));
        return false;
    }
    if (wide.remote && wide.identifier > max_standard_id) {
        fail(error, limit_remote_extended,
             "remote request %X#R is above 7FF: the driver sends remote requests as standard frames",
             static_cast<unsigned>(wide.identifier));
        return false;
    }
    CanFrame narrowed{};
    // The cast loses nothing, as values above FFFF were refused above.
    narrowed.identifier = static_cast<uint16_t>(wide.identifier);
    narrowed.remote = wide.remote ? 1 : 0;
    narrowed.length = static_cast<uint8_t>(wide.length);
    // A remote request has a length but no bytes, so its data stays zero. For other frames
    // read_payload limited the length to what a classic frame holds.
    if (!wide.remote) std::memcpy(narrowed.data, wide.data, static_cast<size_t>(wide.length));
    *frame = narrowed;
    return true;
}

bool parse_frame(const char* text, CanFrame* frame, SyntaxError* error) {
    *frame = CanFrame{};
    WideFrame wide{};
    // narrow_frame runs only when the text could be read, so `error` holds the reason of whichever
    // step refused.
    return read_wide_frame(text, &wide, error) && narrow_frame(wide, frame, error);
}

bool parse_error_frame(const char* text, ErrorFrame* error_frame, SyntaxError* error) {
    *error_frame = ErrorFrame{};
    WideFrame wide{};
    SyntaxError part{};
    const bool read = read_wide_frame(text, &wide, &part);
    // The text is a valid frame, but an ordinary one.
    if (read && !wide.error) {
        fail(error, "'%.*s' is not an error frame (8 hex digits with the flag 20000000, '#', data)",
             quote_limit, text != nullptr ? text : "");
        return false;
    }
    if (!read) {
        // Passed as an argument and not as the format, since the message may quote a '%' from the
        // user's text.
        fail(error, "%s", part.text);
        return false;
    }
    clear(error);
    // read_wide_identifier took the flag off; with it, classes 84 become 20000084 again.
    error_frame->id = CAN_ERR_FLAG | wide.identifier;
    error_frame->length = static_cast<uint8_t>(wide.length);
    // Copies the whole array whatever the length is; bytes beyond the length are zero because
    // `wide` started out zeroed.
    std::memcpy(error_frame->data, wide.data, sizeof error_frame->data);
    return true;
}

const char* frame_limit_name(FrameLimit limit) {
    switch (limit) {
        case limit_fd: return "CAN FD";
        case limit_wide_identifier: return "identifier above FFFF";
        case limit_error_frame: return "error frame";
        case limit_low_extended: return "extended identifier at or below 7FF";
        case limit_remote_extended: return "remote request above 7FF";
        // Stands for a value that names no limit, that is, a frame the host can carry.
        default: return "carried";
    }
}

bool parse_identifier(const char* text, uint16_t* identifier, SyntaxError* error) {
    clear(error);
    if (text == nullptr || text[0] == '\0') {
        fail(error, "empty identifier");
        return false;
    }
    WideFrame wide{};
    // Uses the same two steps as a whole frame, so an identifier is accepted here exactly when a
    // data frame with it would be: 10000 and 00000123 are refused, 800 is not.
    if (!read_wide_identifier(text, std::strlen(text), &wide, error)) return false;
    CanFrame frame{};
    if (!narrow_frame(wide, &frame, error)) return false;
    *identifier = frame.identifier;
    return true;
}

// An empty line is blank too.
bool is_blank_line(const char* line) {
    for (const char* p = line; *p != '\0'; ++p) {
        if (!is_space(*p)) return false;
    }
    return true;
}

bool is_comment_line(const char* line) {
    const char* p = line;
    while (is_space(*p)) ++p;
    // Only the first character after leading space decides; the '#' inside a frame such as 123#11
    // does not make a comment.
    return *p == '#';
}

// Walks the line once from left to right: timestamp, interface, frame, optional direction, end.
// For "(1.5) port0 123#11 R" it gives 1 s, 500000 us, "port0", the frame and 'R'. *out is filled
// at the end, except for the interface name of a malformed frame.
bool read_log_line(const char* line, LogLine* out, SyntaxError* error) {
    *out = LogLine{};
    clear(error);
    const char* p = line;
    if (*p != '(') {
        fail(error, "no timestamp: a log line starts with (seconds.microseconds)");
        return false;
    }
    ++p;
    int64_t seconds = 0;
    int digits = 0;
    for (; is_digit(*p); ++p, ++digits) {
        if (digits == max_second_digits) {
            fail(error, "timestamp seconds have more than %d digits", max_second_digits);
            return false;
        }
        seconds = seconds * 10 + (*p - '0');
    }
    if (digits == 0 || *p != '.') {
        fail(error, "timestamp is not (seconds.microseconds)");
        return false;
    }
    if (seconds >= max_stamp_seconds) {
        fail(error, "timestamp seconds %lld are beyond the year 2255", static_cast<long long>(seconds));
        return false;
    }
    ++p;
    int32_t micro = 0;
    digits = 0;
    for (; is_digit(*p); ++p, ++digits) {
        // Six digits are at most 999999, which keeps micro inside its 32 bits.
        if (digits == 6) {
            fail(error, "timestamp has more than 6 fractional digits");
            return false;
        }
        micro = micro * 10 + (*p - '0');
    }
    if (digits == 0 || *p != ')') {
        fail(error, "timestamp is not (seconds.microseconds)");
        return false;
    }
    // The digits are a fraction, so missing ones count as zeros on the right: ".5" has one digit
    // and is multiplied by 10 five times, giving 500000.
    for (; digits < 6; ++digits) micro *= 10;
    ++p;
    if (!is_space(*p)) {
        fail(error, "no space after the timestamp");
        return false;
    }
    while (is_space(*p)) ++p;
    const char* interface_start = p;
    const int interface_length = word_length(p);
    p += interface_length;
    if (interface_length == 0) {
        fail(error, "no interface name after the timestamp");
        return false;
    }
    // Must come before the name is copied into parsed.interface_name further down.
    if (interface_length > max_interface_name) {
        fail(error, "interface name '%.*s...' is longer than %d characters", quote_limit, interface_start,
             max_interface_name);
        return false;
    }
    for (int i = 0; i < interface_length; ++i) {
        if (is_control(interface_start[i])) {
            fail(error, "interface name '%.*s' holds a control character", interface_length, interface_start);
            return false;
        }
    }
    while (is_space(*p)) ++p;
    const char* frame_start = p;
    p += word_length(p);
    const size_t frame_length = static_cast<size_t>(p - frame_start);
    if (frame_length == 0) {
        fail(error, "no frame after the interface name");
        return false;
    }
    while (is_space(*p)) ++p;
    // candump -x writes the direction after the frame, R received or T transmitted; python-can's
    // log reader also takes them in lower case, and so do we.
    char direction = 0;
    // The letter has to stand alone; a longer word such as "Rx" is left for the check below, which
    // refuses it.
    if ((*p == 'R' || *p == 'T' || *p == 'r' || *p == 't') && word_length(p) == 1) {
        direction = *p == 'r' || *p == 'R' ? 'R' : 'T';
        ++p;
        while (is_space(*p)) ++p;
    }
    if (*p != '\0') {
        fail(error, "unexpected '%.*s' after the frame",
             word_length(p) < quote_limit ? word_length(p) : quote_limit, p);
        return false;
    }
    // Longest valid frame: a CAN FD frame of 64 bytes with dots.
    char frame_text[224];
    // 8 identifier digits, "##", the flags digit, 128 data digits and 63 dots make 202 characters,
    // so no readable frame is refused here. The >= leaves room for the terminator.
    if (frame_length >= sizeof frame_text) {
        fail(error, "frame '%.*s...' is too long", quote_limit, frame_start);
        return false;
    }
    // read_wide_frame needs a terminated string, but in the line a direction or spaces may follow
    // the frame.
    std::memcpy(frame_text, frame_start, frame_length);
    frame_text[frame_length] = '\0';
    LogLine parsed{};
    parsed.seconds = seconds;
    parsed.microseconds = micro;
    std::memcpy(parsed.interface_name, interface_start, static_cast<size_t>(interface_length));
    parsed.direction = direction;
    if (!read_wide_frame(frame_text, &parsed.frame, error)) {
        // A malformed frame still names its interface, so a replay can tell whether the line
        // was one it was asked to send.
        std::memcpy(out->interface_name, parsed.interface_name, sizeof parsed.interface_name);
        return false;
    }
    *out = parsed;
    return true;
}

// Reads the line in its wide form, then narrows the frame to what the host can carry. A false
// result does not mean an empty record: it can hold the interface name, or a complete error frame.
bool parse_log_line(const char* line, LogRecord* record, SyntaxError* error) {
    *record = LogRecord{};
    LogLine read{};
    if (!read_log_line(line, &read, error)) {
        // The name is empty unless the line was sound up to a malformed frame.
        std::memcpy(record->interface_name, read.interface_name, sizeof read.interface_name);
        return false;
    }
    LogRecord parsed{};
    parsed.seconds = read.seconds;
    parsed.microseconds = read.microseconds;
    std::memcpy(parsed.interface_name, read.interface_name, sizeof read.interface_name);
    parsed.direction = read.direction;
    if (!narrow_frame(read.frame, &parsed.frame, error)) {
        // A frame the host cannot carry still names its interface; an error frame is kept
        // whole, so a replay can give it the meaning it has.
        if (error != nullptr && error->limit == limit_error_frame) {
            // The result is still false, so callers recognise a kept error frame by error->limit.
            // With a null `error` the limit cannot be seen, and only the interface name is kept.
            parsed.frame = CanFrame{};
            parsed.error.id = CAN_ERR_FLAG | read.frame.identifier;
            parsed.error.length = static_cast<uint8_t>(read.frame.length);
            std::memcpy(parsed.error.data, read.frame.data, sizeof parsed.error.data);
            *record = parsed;
            return false;
        }
        std::memcpy(record->interface_name, parsed.interface_name, sizeof parsed.interface_name);
        return false;
    }
    *record = parsed;
    return true;
}

namespace {

void append_identifier(const CanFrame& frame, char* out, size_t size, int& used) {
    // The number of digits tells a reader the kind of frame: 123 is written "123", and 800 is
    // written "00000800", which read_wide_identifier takes as extended.
    if (frame.identifier > max_standard_id) {
        append(out, size, used, "%08X", frame.identifier);
    } else {
        append(out, size, used, "%03X", frame.identifier);
    }
}

int length_of(const CanFrame& frame) {
    // The length is a byte that could hold more than 8, and the loops that print data must not run
    // past the array.
    return frame.length <= max_data_bytes ? frame.length : max_data_bytes;
}

}  // namespace

int format_frame(const CanFrame& frame, char* out, size_t size) {
    // With no room even for the terminator, `out` is not touched.
    if (size == 0) return 0;
    out[0] = '\0';
    int used = 0;
    append_identifier(frame, out, size, used);
    append(out, size, used, "#");
    if (frame.remote) {
        // candump writes the length of a remote request after the R when it has one.
        append(out, size, used, "R");
        // A length of 0 is written as a plain R, which read_payload reads back as 0. A length
        // above 8 is dropped as well, since read_payload would refuse it.
        if (frame.length > 0 && frame.length <= max_data_bytes) append(out, size, used, "%u", frame.length);
    } else {
        for (int i = 0; i < length_of(frame); ++i) append(out, size, used, "%02X", frame.data[i]);
    }
    return used;
}

int format_dump_line(int port, int name_width, const CanFrame& frame, char* out, size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    // Fits every int: "port-2147483648" has 15 characters and the terminator makes 16.
    char name[16];
    std::snprintf(name, sizeof name, "port%d", port);
    int used = 0;
    // The name is padded on the right to name_width, so lines of ports with one and two digits
    // stay in columns.
    append(out, size, used, "  %-*s  ", name_width, name);
    append_identifier(frame, out, size, used);
    // The length is shown as the frame states it, while the bytes printed after it stop at 8.
    append(out, size, used, "   [%u] ", frame.length);
    if (frame.remote) {
        append(out, size, used, " remote request");
    } else {
        for (int i = 0; i < length_of(frame); ++i) append(out, size, used, " %02X", frame.data[i]);
    }
    return used;
}

int format_log_line(int64_t seconds, int32_t microseconds, int port, const CanFrame& frame, char* out,
                    size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    int used = 0;
    // The zeros in %06d are needed: 500 us must become ".000500", as read_log_line would take
    // ".500" for 500000 us.
    append(out, size, used, "(%lld.%06d) port%d ", static_cast<long long>(seconds),
           static_cast<int>(microseconds), port);
    // The longest text is 8 identifier digits, '#' and 16 data digits, 25 characters in all.
    char text[48];
    format_frame(frame, text, sizeof text);
    append(out, size, used, "%s", text);
    return used;
}

int format_error_frame(const ErrorFrame& error_frame, char* out, size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    int used = 0;
    // The identifier is written whole, flag included, and its 8 digits are what makes
    // read_wide_identifier look for the flag. The frame of a light bus error (result 04) becomes
    // "20000084#000C000000040000".
    append(out, size, used, "%08X#", static_cast<unsigned>(error_frame.id));
    // Limits a length set by the caller to the bytes that the array holds.
    const int length = error_frame.length <= max_data_bytes ? error_frame.length : max_data_bytes;
    for (int i = 0; i < length; ++i) append(out, size, used, "%02X", error_frame.data[i]);
    return used;
}

int format_error_log_line(int64_t seconds, int32_t microseconds, int port, const ErrorFrame& error_frame,
                          char* out, size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    int used = 0;
    // Same layout as format_log_line, so both kinds of line can share a log. parse_log_line
    // returns this one as false, with the frame in record->error.
    append(out, size, used, "(%lld.%06d) port%d ", static_cast<long long>(seconds),
           static_cast<int>(microseconds), port);
    char text[48];
    format_error_frame(error_frame, text, sizeof text);
    append(out, size, used, "%s", text);
    return used;
}
