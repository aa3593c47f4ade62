// Replay's input natively: the descriptor and the stop signal's wake pipe in one poll(), so a
// stop that arrives at any moment, before the wait or during it, on this thread or another,
// ends the wait. A path is opened non-blocking: opening a FIFO for reading otherwise waits for
// its writer, out of the stop's reach.
#include "tools/system/log_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/system/stop_signal.h"

namespace {

constinit int input_fd = -1;
constinit bool input_owned = false;

void say(char* why, size_t why_size, int error) {
    std::snprintf(why, why_size, "%s", std::strerror(error));
}

}  // namespace

bool input_open(const char* path, char* why, size_t why_size) {
    if (std::strcmp(path, "-") == 0) {
        // Standard input's flags are shared with whoever else holds it (a terminal, the
        // parent's pipe), so it stays blocking; poll() says when a read will not wait.
        input_fd = STDIN_FILENO;
        input_owned = false;
        return true;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        say(why, why_size, errno);
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        close(fd);
        say(why, why_size, EISDIR);
        return false;
    }
    input_fd = fd;
    input_owned = true;
    return true;
}

bool input_rereadable() {
    struct stat info {};
    return input_fd >= 0 && fstat(input_fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

bool input_rewind(char* why, size_t why_size) {
    if (lseek(input_fd, 0, SEEK_SET) == 0) return true;
    say(why, why_size, errno);
    return false;
}

// How long a wait for input lasts before it looks at the stop flag again.
constexpr int stop_check_ms = 1000;

InputResult input_read(char* buffer, size_t size, size_t* got, char* why, size_t why_size) {
    *got = 0;
    for (;;) {
        if (!g_running) return input_stopped;
        pollfd waits[2] = {{input_fd, POLLIN, 0}, {stop_signal_descriptor(), POLLIN, 0}};
        // The wake pipe ends the wait at once; the timeout only bounds how late a stop is seen
        // when its handler runs late (ThreadSanitizer defers a signal that arrives just before a
        // blocking call until the next intercepted call, which an endless poll never makes).
        const int ready = poll(waits, waits[1].fd >= 0 ? 2 : 1, stop_check_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;  // the flag says whether it was a stop
            say(why, why_size, errno);
            return input_failed;
        }
        if (waits[1].revents != 0 || !g_running) return input_stopped;
        if (waits[0].revents == 0) continue;
        // Readable, at its end (POLLHUP) or in error: read() says which.
        const ssize_t n = read(input_fd, buffer, size);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return input_data;
        }
        if (n == 0) return input_end;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        say(why, why_size, errno);
        return input_failed;
    }
}

void input_close() {
    if (input_owned && input_fd >= 0) close(input_fd);
    input_fd = -1;
    input_owned = false;
}
