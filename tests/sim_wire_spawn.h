// Process helpers for the shared-bus tests, one implementation per system
// (sim_wire_spawn_linux.cpp, sim_wire_spawn_win32.cpp): starting the peer program that sits
// beside the test program, waiting for it with a bound, the environment, signals to the bus's
// server, and what the system can tell about this process's threads.
#pragma once

#include <cstdint>

struct PeerProcess {
    int64_t id;  // the process id natively, the process handle on Windows; 0 for none
};

// Starts sim_wire_peer from the test program's folder with these arguments (without the program
// name). False when it could not be started.
bool peer_start(const char* const* args, int count, PeerProcess* out);
// Waits at most timeout_ms for the peer to end and returns its exit code; -1 when it did not end
// in time, in which case it is killed.
int peer_wait(PeerProcess* peer, uint32_t timeout_ms);
// Kills a peer at once, with no cleanup of its own.
void peer_kill(PeerProcess* peer);
// Sets (value non-null) or removes an environment variable of this process, which processes it
// starts inherit.
void set_environment(const char* name, const char* value);
uint32_t this_process_id();
// Threads of this process, or -1 where the system cannot say cheaply.
int thread_count();
// Signals a process by id: kill (at once, no cleanup), stop, go on. Stop and go on exist
// natively only: false elsewhere.
enum class Signal { kill, stop, go_on };
bool signal_process(uint32_t pid, Signal signal);
// Natively as root: starts sim_wire_peer as another user (uid and gid 65534, no groups) through
// setpriv. False where that cannot be done (not root, no setpriv, Windows).
bool peer_start_as_other_user(const char* const* args, int count, PeerProcess* out);
// Raises this process's limit of open files as far as it may go (natively).
void raise_open_files();
// Before a process exits without closing the adapter: holds every other thread of this process
// still (Windows), as the exit would end them. Under Wine 8 a thread ended by the exit in the
// middle of a wineserver request (a pipe read) can die holding a lock of Wine's own that the
// exiting thread then waits on for good; a thread held still first is out of every request.
// What the adapter sees at exit is the same: its threads do nothing more. Nothing natively.
void hold_other_threads();
