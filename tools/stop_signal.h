// The host tool's running flag: cleared by Ctrl-C or a termination request, read by the
// subcommands' loops. The build links one implementation: SetConsoleCtrlHandler on Windows,
// sigaction for SIGINT and SIGTERM natively.
#pragma once

#include <atomic>

// 1 until the user asks the program to stop. Atomic, not a volatile sig_atomic_t: the handler
// runs on whichever thread the signal lands on (natively any thread that does not block it, on
// Windows a thread of the system's), while the main thread reads the flag; a volatile flag is
// a data race between them. A lock-free atomic may be written from a signal handler.
extern std::atomic<int> g_running;
static_assert(std::atomic<int>::is_always_lock_free, "the running flag is written from a signal handler");

// Installs the handler. Harmless where there is no console (a program started by a script or
// with its output redirected): the flag then simply stays 1.
void stop_signal_install();
