// canhub-bus-server: the program a virtual adapter starts when it attaches to a bus that has no
// server yet. It lies beside the virtual adapter's library and serves the one bus it is named,
// until a few seconds after the bus's last client left. By hand, `canhub bus serve NAME` does
// the same in the foreground.
#include <cstdio>
#include <cstring>

#include "sim/sim_control.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--spawned") != 0) {
        std::fprintf(stderr,
                     "usage: canhub-bus-server --spawned NAME\n"
                     "The virtual adapter starts this program by itself; to serve a bus by hand, run\n"
                     "canhub bus serve NAME.\n");
        return 2;
    }
    const int32_t result = sim_bus_serve(argv[2], 1, nullptr);
    // Another server holding the bus is what a client wanted: the bus is served.
    return result == 0 || result == 2 ? 0 : 1;
}
