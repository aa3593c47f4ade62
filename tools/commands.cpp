// The list of the host tool's subcommands; see tools/commands.h.
#include "tools/commands.h"

#include <cstring>

#include "tools/tool_common.h"

// constinit makes the compiler refuse any row that is not a constant expression, so the table is
// filled before dynamic initialisers run. Rows hold only the addresses of the option tables, whose
// contents live elsewhere. The extern declaration in the header gives this const array external
// linkage.
constinit const Subcommand subcommands[] = {
    {"dump", dump_command, "print the frames arriving on ports, like candump", &dump_options},
    {"send", send_command, "send frames written like cansend's (123#11223344)", &send_options},
    {"gen", gen_command, "generate traffic at a given rate, like cangen", &gen_options},
    {"replay", replay_command, "send the frames of a candump log (-L) with their timing", &replay_options},
    {"top", top_command, "a live view of identifiers, bus load and loss, like cansniffer", &top_options},
    {"stats", stats_command, "the figures of a candump log (-L), with a picture (--svg)", &stats_options},
    {"fault", fault_command, "break the virtual bus on purpose, in every process on it", &fault_options},
    {"serve", serve_command, "serve ports on the network in the socketcand protocol", &serve_options},
    {"bus", bus_command, "serve, list or stop the virtual adapter's bus servers", &bus_options},
    {"bench", bench_command, "measure the driver through its entry points", &bench_options},
};
// Derived from the array, so a new row is counted by itself.
constinit const int subcommand_count = sizeof subcommands / sizeof subcommands[0];

// The match is exact and case-sensitive: "to" does not find top. The result points into the static
// table and is not to be freed.
const Subcommand* find_subcommand(const char* name) {
    for (const Subcommand& s : subcommands) {
        if (std::strcmp(s.name, name) == 0) return &s;
    }
    return nullptr;
}
