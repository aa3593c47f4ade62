// The remote bus's sockets on BSD sockets and poll(), and its thread on pthreads.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "sim/remote_net.h"

namespace sim {

// Runs one non-blocking TCP connection and one joinable thread. Connecting yields the descriptor
// that the other socket calls take, and the caller owns it until it is closed. Connect, receive
// and send do their waiting in wait_for, which measures against this monotonic clock, so a change
// of the wall clock does not stretch a time limit. The socket functions keep nothing between
// calls; the state held here is g_thread, which has room for one thread at a time.
int64_t remote_net_now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The part below a millisecond is cut off: 5 s and 1999999 ns give 5001.
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

namespace {

struct Thread {
    pthread_t thread;
    void (*body)();
};
// The body is kept beside the handle because the thread's entry function gets a null argument and
// reads it from here.
constinit Thread g_thread = {};

void say_errno(char* why, size_t size, const char* what, int error) {
    std::snprintf(why, size, "%s: %s", what, std::strerror(error));
}

// poll() on one socket for at most timeout_ms, across interruptions by signals.
int wait_for(int fd, short events, uint32_t timeout_ms, short* revents) {
    // The deadline is fixed once, so signals cannot prolong the wait: of 2000 ms, a signal after
    // 1500 leaves 500 for the next poll.
    const int64_t deadline = remote_net_now_ms() + timeout_ms;
    for (;;) {
        pollfd entry{fd, events, 0};
        const int64_t left = deadline - remote_net_now_ms();
        // A negative timeout would make poll wait without end, so a passed deadline becomes 0,
        // which still checks the socket once.
        const int ready = poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR) continue;
        *revents = entry.revents;
        return ready;
    }
}

}  // namespace

RemoteSocket remote_net_connect(uint32_t address, uint16_t port, uint32_t timeout_ms, char* why,
                                size_t why_size) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        say_errno(why, why_size, "no socket", errno);
        return remote_no_socket;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(address);
    if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        if (errno != EINPROGRESS) {
            // The reason is written before close, which may change errno.
            say_errno(why, why_size, "connect", errno);
            close(fd);
            return remote_no_socket;
        }
        short revents = 0;
        const int ready = wait_for(fd, POLLOUT, timeout_ms, &revents);
        int error = 0;
        socklen_t length = sizeof error;
        if (ready == 0) {
            std::snprintf(why, why_size, "connect: no answer within %u ms",
                          static_cast<unsigned>(timeout_ms));
            close(fd);
            return remote_no_socket;
        }
        // Readiness only says that the attempt has ended; SO_ERROR says whether it ended in a
        // connection.
        if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            say_errno(why, why_size, "connect", ready < 0 ? errno : error);
            close(fd);
            return remote_no_socket;
        }
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

long remote_net_recv(RemoteSocket socket, char* buffer, size_t size, uint32_t timeout_ms, char* why,
                     size_t why_size) {
    const int fd = static_cast<int>(socket);
    short revents = 0;
    const int ready = wait_for(fd, POLLIN, timeout_ms, &revents);
    if (ready == 0) return -1;
    if (ready < 0) {
        say_errno(why, why_size, "poll", errno);
        return -2;
    }
    for (;;) {
        const ssize_t got = recv(fd, buffer, size, 0);
        if (got >= 0) return static_cast<long>(got);
        if (errno == EINTR) continue;
        // Readiness can be gone by the time of the read; this counts as no data yet, so -1 can
        // come before timeout_ms has passed.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
        say_errno(why, why_size, "recv", errno);
        return -2;
    }
}

bool remote_net_send(RemoteSocket socket, const char* data, size_t size, uint32_t timeout_ms, char* why,
                     size_t why_size) {
    const int fd = static_cast<int>(socket);
    // One deadline covers the whole message, however many partial sends it takes.
    const int64_t deadline = remote_net_now_ms() + timeout_ms;
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process.
        const ssize_t put = send(fd, data, size, MSG_NOSIGNAL);
        if (put > 0) {
            data += put;
            size -= static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            say_errno(why, why_size, "send", errno);
            return false;
        }
        const int64_t left = deadline - remote_net_now_ms();
        short revents = 0;
        if (left <= 0 || wait_for(fd, POLLOUT, static_cast<uint32_t>(left), &revents) <= 0) {
            std::snprintf(why, why_size, "the server took no byte for %u ms",
                          static_cast<unsigned>(timeout_ms));
            // Part of the data may already have gone out, so a message can be cut off in the
            // stream after a false.
            return false;
        }
    }
    return true;
}

void remote_net_shutdown(RemoteSocket socket) {
    // The descriptor stays open here, so its number cannot be reused while another thread still
    // waits on it.
    shutdown(static_cast<int>(socket), SHUT_RDWR);
}

void remote_net_close(RemoteSocket socket) {
    close(static_cast<int>(socket));
}

bool remote_net_thread_start(void (*body)()) {
    // Stored before the thread is created, since it may run at once.
    g_thread.body = body;
    auto trampoline = [](void*) -> void* {
        g_thread.body();
        return nullptr;
    };
    return pthread_create(&g_thread.thread, nullptr, trampoline, nullptr) == 0;
}

void remote_net_thread_join() {
    // Needs a start that returned true, and one join per start.
    pthread_join(g_thread.thread, nullptr);
}

bool remote_net_exit_after_threads() {
    return false;
}

}  // namespace sim
