// Placeholder until the benchmark lands.
#include "bench/bench_command.h"

#include <cstdio>

int bench_command(const HostApi&, int, char**) {
    std::fprintf(stderr, "canhub bench: not built yet\n");
    return 1;
}
