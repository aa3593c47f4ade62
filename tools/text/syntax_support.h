// What the readers and writers of the host tool's text share: the one-line refusal, the
// character classes and the bounded appending. Internal to the text library (frame_syntax,
// arg_syntax, frame_filter, result_words); the tool itself uses only those files' functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/text/syntax_error.h"

namespace syntax {

// The part of the input quoted in a message is cut, so a long argument cannot push the reason
// out of the line.
inline constexpr int quote_limit = 40;
inline constexpr size_t extended_digits = 8;  // cansend and candump write extended identifiers so

bool is_control(char c);
bool is_digit(char c);
bool is_space(char c);
int hex_value(char c);  // -1 for a character that is no hex digit
// Length of the word at text: up to the first white space or the end.
int word_length(const char* text);

// Every refusal is one line of printable ASCII: control characters of the quoted input (a
// line's own newline, a carriage return, an escape) and bytes above 7F are shown as '?', so the
// message never breaks or paints the line.
void fail(SyntaxError* error, FrameLimit limit, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void fail(SyntaxError* error, const char* format, ...) __attribute__((format(printf, 2, 3)));
void clear(SyntaxError* error);

// Reads the hex number in text[0, length): 1 to 8 digits. `what` names it in messages.
bool read_hex(const char* text, size_t length, const char* what, uint32_t* out, SyntaxError* error);

// snprintf that keeps a running position and never runs past the end.
void append(char* out, size_t size, int& used, const char* format, ...) __attribute__((format(printf, 4, 5)));

}  // namespace syntax
