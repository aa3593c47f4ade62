// `canhub serve`'s sockets natively: BSD sockets, poll(), and a self-pipe for the wake, which
// the stop request's own pipe (tools/system/stop_signal.h) and SIGUSR1 join in the same poll.
#include "tools/serve_net.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "tools/system/stop_signal.h"

namespace {

// Made by net_start before any other thread runs, closed by net_finish after they end.
constinit int wake_read = -1;
constinit int wake_write = -1;
constinit std::atomic<bool> wake_pending{false};
constinit std::atomic<bool> figures_wanted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_figures_signal(int) {
    const int saved = errno;
    figures_wanted.store(true);
    if (wake_write >= 0) {
        const char byte = 2;
        // Non-blocking: a full pipe already holds a wake.
        [[maybe_unused]] const ssize_t written = write(wake_write, &byte, 1);
    }
    errno = saved;
}

void drain(int fd) {
    char bytes[64];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
}

}  // namespace

bool net_start(char* error, size_t size) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::snprintf(error, size, "cannot make a pipe: %s", std::strerror(errno));
        return false;
    }
    wake_read = ends[0];
    wake_write = ends[1];
    struct sigaction action {};
    action.sa_handler = on_figures_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
    // A client that goes away mid-write must give an error to report, not end the server.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

void net_finish() {
    signal(SIGUSR1, SIG_DFL);
    if (wake_read >= 0) close(wake_read);
    if (wake_write >= 0) close(wake_write);
    wake_read = wake_write = -1;
}

bool net_listen(const char* host, uint16_t port, int backlog, NetSocket* out, uint16_t* bound_port,
                char* error, size_t size) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1) {
        std::snprintf(error, size, "'%s' is not an IPv4 address", host);
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        std::snprintf(error, size, "cannot make a socket: %s", std::strerror(errno));
        return false;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0) {
        std::snprintf(error, size, "cannot listen on %s:%u: %s", host, port, std::strerror(errno));
        close(fd);
        return false;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *bound_port = ntohs(address.sin_port);
    *out = fd;
    return true;
}

NetSocket net_accept(NetSocket listener, char* peer, size_t peer_size, bool* refused) {
    *refused = false;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int fd = accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&address), &length,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        *refused = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        return no_socket;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A fixed, modest send buffer: a reader's backlog then waits in the server's own queue,
    // where what it has no room for is counted, rather than megabytes of it growing unseen in
    // the system's buffer (and in the frames' latency).
    const int send_buffer = net_send_buffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    std::snprintf(peer, peer_size, "%s:%u", text, ntohs(address.sin_port));
    return fd;
}

long net_recv(NetSocket socket, char* buffer, size_t size) {
    const ssize_t n = recv(static_cast<int>(socket), buffer, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
    // A peer that closes with our data unread resets the connection: it has closed all the same.
    if (errno == ECONNRESET) return 0;
    return -2;
}

long net_send(NetSocket socket, const char* data, size_t size) {
    const ssize_t n = send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -2;
}

void net_close(NetSocket socket) {
    if (socket != no_socket) close(static_cast<int>(socket));
}

const char* net_last_error() {
    return std::strerror(errno);
}

int net_poll(NetPoll* entries, int count, int timeout_ms) {
    // Only the polling thread calls this, so one vector of its own is enough.
    static std::vector<pollfd> fds;
    fds.resize(static_cast<size_t>(count) + 2);
    for (int i = 0; i < count; ++i) {
        fds[i].fd = static_cast<int>(entries[i].socket);
        fds[i].events =
            static_cast<short>((entries[i].want_read ? POLLIN : 0) | (entries[i].want_write ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    fds[count] = pollfd{wake_read, POLLIN, 0};
    fds[count + 1] = pollfd{stop_signal_descriptor(), POLLIN, 0};
    const int n = poll(fds.data(), static_cast<nfds_t>(count + 2), timeout_ms);
    if (n < 0) return errno == EINTR ? 0 : -1;
    if (fds[count].revents != 0) {
        // Drained first, then marked free: a wake given while the mark was still set sent no
        // byte, and its entry is taken by the caller after this returns. Marked free first, a
        // wake given in between would have its byte drained here while the mark stayed set, and
        // every later net_wake would see the mark and send nothing: the poll would sleep on.
        drain(wake_read);
        wake_pending.store(false);
    }
    int ready = 0;
    for (int i = 0; i < count; ++i) {
        const short r = fds[i].revents;
        entries[i].readable = (r & (POLLIN | POLLHUP)) != 0;
        entries[i].writable = (r & POLLOUT) != 0;
        entries[i].failed = (r & (POLLERR | POLLNVAL)) != 0;
        if (r != 0) ++ready;
    }
    return ready;
}

void net_wake() {
    if (wake_pending.exchange(true)) return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(wake_write, &byte, 1);
}

bool net_figures_requested() {
    return figures_wanted.exchange(false);
}
