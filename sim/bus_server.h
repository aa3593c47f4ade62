// The bus server (bus_server.cpp): serves one named virtual bus until it is stopped or, started
// by a client, until a few seconds after its last client left with nothing in force.
#pragma once

#include <cstdint>
#include <cstdio>

#if !defined(_WIN32)
#pragma GCC visibility push(hidden)
#endif

namespace sim {

// Serves the bus `bus`, saying what it does on log (nullptr: nothing). stay: never ends by
// itself. keep_running (nullptr: none) is asked a few times a second; 0 ends the server.
// Returns 0 once ended, 1 for a name that is not a bus name, 2 when another server holds the
// bus, 3 when it could not listen (said on log).
int32_t bus_serve(const char* bus, bool stay, std::FILE* log, int32_t (*keep_running)());

}  // namespace sim

#if !defined(_WIN32)
#pragma GCC visibility pop
#endif
