// The host tool's running flag: cleared by Ctrl-C or a termination request, read by the
// subcommands' loops. The build links one implementation: SetConsoleCtrlHandler on Windows,
// sigaction for SIGINT and SIGTERM natively.
#pragma once

#include <atomic>

// True until the user asks the program to stop. An atomic rather than a volatile flag: the
// handler runs on whichever thread the signal lands on (natively any thread of the process, on
// Windows a thread of the system's own), while the subcommands' loops read it on theirs. A
// lock-free atomic is also safe to store from a signal handler.
extern std::atomic<bool> g_running;
static_assert(std::atomic<bool>::is_always_lock_free);

// Installs the handler. Harmless where there is no console (a program started by a script or
// with its output redirected): the flag then simply stays 1.
void stop_signal_install();

// What a blocking wait includes to wake the moment a stop is asked for, so a read from a silent
// pipe cannot hold the program past Ctrl-C. Each build defines only its own: natively the read
// end of a pipe the handler writes a byte to (it turns readable and stays so), on Windows a
// manual-reset event the handler sets. -1 and nullptr before stop_signal_install, or when the
// system refused to make them; a wait then sees the flag only when it wakes for other reasons.
int stop_signal_descriptor();
void* stop_signal_event();
