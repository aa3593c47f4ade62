// The host tool's running flag: cleared by Ctrl-C or a termination request, read by the
// subcommands' loops. The build links one implementation: SetConsoleCtrlHandler on Windows,
// sigaction for SIGINT and SIGTERM natively.
#pragma once

#include <csignal>

// 1 until the user asks the program to stop.
extern volatile std::sig_atomic_t g_running;

// Installs the handler. Harmless where there is no console (a program started by a script or
// with its output redirected): the flag then simply stays 1.
void stop_signal_install();
