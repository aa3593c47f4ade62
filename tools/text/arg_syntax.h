// The grammars of the host tool's arguments: port numbers, counts, decimal seconds, bit-rate
// words and replay's FROM=TO mappings. Pure functions on caller storage, like the frame text
// forms, with the same one-line refusals.
#pragma once

#include <cstdint>

#include "include/canhub.h"
#include "sim/sim_control.h"
#include "tools/text/frame_syntax.h"

// The highest port number, from the public header's port count.
inline constexpr int max_port = CANHUB_PORT_COUNT - 1;

// A decimal port number 0..max_port.
bool parse_port(const char* text, int* port, SyntaxError* error);

// A decimal whole number in [min, max]; `what` names it in the message ("count", "length").
bool parse_number(const char* text, const char* what, int64_t min, int64_t max, int64_t* value,
                  SyntaxError* error);

// A decimal number of the form digits[.digits] in (0, max]; `what` names it in the message.
bool parse_positive_decimal(const char* text, const char* what, double max, double* value,
                            SyntaxError* error);

// A word of the bit-rate table (adapter/bit_rates.h), compared exactly;
// *word then points at the table's own text, which lives as long as the program.
bool parse_bitrate(const char* text, const char** word, SyntaxError* error);
// The valid words separated by spaces, for usage texts.
extern const char* const bitrate_words;

// The name of a virtual bus shared between processes: letters, digits, '-' and '_', 1 to
// sim_bus_name_max of them, as the virtual adapter takes it. The tool checks it before it loads
// the driver, so a bad name is a usage error.
bool parse_bus_name(const char* text, SyntaxError* error);

// One FROM=TO argument of replay: the log's interface FROM (1 to max_interface_name characters
// of a log line's interface word, so no white space or control characters) goes to port TO.
struct InterfaceMapping {
    char from[max_interface_name + 1];
    int to;
};
bool parse_interface_mapping(const char* text, InterfaceMapping* mapping, SyntaxError* error);

// cangen's generation modes for -I, -L and -D: "r" random values (the default), "i" values
// that increase by one per frame, or a fixed value: an identifier in the frame's syntax (-I),
// a length 0..8 (-L), or 1 to 8 data bytes as hex pairs, the rest zero (-D).
enum GenerationKind : uint8_t { generate_random = 0, generate_increment, generate_fixed };
struct GenerationMode {
    GenerationKind kind;
    uint16_t identifier;  // -I HEX
    uint8_t length;       // -L N
    uint8_t data[8];      // -D HEX
};
bool parse_identifier_mode(const char* text, GenerationMode* mode, SyntaxError* error);
bool parse_length_mode(const char* text, GenerationMode* mode, SyntaxError* error);
bool parse_data_mode(const char* text, GenerationMode* mode, SyntaxError* error);
