// The one thing the host tool knows of the benchmark: the entry of the `canhub bench`
// subcommand. It sits here, below tools/ and bench/, so that neither of them includes the other:
// bench/bench_command.cpp defines it, tools/canhub_main.cpp lists it among its subcommands, and
// the build links the two.
#pragma once

// argv[0] is "bench". Loads the driver by name once the arguments are checked, and returns
// the process exit status.
int bench_command(int argc, char** argv);
