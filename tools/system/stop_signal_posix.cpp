// Ctrl-C and termination requests natively: SIGINT and SIGTERM clear the running flag and write
// a byte to a pipe of our own. The handler is installed without SA_RESTART, so a sleeping main
// thread wakes and looks at the flag; the pipe wakes a read that waits in poll() for its input,
// also when the signal lands on another thread or just before the wait began. SIGPIPE is
// ignored, so a write to a reader that has gone fails and is reported instead of ending the tool.
#include "tools/system/stop_signal.h"

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

constinit std::atomic<bool> g_running{true};

namespace {

// Written once by stop_signal_install before any handler can run, then only read.
constinit int wake_read = -1;
constinit int wake_write = -1;

void on_stop_signal(int) {
    const int saved = errno;  // the interrupted code may be about to read errno
    g_running.store(false);
    if (wake_write >= 0) {
        const char byte = 1;
        // Non-blocking: a full pipe already holds a wake, and the handler must never block.
        [[maybe_unused]] const ssize_t written = write(wake_write, &byte, 1);
    }
    errno = saved;
}

}  // namespace

void stop_signal_install() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_read = ends[0];
        wake_write = ends[1];
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader that goes away (dump | head) must not kill the tool before it closes its ports
    // and says what it could not write: a write then fails with EPIPE, which the tool reports.
    signal(SIGPIPE, SIG_IGN);
}

int stop_signal_descriptor() {
    return wake_read;
}
