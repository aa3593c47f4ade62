// Reading and writing the host tool's text forms. Everything here works on caller storage and
// reports a refusal as one line naming the part that is wrong, so the tool can print it as is.
#include "tools/frame_syntax.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "adapter/bit_rates.h"

namespace {

// The part of the input quoted in a message is cut, so a long argument cannot push the reason
// out of the line.
constexpr int quote_limit = 40;
constexpr uint8_t status_byte_bus_off_value = 16;  // the receive result after a bus-off

bool is_control(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

// Every refusal is one line: control characters of the quoted input (a line's own newline, a
// carriage return, an escape) are shown as '?' so the message never breaks or paints the line.
void fail(SyntaxError* error, FrameLimit limit, const char* format, ...) __attribute__((format(printf, 3, 4)));
void fail(SyntaxError* error, FrameLimit limit, const char* format, ...) {
    if (error == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(error->text, sizeof error->text, format, args);
    va_end(args);
    for (char* p = error->text; *p != '\0'; ++p) {
        if (is_control(*p)) *p = '?';
    }
    error->limit = limit;
}

void fail(SyntaxError* error, const char* format, ...) __attribute__((format(printf, 2, 3)));
void fail(SyntaxError* error, const char* format, ...) {
    if (error == nullptr) return;
    char text[syntax_message_size];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fail(error, frame_carried, "%s", text);
}

void clear(SyntaxError* error) {
    if (error != nullptr) *error = SyntaxError{};
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Length of the word at text: up to the first white space or the end.
int word_length(const char* text) {
    int n = 0;
    while (text[n] != '\0' && !is_space(text[n])) ++n;
    return n;
}

constexpr uint32_t error_frame_flag = 0x20000000;  // candump's mark of an error frame
constexpr uint32_t max_can_identifier = 0x1FFFFFFF;
constexpr size_t extended_digits = 8;  // cansend and candump write extended identifiers so

// Reads the hex number in text[0, length): 1 to 8 digits. `what` names it in messages.
bool read_hex(const char* text, size_t length, const char* what, uint32_t* out, SyntaxError* error) {
    const int shown = static_cast<int>(length < quote_limit ? length : quote_limit);
    if (length == 0) {
        fail(error, "missing %s", what);
        return false;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        const int digit = hex_value(text[i]);
        if (digit < 0) {
            fail(error, "%s '%.*s' is not hex", what, shown, text);
            return false;
        }
        if (i == extended_digits) {
            fail(error, "%s '%.*s' has more than 8 digits", what, shown, text);
            return false;
        }
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    *out = value;
    return true;
}

// Reads the identifier in text[0, length) and says whether the host frame can carry it with
// its meaning: it marks a frame as extended only by a value above 7FF, and holds 16 bits.
bool read_identifier(const char* text, size_t length, uint16_t* identifier, SyntaxError* error) {
    const int shown = static_cast<int>(length < quote_limit ? length : quote_limit);
    if (length == 0) {
        fail(error, "missing identifier before '#'");
        return false;
    }
    uint32_t value = 0;
    if (!read_hex(text, length, "identifier", &value, error)) return false;
    if (length == extended_digits && (value & error_frame_flag) != 0) {
        fail(error, limit_error_frame, "error frame %.*s: the host frame carries no error frames", shown, text);
        return false;
    }
    if (value > max_can_identifier) {
        fail(error, "identifier %.*s is above 1FFFFFFF, the largest CAN identifier", shown, text);
        return false;
    }
    if (value > max_identifier) {
        fail(error, limit_wide_identifier, "identifier %.*s is above FFFF (the host frame holds 16 bits)", shown,
             text);
        return false;
    }
    if (length == extended_digits && value <= max_standard_id) {
        fail(error, limit_low_extended,
             "extended identifier %.*s is at or below 7FF, which the host frame carries only as the standard %03X",
             shown, text, value);
        return false;
    }
    *identifier = static_cast<uint16_t>(value);
    return true;
}

// Checks a CAN FD payload after "##": one hex digit of flags, then up to 64 bytes as hex pairs
// with optional dots. Well-formed ones are refused as frames the host cannot carry.
bool refuse_fd_payload(const char* text, SyntaxError* error) {
    if (hex_value(text[0]) < 0) {
        fail(error, "'##%.*s': a CAN FD frame needs one hex digit of flags after '##'", quote_limit, text);
        return false;
    }
    int bytes = 0;
    for (const char* p = text + 1; *p != '\0';) {
        if (*p == '.') {
            ++p;
            continue;
        }
        if (hex_value(p[0]) < 0 || hex_value(p[1]) < 0 || ++bytes > 64) {
            fail(error, "'##%.*s' is not a CAN FD frame's flags and data", quote_limit, text);
            return false;
        }
        p += 2;
    }
    fail(error, limit_fd, "CAN FD frame (ID##...): the host frame carries classic CAN only");
    return false;
}

// Reads what follows the '#': "R" with an optional length digit, nothing, or hex byte pairs
// with optional single dots between.
bool read_payload(const char* text, CanFrame* frame, SyntaxError* error) {
    if (text[0] == 'R' || text[0] == 'r') {
        if (text[1] == '\0') {
            frame->remote = 1;
            return true;
        }
        if (text[1] >= '0' && text[1] <= '8' && text[2] == '\0') {
            frame->remote = 1;
            frame->length = static_cast<uint8_t>(text[1] - '0');
            return true;
        }
        fail(error, "'%.*s': a remote request takes at most a length digit 0..8 (write ID#R or ID#R4)", quote_limit,
             text);
        return false;
    }
    const char* p = text;
    int count = 0;
    while (*p != '\0') {
        if (*p == '.') {
            fail(error, "stray '.' in data '%.*s' (dots go only between bytes)", quote_limit, text);
            return false;
        }
        const bool lone = p[1] == '\0' || p[1] == '.';
        if (hex_value(p[0]) < 0 || (!lone && hex_value(p[1]) < 0)) {
            fail(error, "data byte '%.*s' is not hex", lone ? 1 : 2, p);
            return false;
        }
        if (lone) {
            fail(error, "data byte '%c' has a single digit (write two hex digits per byte)", p[0]);
            return false;
        }
        if (count == max_data_bytes) {
            fail(error, "more than 8 data bytes in '%.*s'", quote_limit, text);
            return false;
        }
        frame->data[count++] = static_cast<uint8_t>(hex_value(p[0]) * 16 + hex_value(p[1]));
        p += 2;
        if (*p == '.') {
            ++p;
            if (*p == '\0' || *p == '.') {
                fail(error, "stray '.' in data '%.*s' (dots go only between bytes)", quote_limit, text);
                return false;
            }
        }
    }
    frame->length = static_cast<uint8_t>(count);
    return true;
}

}  // namespace

const char* const bitrate_words = bit_rate_words_text;

bool parse_frame(const char* text, CanFrame* frame, SyntaxError* error) {
    *frame = CanFrame{};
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
    CanFrame parsed{};
    // A CAN FD frame is refused as such whatever its identifier, once the identifier is hex.
    const size_t id_length = static_cast<size_t>(hash - text);
    uint32_t raw = 0;
    if (hash[1] == '#' && id_length > 0 && !read_hex(text, id_length, "identifier", &raw, error)) return false;
    if (hash[1] == '#' && id_length > 0) return refuse_fd_payload(hash + 2, error);
    if (!read_identifier(text, static_cast<size_t>(hash - text), &parsed.identifier, error)) return false;
    if (!read_payload(hash + 1, &parsed, error)) return false;
    if (parsed.remote && parsed.identifier > max_standard_id) {
        fail(error, limit_remote_extended,
             "remote request %X#R is above 7FF: the driver sends remote requests as standard frames",
             parsed.identifier);
        return false;
    }
    *frame = parsed;
    return true;
}

const char* frame_limit_name(FrameLimit limit) {
    switch (limit) {
        case limit_fd: return "CAN FD";
        case limit_wide_identifier: return "identifier above FFFF";
        case limit_error_frame: return "error frame";
        case limit_low_extended: return "extended identifier at or below 7FF";
        case limit_remote_extended: return "remote request above 7FF";
        default: return "carried";
    }
}

bool parse_identifier(const char* text, uint16_t* identifier, SyntaxError* error) {
    clear(error);
    if (text == nullptr || text[0] == '\0') {
        fail(error, "empty identifier");
        return false;
    }
    return read_identifier(text, std::strlen(text), identifier, error);
}

bool is_blank_line(const char* line) {
    for (const char* p = line; *p != '\0'; ++p) {
        if (!is_space(*p)) return false;
    }
    return true;
}

bool is_comment_line(const char* line) {
    const char* p = line;
    while (is_space(*p)) ++p;
    return *p == '#';
}

bool parse_log_line(const char* line, LogRecord* record, SyntaxError* error) {
    *record = LogRecord{};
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
        if (digits == 18) {
            fail(error, "timestamp seconds have more than 18 digits");
            return false;
        }
        seconds = seconds * 10 + (*p - '0');
    }
    if (digits == 0 || *p != '.') {
        fail(error, "timestamp is not (seconds.microseconds)");
        return false;
    }
    ++p;
    int32_t micro = 0;
    digits = 0;
    for (; is_digit(*p); ++p, ++digits) {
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
    // python-can and asc2log end a line with the direction: R received, T transmitted.
    char direction = 0;
    if ((*p == 'R' || *p == 'T' || *p == 'r' || *p == 't') && word_length(p) == 1) {
        direction = *p == 'r' || *p == 'R' ? 'R' : 'T';
        ++p;
        while (is_space(*p)) ++p;
    }
    if (*p != '\0') {
        fail(error, "unexpected '%.*s' after the frame", word_length(p) < quote_limit ? word_length(p) : quote_limit, p);
        return false;
    }
    // Longest valid classic frame: 8 identifier digits, '#', 8 bytes with 7 dots; a CAN FD frame
    // of 64 bytes with dots is refused as such, so it must fit too.
    char frame_text[224];
    if (frame_length >= sizeof frame_text) {
        fail(error, "frame '%.*s...' is too long", quote_limit, frame_start);
        return false;
    }
    std::memcpy(frame_text, frame_start, frame_length);
    frame_text[frame_length] = '\0';
    LogRecord parsed{};
    parsed.seconds = seconds;
    parsed.microseconds = micro;
    std::memcpy(parsed.interface_name, interface_start, static_cast<size_t>(interface_length));
    parsed.direction = direction;
    if (!parse_frame(frame_text, &parsed.frame, error)) {
        // A frame the host cannot carry still names its interface, so a replay can tell
        // whether the line was one it was asked to send.
        std::memcpy(record->interface_name, parsed.interface_name, sizeof parsed.interface_name);
        return false;
    }
    *record = parsed;
    return true;
}

bool parse_port(const char* text, int* port, SyntaxError* error) {
    clear(error);
    int64_t value = 0;
    SyntaxError ignored{};
    if (!parse_number(text, "port", 0, max_port, &value, &ignored)) {
        fail(error, "port '%.*s' is not a number from 0 to 15", quote_limit, text != nullptr ? text : "");
        return false;
    }
    *port = static_cast<int>(value);
    return true;
}

bool parse_number(const char* text, const char* what, int64_t min, int64_t max, int64_t* value,
                  SyntaxError* error) {
    clear(error);
    if (text == nullptr || text[0] == '\0') {
        fail(error, "empty %s", what);
        return false;
    }
    int64_t result = 0;
    int digits = 0;
    for (const char* p = text; *p != '\0'; ++p, ++digits) {
        if (!is_digit(*p)) {
            fail(error, "%s '%.*s' is not a whole decimal number", what, quote_limit, text);
            return false;
        }
        if (digits == 18) {
            fail(error, "%s '%.*s' is too large (at most %lld)", what, quote_limit, text, static_cast<long long>(max));
            return false;
        }
        result = result * 10 + (*p - '0');
    }
    if (result < min) {
        fail(error, "%s %lld is below %lld", what, static_cast<long long>(result), static_cast<long long>(min));
        return false;
    }
    if (result > max) {
        fail(error, "%s %lld is above %lld", what, static_cast<long long>(result), static_cast<long long>(max));
        return false;
    }
    *value = result;
    return true;
}

bool parse_positive_decimal(const char* text, const char* what, double max, double* value, SyntaxError* error) {
    clear(error);
    if (text == nullptr || text[0] == '\0') {
        fail(error, "empty %s", what);
        return false;
    }
    double whole = 0;
    double scale = 1;
    int digits = 0;
    bool point = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '.' && !point) {
            point = true;
            continue;
        }
        if (!is_digit(*p) || ++digits > 15) {
            fail(error, "%s '%.*s' is not a decimal number like 2 or 0.5", what, quote_limit, text);
            return false;
        }
        if (point) {
            scale /= 10;
            whole += (*p - '0') * scale;
        } else {
            whole = whole * 10 + (*p - '0');
        }
    }
    if (digits == 0) {
        fail(error, "%s '%.*s' is not a decimal number like 2 or 0.5", what, quote_limit, text);
        return false;
    }
    if (!(whole > 0) || whole > max) {
        fail(error, "%s %.*s is out of range (above 0, at most %g)", what, quote_limit, text, max);
        return false;
    }
    *value = whole;
    return true;
}

bool parse_bitrate(const char* text, const char** word, SyntaxError* error) {
    clear(error);
    if (const BitRate* rate = bit_rate_of_word(text); rate != nullptr) {
        *word = rate->word;
        return true;
    }
    fail(error, "unknown bit rate '%.*s' (valid: %s)", quote_limit, text != nullptr ? text : "", bitrate_words);
    return false;
}

namespace {

// snprintf that keeps a running position and never runs past the end.
void append(char* out, size_t size, int& used, const char* format, ...) {
    if (static_cast<size_t>(used) >= size) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out + used, size - static_cast<size_t>(used), format, args);
    va_end(args);
    if (n > 0) used += n;
    if (static_cast<size_t>(used) >= size) used = static_cast<int>(size - 1);
}

void append_identifier(const CanFrame& frame, char* out, size_t size, int& used) {
    if (frame.identifier > max_standard_id) {
        append(out, size, used, "%08X", frame.identifier);
    } else {
        append(out, size, used, "%03X", frame.identifier);
    }
}

int length_of(const CanFrame& frame) {
    return frame.length <= max_data_bytes ? frame.length : max_data_bytes;
}

}  // namespace

int format_frame(const CanFrame& frame, char* out, size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    int used = 0;
    append_identifier(frame, out, size, used);
    append(out, size, used, "#");
    if (frame.remote) {
        // candump writes the length of a remote request after the R when it has one.
        append(out, size, used, "R");
        if (frame.length > 0 && frame.length <= max_data_bytes) append(out, size, used, "%u", frame.length);
    } else {
        for (int i = 0; i < length_of(frame); ++i) append(out, size, used, "%02X", frame.data[i]);
    }
    return used;
}

int format_dump_line(int port, int name_width, const CanFrame& frame, char* out, size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    char name[16];
    std::snprintf(name, sizeof name, "port%d", port);
    int used = 0;
    append(out, size, used, "  %-*s  ", name_width, name);
    append_identifier(frame, out, size, used);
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
    append(out, size, used, "(%lld.%06d) port%d ", static_cast<long long>(seconds), static_cast<int>(microseconds), port);
    char text[48];
    format_frame(frame, text, sizeof text);
    append(out, size, used, "%s", text);
    return used;
}

bool parse_interface_mapping(const char* text, InterfaceMapping* mapping, SyntaxError* error) {
    *mapping = InterfaceMapping{};
    clear(error);
    if (text == nullptr) text = "";
    const char* equals = std::strchr(text, '=');
    if (equals == nullptr) {
        fail(error, "mapping '%.*s' is not FROM=TO", quote_limit, text);
        return false;
    }
    const size_t from_length = static_cast<size_t>(equals - text);
    if (from_length == 0 || from_length > static_cast<size_t>(max_interface_name)) {
        fail(error, "mapping '%.*s': FROM is an interface name of 1 to %d characters", quote_limit, text,
             max_interface_name);
        return false;
    }
    // A log line's interface is one word, so a FROM with a blank or a control character in it
    // could never select a line.
    for (size_t i = 0; i < from_length; ++i) {
        if (is_space(text[i]) || is_control(text[i])) {
            fail(error, "mapping '%.*s': FROM holds white space or a control character", quote_limit, text);
            return false;
        }
    }
    InterfaceMapping parsed{};
    std::memcpy(parsed.from, text, from_length);
    SyntaxError port_error{};
    if (!parse_port(equals + 1, &parsed.to, &port_error)) {
        fail(error, "mapping '%.*s': %s", quote_limit, text, port_error.text);
        return false;
    }
    *mapping = parsed;
    return true;
}

bool parse_port_spec(const char* text, PortSpec* selection, SyntaxError* error) {
    *selection = PortSpec{};
    clear(error);
    if (text == nullptr) text = "";
    const char* comma = std::strchr(text, ',');
    const size_t port_length = comma != nullptr ? static_cast<size_t>(comma - text) : std::strlen(text);
    char port_text[8] = "";
    if (port_length < sizeof port_text) {
        std::memcpy(port_text, text, port_length);
        port_text[port_length] = '\0';
    }
    PortSpec parsed{};
    if (std::strcmp(port_text, "any") == 0) {
        parsed.port = -1;
    } else if (port_length >= sizeof port_text || !parse_port(port_text, &parsed.port, nullptr)) {
        fail(error, "port '%.*s' is not a number from 0 to 15 or any", static_cast<int>(port_length < quote_limit ? port_length : quote_limit), text);
        return false;
    }
    for (const char* p = comma; p != nullptr && *p == ',';) {
        const char* item = p + 1;
        const char* next = std::strchr(item, ',');
        const size_t length = next != nullptr ? static_cast<size_t>(next - item) : std::strlen(item);
        const int shown = static_cast<int>(length < quote_limit ? length : quote_limit);
        p = next;
        if (length == 1 && (item[0] == 'j' || item[0] == 'J')) {
            parsed.join = true;
            continue;
        }
        if (length > 0 && item[0] == '#') {
            fail(error, "filter '%.*s': error-frame masks have no use here, the host frame carries no error frames", shown, item);
            return false;
        }
        const char* separator = nullptr;
        for (size_t i = 0; i < length; ++i) {
            if (item[i] == ':' || item[i] == '~') {
                separator = item + i;
                break;
            }
        }
        if (separator == nullptr) {
            fail(error, "filter '%.*s' is not ID:MASK or ID~MASK (hex)", shown, item);
            return false;
        }
        if (parsed.filter_count == max_filters) {
            fail(error, "more than %d filters on one port", max_filters);
            return false;
        }
        FrameFilter filter{};
        filter.inverted = *separator == '~';
        const size_t id_length = static_cast<size_t>(separator - item);
        const size_t mask_length = length - id_length - 1;
        SyntaxError part{};
        if (!read_hex(item, id_length, "filter identifier", &filter.identifier, &part) ||
            !read_hex(separator + 1, mask_length, "filter mask", &filter.mask, &part)) {
            fail(error, "filter '%.*s': %s", shown, item, part.text);
            return false;
        }
        parsed.filters[parsed.filter_count++] = filter;
    }
    *selection = parsed;
    return true;
}

bool filter_passes(const PortSpec& selection, const CanFrame& frame) {
    if (selection.filter_count == 0) return true;
    for (int i = 0; i < selection.filter_count; ++i) {
        const FrameFilter& f = selection.filters[i];
        const bool equal = (frame.identifier & f.mask) == (f.identifier & f.mask);
        const bool passes = f.inverted ? !equal : equal;
        if (selection.join && !passes) return false;
        if (!selection.join && passes) return true;
    }
    return selection.join;
}

int describe_receive_result(uint8_t result, char* out, size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    int used = 0;
    if (result == 2) {
        append(out, size, used,
               "the adapter delivered a message of a type the driver does not know (the driver passes on no "
               "type value; a status message with byte 0x02 reads the same)");
        return used;
    }
    if (result == status_byte_bus_off_value) {
        append(out, size, used, "bus off; the driver re-initialised the adapter to recover");
        return used;
    }
    append(out, size, used, "adapter status byte 0x%02X:", result);
    const struct {
        uint8_t bit;
        const char* words;
    } bits[] = {{0x04, "light bus errors (error warning)"},
                {0x08, "heavy bus errors (error passive)"},
                {0x10, "bus off"},
                {0x20, "receive queue empty"}};
    const char* separator = " ";
    uint8_t rest = result;
    for (const auto& b : bits) {
        if ((result & b.bit) == 0) continue;
        append(out, size, used, "%s%s", separator, b.words);
        separator = ", ";
        rest = static_cast<uint8_t>(rest & ~b.bit);
    }
    if (rest != 0) append(out, size, used, "%sbits 0x%02X the driver gives no meaning", separator, rest);
    return used;
}
