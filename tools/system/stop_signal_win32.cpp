// Ctrl-C, Ctrl-Break and closing the console on Windows clear the running flag and set an
// event. The system runs the handler on a thread of its own; the subcommands' loops notice the
// flag within their next pause, a wait for input wakes on the event, and the ports are closed
// on the way out.
#include <windows.h>

#include "tools/system/stop_signal.h"

constinit std::atomic<bool> g_running{true};

namespace {

// Made once by stop_signal_install before the handler is registered, then only read.
constinit HANDLE stop_event = nullptr;

void request_stop() {
    g_running.store(false);
    if (stop_event != nullptr) SetEvent(stop_event);
}

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: request_stop(); return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The system ends the process as soon as this returns, so the loops get a moment
            // to close the ports first.
            request_stop();
            Sleep(500);
            return TRUE;
        default: return FALSE;
    }
}

}  // namespace

void stop_signal_install() {
    // Manual reset: once set it stays set, so every later wait sees the stop at once.
    stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Fails only without a console, where no Ctrl-C can arrive anyway.
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void* stop_signal_event() {
    return stop_event;
}
