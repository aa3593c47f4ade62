// The `canhub bench` subcommand: measures the driver through its five exports and prints a
// table of figures, each against a baseline measured in the same run.
#pragma once

#include "tools/host_api.h"

// argv[0] is "bench". Returns the process exit status.
int bench_command(const HostApi& api, int argc, char** argv);
