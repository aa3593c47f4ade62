// The whole-frame log line reader of `canhub stats` (tools/logs/log_scan.h).
#include "tools/logs/log_scan.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tools/text/syntax_support.h"

namespace {

// Nanoseconds of this still fit in 63 bits (the periods are kept in nanoseconds); it is the
// year 2255.
constexpr int64_t max_seconds = 9000000000;

bool fail(SyntaxError* error, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool fail(SyntaxError* error, const char* format, ...) {
    if (error != nullptr) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(error->text, sizeof error->text, format, args);
        va_end(args);
        error->limit = frame_carried;
    }
    return false;
}

using syntax::hex_value;
using syntax::is_space;

// Data bytes as hex pairs, optionally separated by single dots, up to `limit` bytes, ending at
// white space or the end.
bool read_data(const char*& p, LogEvent* event, int limit, SyntaxError* error) {
    while (*p != '\0' && !is_space(*p)) {
        if (event->length > 0 && *p == '.') ++p;
        const int high = hex_value(p[0]);
        const int low = high < 0 ? -1 : hex_value(p[1]);
        if (high < 0 || low < 0) return fail(error, "data is not pairs of hex digits");
        if (event->length == limit) return fail(error, "more than %d data bytes", limit);
        event->data[event->length++] = static_cast<uint8_t>(high * 16 + low);
        p += 2;
    }
    return true;
}

}  // namespace

bool scan_log_line(const char* line, LogEvent* event, SyntaxError* error) {
    *event = LogEvent{};
    if (error != nullptr) *error = SyntaxError{};
    const char* p = line;
    if (*p++ != '(') return fail(error, "no timestamp: a log line starts with (seconds.microseconds)");
    int64_t seconds = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        seconds = seconds * 10 + (*p - '0');
        if (seconds >= max_seconds) return fail(error, "timestamp seconds too large");
    }
    if (digits == 0 || *p++ != '.') return fail(error, "timestamp is not (seconds.microseconds)");
    int64_t micro = 0;
    digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        if (digits == 6) return fail(error, "timestamp has more than 6 fractional digits");
        micro = micro * 10 + (*p - '0');
    }
    if (digits == 0 || *p++ != ')') return fail(error, "timestamp is not (seconds.microseconds)");
    for (; digits < 6; ++digits) micro *= 10;
    event->stamp_us = seconds * 1000000 + micro;
    if (!is_space(*p)) return fail(error, "no space after the timestamp");
    while (is_space(*p)) ++p;
    int name_length = 0;
    while (p[name_length] != '\0' && !is_space(p[name_length])) {
        const unsigned char c = static_cast<unsigned char>(p[name_length]);
        if (c < 0x20 || c == 0x7F) return fail(error, "interface name holds a control character");
        if (++name_length > max_interface_name) return fail(error, "interface name longer than %d characters", max_interface_name);
    }
    if (name_length == 0) return fail(error, "no interface name after the timestamp");
    std::memcpy(event->interface_name, p, static_cast<size_t>(name_length));
    event->interface_name[name_length] = '\0';
    p += name_length;
    while (is_space(*p)) ++p;

    // The identifier: 1 to 8 hex digits; 8 mean an extended identifier, as candump writes them.
    uint32_t identifier = 0;
    digits = 0;
    for (; hex_value(*p) >= 0; ++p, ++digits) {
        if (digits == 8) return fail(error, "identifier has more than 8 digits");
        identifier = identifier * 16 + static_cast<uint32_t>(hex_value(*p));
    }
    if (digits == 0) return fail(error, "missing identifier");
    if (*p++ != '#') return fail(error, "no '#' after the identifier");
    event->extended = digits == 8;
    if (event->extended && (identifier & log_error_flag) != 0) {
        event->error = true;
        identifier &= max_can_identifier;
    } else if (identifier > max_can_identifier) {
        return fail(error, "identifier above 1FFFFFFF, the largest CAN identifier");
    } else if (!event->extended && identifier > max_standard_id) {
        return fail(error, "standard identifier above 7FF");
    }
    event->identifier = identifier;

    if (*p == '#') {
        // CAN FD: one hex digit of flags, then up to 64 bytes.
        ++p;
        if (hex_value(*p) < 0) return fail(error, "CAN FD frame without its flags digit");
        ++p;
        event->fd = true;
        if (!read_data(p, event, log_max_data, error)) return false;
    } else if (*p == 'R' || *p == 'r') {
        ++p;
        event->remote = true;
        if (*p >= '0' && *p <= '8') event->length = *p++ - '0';
    } else if (!read_data(p, event, 8, error)) {
        return false;
    }
    if (*p != '\0' && !is_space(*p)) return fail(error, "unexpected text after the frame");
    while (is_space(*p)) ++p;
    if ((*p == 'R' || *p == 'T') && (p[1] == '\0' || is_space(p[1]))) {
        ++p;
        while (is_space(*p)) ++p;
    }
    if (*p != '\0') return fail(error, "unexpected text after the frame");
    return true;
}
