// The one thing the host tool knows of the benchmark: running it, and the words of `canhub
// bench --help` that only the benchmark can say. It sits here, below tools/ and bench/, so that
// neither of them includes the other: bench/bench_command.cpp defines it, tools/cmd_bench.cpp
// reads the subcommand's options and calls it, and the build links the two.
#pragma once

#include <cstdio>

// What the bench measures, and how it runs: the parts of its --help before and after the
// options.
void bench_print_about(std::FILE* out);
void bench_print_notes(std::FILE* out);

// Runs every measurement: the table, or one JSON object with `json`; a run of a few seconds
// with rougher figures with `quick`. Loads the driver by name, and returns the process exit
// status.
int bench_run(bool json, bool quick);
