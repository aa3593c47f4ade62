// The text of `canhub fault`: a fault written as words (busoff, write-fail 0x40 --count 3, slow
// write 5 --for 200, ...), as on its command line and in the lines of a scenario file, and a
// fault written back as those words. Pure functions on caller storage, with the one-line
// refusals of the tool's other grammars; the bounds are the virtual adapter's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/sim_control.h"
#include "tools/text/frame_syntax.h"
#include "tools/text/options.h"

// The options of a fault, --for MS, --count N, --as-message and --force, as the command line
// and a scenario line take them (tools/text/options.h); 0 and false when not given.
struct FaultOptions {
    uint32_t for_ms;
    uint32_t count;
    bool as_message;
    bool force;  // posts a fault that wedges the bus for over a minute (see fault_bus_off_count_max)
};
// Bus-off status messages of one post (status 0x10 --count N) above which the bus stays off for
// over a minute, since the driver's recovery from each takes about a second: refused without
// --force, on the command line and in a scenario line alike.
inline constexpr uint32_t fault_bus_off_count_max = 60;
// A number written in decimal or, after 0x, in hex, within the row's [min, max], into a uint32_t.
bool read_fault_number(const char* text, const OptionRow& row, void* field, SyntaxError* error);
// The rows of a fault's options, filling a FaultOptions at `base` in the argument record.
constexpr OptionRow fault_for_option(size_t base) {
    return OptionRow{"--for",          0, option_custom,        base + offsetof(FaultOptions, for_ms), "MS",
                     "--for",          1, sim_fault_for_max_ms, "the fault lasts MS ms (1..{max})",    "200",
                     read_fault_number};
}
constexpr OptionRow fault_count_option(size_t base) {
    return OptionRow{"--count",
                     0,
                     option_custom,
                     base + offsetof(FaultOptions, count),
                     "N",
                     "--count",
                     1,
                     sim_fault_count_max,
                     "the fault ends after N uses in each process (1..{max})",
                     "3",
                     read_fault_number};
}
constexpr OptionRow fault_message_option(size_t base) {
    return OptionRow{"--as-message",
                     0,
                     option_flag,
                     base + offsetof(FaultOptions, as_message),
                     nullptr,
                     nullptr,
                     0,
                     0,
                     "heavy and light: --count N status messages instead",
                     nullptr,
                     nullptr};
}
constexpr OptionRow fault_force_option(size_t base) {
    return OptionRow{
        "--force",
        0,
        option_flag,
        base + offsetof(FaultOptions, force),
        nullptr,
        nullptr,
        0,
        fault_bus_off_count_max,
        "status 0x10 --count N above {max}: post it although it keeps the bus\noff for about N s",
        nullptr,
        nullptr};
}
// Whether the fault keeps the bus off for over a minute, so that posting it takes --force.
bool fault_needs_force(const SimFault& fault);

// A fault of the words words[0..count), KIND ARGS, with its options. `clear` is read as kind
// sim_fault_none with *clear set. False with a one-line reason for anything the virtual
// adapter would refuse.
bool parse_fault_words(int count, const char* const* words, const FaultOptions& options, SimFault* fault,
                       bool* clear, SyntaxError* error);

// One line of a scenario file: "AT_MS FAULT ARGS", the options as on the command line; blank
// lines and lines starting with '#' are no fault (*is_fault false). A line holds at most
// scenario_line_max characters; it is split at white space into at most 16 words.
inline constexpr size_t scenario_line_max = 511;
struct ScenarioLine {
    bool is_fault;
    uint32_t at_ms;
    SimFault fault;
    bool clear;
};
bool parse_scenario_line(const char* line, ScenarioLine* out, SyntaxError* error);

// The fault as the words that post it ("write-fail 0x0040 --count 3", with --force when it
// needs it): what list, dump and top show.
void format_fault(const SimFault& fault, char* out, size_t size);
