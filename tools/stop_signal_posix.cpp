// Ctrl-C and termination requests natively: SIGINT and SIGTERM clear the running flag. The
// handler is installed without SA_RESTART, so a sleeping main thread wakes and looks at the flag.
#include "tools/stop_signal.h"

#include <signal.h>

constinit std::atomic<bool> g_running{true};

namespace {

void on_stop_signal(int) {
    g_running.store(false);
}

}  // namespace

void stop_signal_install() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}
