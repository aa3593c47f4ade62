// One table per subcommand of the host tool: each option's long and short name, the kind of its
// value and its bounds, the field of the subcommand's argument record it fills, and its help
// line. The same rows parse the command line and print the Options part of --help, so the two
// cannot drift (the rows of git's parse-options and of getopt_long's struct option, fixed and
// on no heap).
//
// Using it for a subcommand: give the subcommand a plain record of its arguments, list its
// options as OptionRow rows filling that record's fields (offsetof), and put the rows in a
// CommandOptions with the subcommand's usage printer. read_options (tools/tool_common.h) then
// parses argv, answers --help and --version (every subcommand takes them; they are not rows),
// refuses with one line and exit 2 what the table does not take, and leaves the positional
// arguments, in order, in argv[1..]. The usage printer prints the prose and calls
// print_option_rows where its Options part goes. The subcommand's own checks of how options go
// together come after, on the filled record. tests/tool_options_test.cpp checks every table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tools/text/syntax_error.h"

enum OptionKind : uint8_t {
    option_flag,     // bool, set to true; takes no value
    option_integer,  // int64_t: a whole decimal number in [min, max]
    option_decimal,  // double: digits[.digits] above 0 and at most max
    option_text,     // const char*: the value as given
    option_custom,   // the row's own reader
};

struct OptionRow;
// Reads the value `text` of the option `row` into `field`; false with a one-line reason.
using OptionReader = bool (*)(const char* text, const OptionRow& row, void* field, SyntaxError* error);

struct OptionRow {
    const char* long_name;  // "--rate", or nullptr for a short option alone
    char short_name;        // 'r' for -r, or 0 for a long option alone
    OptionKind kind;
    size_t offset;           // the field of the argument record that the option fills
    const char* value_name;  // "HZ" as the help shows it; nullptr for a flag
    const char* what;        // the value in messages ("rate")
    int64_t min;             // option_integer (and readers that want bounds)
    int64_t max;             // option_integer, option_decimal (and readers that want bounds)
    // The help text; '\n' starts a continuation line. {min} and {max} stand for the bounds,
    // written in a form the option takes, {bitrates} for the bit-rate words and {bitrate} for
    // the default bit rate.
    const char* help;
    const char* example;  // a value the option takes, for the table test; nullptr for a flag
    OptionReader read;    // option_custom
};

inline constexpr int max_option_rows = 32;  // rows of one table; the longest, gen's, has 11

struct CommandOptions {
    const char* command;  // "gen", for messages
    const OptionRow* rows;
    int count;
    size_t record_size;  // sizeof the argument record the rows fill
    void (*print_usage)(std::FILE* out);
};

enum OptionsResult : uint8_t {
    options_parsed,   // the record is filled; *words positional arguments are in argv[1..]
    options_help,     // --help, -h or -? came before any refusal
    options_version,  // --version came before any refusal
    options_refused,  // *error says why
};

// Reads argv[1..argc) by the table into `record`. An option is --long VALUE, --long=VALUE,
// -s VALUE or -sVALUE (as getopt takes can-utils' -ta and -g10), or a flag alone; "--" ends the
// options; "-" alone is an argument. Each option may be given once. The other arguments are
// moved, in order, to argv[1..1 + *words) (argv[0] stays, argv[1 + *words] becomes null).
OptionsResult parse_options(const CommandOptions& table, int argc, char** argv, void* record, int* words,
                            SyntaxError* error);

// Prints the table's rows as --help shows them, "  -r, --rate HZ       frames per second ...",
// then --version and --help.
void print_option_rows(const CommandOptions& table, std::FILE* out);

// Sets the one-line reason of a row reader's refusal (control characters shown as '?'); false.
bool refuse_option(SyntaxError* error, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A bound as the options take it: 1000000000, never 1e+09.
void format_bound(double value, char* out, size_t size);

// The reader of a bit-rate word (adapter/bit_rates.h) into a const char* that then points at
// the table's own text; and the row every subcommand with a bit rate uses.
bool read_bitrate_option(const char* text, const OptionRow& row, void* field, SyntaxError* error);
constexpr OptionRow bitrate_option(size_t offset, const char* help) {
    return OptionRow{"--bitrate", 'b',    option_custom,      offset, "WORD", "bit rate", 0, 0,
                     help,        "250K", read_bitrate_option};
}
