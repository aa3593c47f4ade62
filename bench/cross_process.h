// The system half of the cross-process bench (bus_cross_bench.cpp): starting copies of the
// program as child processes and waiting for them, and the raw baseline, a child that echoes
// 12-byte messages over the plainest channel between two processes the system has (natively a
// Unix packet socket pair, on Windows two anonymous pipes). cross_process_posix.cpp or
// cross_process_win32.cpp, chosen by the build.
#pragma once

#include <cstdint>

struct CrossChild {
    intptr_t handle;  // the pid natively, the process handle on Windows; 0: none
};

// Starts `program` with argv[1..] (argv ends with nullptr, argv[0] is the program); false when
// the system refused.
bool cross_spawn(const char* program, const char* const* argv, CrossChild* out);
// Waits at most timeout_ms for the child: its exit status, or -1 after it was killed for
// running on.
int cross_wait(CrossChild* child, uint32_t timeout_ms);

inline constexpr int raw_message_size = 12;  // as a host frame

struct RawLink {
    intptr_t to_child;
    intptr_t from_child;
    CrossChild child;
};
// Starts the echoing child (natively a fork of this process, on Windows `program --raw-echo`).
bool raw_echo_start(const char* program, RawLink* link);
// Sends one message and waits for its echo; false when the channel broke.
bool raw_round_trip(RawLink* link, uint8_t* message);
// Closes the channel, so the child ends, and waits for it.
void raw_echo_stop(RawLink* link);
// The child's side on Windows (`--raw-echo READ WRITE`, the inherited handles); natively unused.
int raw_echo_child(const char* read_handle, const char* write_handle);
// Sets an environment variable for this process and the children it starts.
bool cross_setenv(const char* name, const char* value);
uint32_t cross_pid();
