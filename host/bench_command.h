// The `canhub bench` subcommand: measures the driver through its five exports and prints a
// table of figures, each against a baseline measured in the same run.
#pragma once

#include "tools/host_api.h"

// argv[0] is "bench". Loads the driver by name once the arguments are checked, and returns
// the process exit status.
int bench_command(int argc, char** argv);
