// The text of `canhub fault`: a fault written as words (busoff, write-fail 0x40 --count 3, slow
// write 5 --for 200, ...), as on its command line and in the lines of a scenario file, and a
// fault written back as those words. Pure functions on caller storage, with the one-line
// refusals of the tool's other grammars; the bounds are the virtual adapter's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/sim_control.h"
#include "tools/frame_syntax.h"

// A fault of the words words[0..count): KIND ARGS and the options --for MS, --count N and
// --as-message in any order after the kind. `clear` is read as kind sim_fault_none with *clear
// set. False with a one-line reason for anything the virtual adapter would refuse.
bool parse_fault_words(int count, const char* const* words, SimFault* fault, bool* clear, SyntaxError* error);

// One line of a scenario file: "AT_MS FAULT ARGS"; blank lines and lines starting with '#' are
// no fault (*is_fault false). A line holds at most scenario_line_max characters; the line is split at white space into at most 16 words.
inline constexpr size_t scenario_line_max = 511;
struct ScenarioLine {
    bool is_fault;
    uint32_t at_ms;
    SimFault fault;
    bool clear;
};
bool parse_scenario_line(const char* line, ScenarioLine* out, SyntaxError* error);

// The fault as the words that post it ("write-fail 0x0040 --count 3"): what list, dump and top
// show.
void format_fault(const SimFault& fault, char* out, size_t size);
