// The subcommands of the canhub host tool, in the order `canhub --help` lists them: what
// canhub_main.cpp dispatches to and what the test of the option tables walks.
#pragma once

#include "tools/text/options.h"

struct Subcommand {
    const char* name;
    int (*run)(int argc, char** argv);  // argv[0] is the subcommand's own name
    const char* summary;
    const CommandOptions* options;  // the table it parses by (tools/text/options.h)
};

extern const Subcommand subcommands[];
extern const int subcommand_count;

// The subcommand of that name, or nullptr.
const Subcommand* find_subcommand(const char* name);
