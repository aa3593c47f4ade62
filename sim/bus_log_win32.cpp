// On Windows, the log of a server that a client started: a file in %TEMP% named for the bus,
// appended to, never cut (a server started at the same moment, which finds the bus taken and
// ends at once, must not empty the log of the one that serves).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/bus_link.h"

namespace sim {

std::FILE* link_open_log(const char* bus, char* why, size_t why_size) {
    char path[256];
    link_log_path(bus, path, sizeof path);
    std::FILE* log = path[0] != '\0' ? std::fopen(path, "a") : nullptr;
    if (log == nullptr) std::snprintf(why, why_size, "cannot open %s (%s)", path, std::strerror(errno));
    return log;
}

}  // namespace sim
