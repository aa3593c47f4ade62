// The shared pieces of the host tool's text library: see tools/text/syntax_support.h.
#include "tools/text/syntax_support.h"

#include <cstdarg>
#include <cstdio>

namespace syntax {

// Classifies characters, reads hex numbers, and writes messages into buffers of fixed size. A
// reader such as read_hex passes its reason to the short fail, which formats it and hands it to
// the long one; that one masks unprintable bytes and sets the limit. A null error drops the
// reason, while the reader still returns false.
bool is_control(char c) {
    // Without the cast, bytes above 7F would count as control characters where char is signed.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

void fail(SyntaxError* error, FrameLimit limit, const char* format, ...) {
    if (error == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(error->text, sizeof error->text, format, args);
    va_end(args);
    // Bytes above 7F are shown as '?' too: cut at the quote limit they may be half a character,
    // and 80..9F are control characters to some terminals.
    for (char* p = error->text; *p != '\0'; ++p) {
        if (is_control(*p) || static_cast<unsigned char>(*p) >= 0x80) *p = '?';
    }
    error->limit = limit;
}

void fail(SyntaxError* error, const char* format, ...) {
    if (error == nullptr) return;
    char text[syntax_message_size];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes through "%s", so a percent sign quoted from the input is not taken as
    // a format.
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

int word_length(const char* text) {
    int n = 0;
    while (text[n] != '\0' && !is_space(text[n])) ++n;
    return n;
}

bool read_hex(const char* text, size_t length, const char* what, uint32_t* out, SyntaxError* error) {
    // As the precision of %.*s this also stops the print at length, since text need not end there.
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
        // Index 8 is the ninth digit; eight already fill the 32 bits, so value cannot overflow.
        if (i == extended_digits) {
            fail(error, "%s '%.*s' has more than 8 digits", what, shown, text);
            return false;
        }
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    *out = value;
    return true;
}

void append(char* out, size_t size, int& used, const char* format, ...) {
    if (static_cast<size_t>(used) >= size) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out + used, size - static_cast<size_t>(used), format, args);
    va_end(args);
    if (n > 0) used += n;
    // vsnprintf returns the uncut length: with size 10 and used 6, a text of 8 gives 14, set back
    // to 9, where the closing zero stands.
    if (static_cast<size_t>(used) >= size) used = static_cast<int>(size - 1);
}

}  // namespace syntax
