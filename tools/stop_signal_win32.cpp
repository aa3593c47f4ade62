// Ctrl-C, Ctrl-Break and closing the console on Windows clear the running flag. The system runs
// the handler on a thread of its own; the subcommands' loops notice the flag within their next
// pause and close the ports on the way out.
#include <windows.h>

#include "tools/stop_signal.h"

constinit std::atomic<bool> g_running{true};

namespace {

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            g_running.store(false);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The system ends the process as soon as this returns, so the loops get a moment
            // to close the ports first.
            g_running.store(false);
            Sleep(500);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void stop_signal_install() {
    // Fails only without a console, where no Ctrl-C can arrive anyway.
    SetConsoleCtrlHandler(on_console_event, TRUE);
}
