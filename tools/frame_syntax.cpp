// Reading and writing the host tool's text forms. Everything here works on caller storage and
// reports a refusal as one line naming the part that is wrong, so the tool can print it as is.
#include "tools/frame_syntax.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The part of the input quoted in a message is cut, so a long argument cannot push the reason
// out of the line.
constexpr int quote_limit = 40;

void fail(SyntaxError* error, const char* format, ...) {
    if (error == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(error->text, sizeof error->text, format, args);
    va_end(args);
}

void clear(SyntaxError* error) {
    if (error != nullptr) error->text[0] = '\0';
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

// Reads the identifier in text[0, length): 1 to 8 hex digits, value up to max_identifier.
bool read_identifier(const char* text, size_t length, uint16_t* identifier, SyntaxError* error) {
    const int shown = static_cast<int>(length < quote_limit ? length : quote_limit);
    if (length == 0) {
        fail(error, "missing identifier before '#'");
        return false;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        const int digit = hex_value(text[i]);
        if (digit < 0) {
            fail(error, "identifier '%.*s' is not hex", shown, text);
            return false;
        }
        if (i == 8) {
            fail(error, "identifier '%.*s' has more than 8 digits", shown, text);
            return false;
        }
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    if (value > max_identifier) {
        fail(error, "identifier %.*s is above FFFF (the host frame holds 16 bits)", shown, text);
        return false;
    }
    *identifier = static_cast<uint16_t>(value);
    return true;
}

// Reads what follows the '#': "R", nothing, or hex byte pairs with optional single dots between.
bool read_payload(const char* text, CanFrame* frame, SyntaxError* error) {
    if (text[0] == 'R' || text[0] == 'r') {
        if (text[1] != '\0') {
            fail(error, "'%.*s': a remote request takes no length or data (write ID#R)", quote_limit, text);
            return false;
        }
        frame->remote = 1;
        return true;
    }
    if (text[0] == '#') {
        fail(error, "'#%.*s': CAN FD frames (ID##...) are not supported", quote_limit, text);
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

const char* const bitrate_table[] = {"1M", "500K", "250K", "125K", "100K", "50K", "20K", "10K", "5K", "none"};

}  // namespace

const char* const bitrate_words = "1M 500K 250K 125K 100K 50K 20K 10K 5K none";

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
    if (!read_identifier(text, static_cast<size_t>(hash - text), &parsed.identifier, error)) return false;
    if (!read_payload(hash + 1, &parsed, error)) return false;
    *frame = parsed;
    return true;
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
    while (*p != '\0' && !is_space(*p)) ++p;
    if (p == interface_start) {
        fail(error, "no interface name after the timestamp");
        return false;
    }
    while (is_space(*p)) ++p;
    const char* frame_start = p;
    while (*p != '\0' && !is_space(*p)) ++p;
    const size_t frame_length = static_cast<size_t>(p - frame_start);
    if (frame_length == 0) {
        fail(error, "no frame after the interface name");
        return false;
    }
    while (is_space(*p)) ++p;
    if (*p != '\0') {
        fail(error, "unexpected '%.*s' after the frame", quote_limit, p);
        return false;
    }
    // Longest valid frame: 8 identifier digits, '#', 8 bytes with 7 dots.
    char frame_text[64];
    if (frame_length >= sizeof frame_text) {
        fail(error, "frame '%.*s...' is too long", quote_limit, frame_start);
        return false;
    }
    std::memcpy(frame_text, frame_start, frame_length);
    frame_text[frame_length] = '\0';
    LogRecord parsed{seconds, micro, {}};
    if (!parse_frame(frame_text, &parsed.frame, error)) return false;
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
    for (const char* entry : bitrate_table) {
        if (text != nullptr && std::strcmp(text, entry) == 0) {
            *word = entry;
            return true;
        }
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
        append(out, size, used, "R");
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
