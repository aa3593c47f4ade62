// The cross-process bench's system half natively: posix_spawn and waitpid for the children, a
// socketpair(AF_UNIX, SOCK_SEQPACKET) and fork for the raw echo.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "bench/cross_process.h"

extern char** environ;

bool cross_spawn(const char* program, const char* const* argv, CrossChild* out) {
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return false;
    out->handle = pid;
    return true;
}

int cross_wait(CrossChild* child, uint32_t timeout_ms) {
    const pid_t pid = static_cast<pid_t>(child->handle);
    for (uint32_t waited = 0;; waited += 5) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0) return -1;
        if (waited >= timeout_ms) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        const timespec pause{0, 5000000};
        nanosleep(&pause, nullptr);
    }
}

bool raw_echo_start(const char*, RawLink* link) {
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) {
        close(pair[0]);
        close(pair[1]);
        return false;
    }
    if (pid == 0) {
        close(pair[0]);
        uint8_t message[raw_message_size];
        for (;;) {
            const ssize_t got = recv(pair[1], message, sizeof message, 0);
            if (got <= 0 || send(pair[1], message, static_cast<size_t>(got), 0) != got) _exit(0);
        }
    }
    close(pair[1]);
    link->to_child = pair[0];
    link->from_child = pair[0];
    link->child.handle = pid;
    return true;
}

bool raw_round_trip(RawLink* link, uint8_t* message) {
    const int fd = static_cast<int>(link->to_child);
    return send(fd, message, raw_message_size, 0) == raw_message_size &&
           recv(fd, message, raw_message_size, 0) == raw_message_size;
}

void raw_echo_stop(RawLink* link) {
    close(static_cast<int>(link->to_child));
    cross_wait(&link->child, 5000);
}

int raw_echo_child(const char*, const char*) {
    return 2;
}

bool cross_setenv(const char* name, const char* value) {
    return setenv(name, value, 1) == 0;
}

uint32_t cross_pid() {
    return static_cast<uint32_t>(getpid());
}
