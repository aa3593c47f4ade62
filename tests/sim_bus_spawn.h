// Process helpers for the shared-bus tests, one implementation per system
// (sim_bus_spawn_posix.cpp, sim_bus_spawn_win32.cpp): starting the peer program that sits
// beside the test program, waiting for it with a bound, the environment, and what the system
// can tell about this process's threads and the bus's named objects.
#pragma once

#include <cstdint>

struct PeerProcess {
    int64_t id;  // the process id natively, the process handle on Windows; 0 for none
};

// Starts sim_bus_peer from the test program's folder with these arguments (without the program
// name). False when it could not be started.
bool peer_start(const char* const* args, int count, PeerProcess* out);
// Waits at most timeout_ms for the peer to end and returns its exit code; -1 when it did not end
// in time, in which case it is killed.
int peer_wait(PeerProcess* peer, uint32_t timeout_ms);
// Sets (value non-null) or removes an environment variable of this process, which processes it
// starts inherit.
void set_environment(const char* name, const char* value);
uint32_t this_process_id();
// Threads of this process, or -1 where the system cannot say cheaply.
int thread_count();
// Whether the named objects of the bus still exist (the shared memory object natively, the file
// mapping on Windows).
bool bus_objects_exist(const char* bus);
