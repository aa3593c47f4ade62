// `canhub serve`'s sockets on Windows: Winsock and WSAPoll. WSAPoll waits on sockets only, so
// the wake is a connected pair of loopback sockets (a byte written to one end makes the other
// readable), and a small thread turns the stop request's event (tools/system/stop_signal.h) into a
// wake. There is no SIGUSR1: the figures come with --stats.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "tools/serve_net.h"
#include "tools/system/stop_signal.h"

namespace {

// Made by net_start before any other thread runs, closed by net_finish after they end.
constinit SOCKET wake_in = INVALID_SOCKET;   // polled
constinit SOCKET wake_out = INVALID_SOCKET;  // written by net_wake
constinit std::atomic<bool> wake_pending{false};
constinit HANDLE quit_event = nullptr;  // ends the stop watcher
constinit HANDLE stop_watcher = nullptr;
constinit char error_text[64] = "";

DWORD WINAPI watch_stop(void*) {
    HANDLE events[2] = {quit_event, static_cast<HANDLE>(stop_signal_event())};
    const DWORD count = events[1] != nullptr ? 2 : 1;
    if (WaitForMultipleObjects(count, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) net_wake();
    return 0;
}

// A connected pair of loopback TCP sockets, made through a listener that lives only as long.
bool make_wake_pair() {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    bool ok = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(listener, 1) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (ok) {
        wake_out = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ok = wake_out != INVALID_SOCKET &&
             connect(wake_out, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    if (ok) {
        wake_in = accept(listener, nullptr, nullptr);
        ok = wake_in != INVALID_SOCKET;
    }
    closesocket(listener);
    if (ok) {
        u_long on = 1;
        ioctlsocket(wake_in, FIONBIO, &on);
        ioctlsocket(wake_out, FIONBIO, &on);
        BOOL nodelay = TRUE;
        setsockopt(wake_out, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay),
                   sizeof nodelay);
    }
    return ok;
}

void set_error_text(int code) {
    std::snprintf(error_text, sizeof error_text, "Winsock error %d", code);
}

}  // namespace

bool net_start(char* error, size_t size) {
    WSADATA data;
    const int started = WSAStartup(MAKEWORD(2, 2), &data);
    if (started != 0) {
        std::snprintf(error, size, "cannot start Winsock (error %d)", started);
        return false;
    }
    if (!make_wake_pair()) {
        std::snprintf(error, size, "cannot make the wake sockets (Winsock error %d)", WSAGetLastError());
        net_finish();
        return false;
    }
    quit_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (quit_event != nullptr) stop_watcher = CreateThread(nullptr, 0, watch_stop, nullptr, 0, nullptr);
    return true;
}

void net_finish() {
    if (stop_watcher != nullptr) {
        SetEvent(quit_event);
        WaitForSingleObject(stop_watcher, INFINITE);
        CloseHandle(stop_watcher);
        stop_watcher = nullptr;
    }
    if (quit_event != nullptr) CloseHandle(quit_event);
    quit_event = nullptr;
    if (wake_in != INVALID_SOCKET) closesocket(wake_in);
    if (wake_out != INVALID_SOCKET) closesocket(wake_out);
    wake_in = wake_out = INVALID_SOCKET;
    WSACleanup();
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
    // Not inheritable, so a program the server might start never holds the port.
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        std::snprintf(error, size, "cannot make a socket (Winsock error %d)", WSAGetLastError());
        return false;
    }
    // Exclusive, so that no other program can bind the same port beside us and take our clients.
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, backlog) != 0) {
        // The one failure a user meets often (another server on the port) in words, as natively.
        const int code = WSAGetLastError();
        std::snprintf(error, size, "cannot listen on %s:%u: %s(Winsock error %d)", host, port,
                      code == WSAEADDRINUSE ? "address already in use " : "", code);
        closesocket(s);
        return false;
    }
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    int length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    *bound_port = ntohs(address.sin_port);
    *out = static_cast<NetSocket>(s);
    return true;
}

NetSocket net_accept(NetSocket listener, char* peer, size_t peer_size, bool* refused) {
    *refused = false;
    sockaddr_in address{};
    int length = sizeof address;
    const SOCKET s = accept(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&address), &length);
    if (s == INVALID_SOCKET) {
        const int code = WSAGetLastError();
        *refused = code == WSAEMFILE || code == WSAENOBUFS;
        return no_socket;
    }
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    BOOL nodelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay), sizeof nodelay);
    // A fixed, modest send buffer, as natively (see serve_net_posix.cpp).
    const int send_buffer = net_send_buffer;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&send_buffer), sizeof send_buffer);
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    std::snprintf(peer, peer_size, "%s:%u", text, ntohs(address.sin_port));
    return static_cast<NetSocket>(s);
}

long net_recv(NetSocket socket, char* buffer, size_t size) {
    const int n = recv(static_cast<SOCKET>(socket), buffer, static_cast<int>(size > 65536 ? 65536 : size), 0);
    if (n >= 0) return n;
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK || code == WSAEINTR) return -1;
    // A peer that closes with our data unread resets the connection: it has closed all the same.
    if (code == WSAECONNRESET) return 0;
    set_error_text(code);
    return -2;
}

long net_send(NetSocket socket, const char* data, size_t size) {
    const int n = send(static_cast<SOCKET>(socket), data, static_cast<int>(size > 65536 ? 65536 : size), 0);
    if (n >= 0) return n;
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK || code == WSAEINTR) return 0;
    set_error_text(code);
    return -2;
}

void net_close(NetSocket socket) {
    if (socket != no_socket) closesocket(static_cast<SOCKET>(socket));
}

const char* net_last_error() {
    return error_text;
}

int net_poll(NetPoll* entries, int count, int timeout_ms) {
    // Only the polling thread calls this, so one vector of its own is enough.
    static std::vector<WSAPOLLFD> fds;
    fds.resize(static_cast<size_t>(count) + 1);
    for (int i = 0; i < count; ++i) {
        fds[i].fd = static_cast<SOCKET>(entries[i].socket);
        fds[i].events = static_cast<short>((entries[i].want_read ? POLLRDNORM : 0) |
                                           (entries[i].want_write ? POLLWRNORM : 0));
        fds[i].revents = 0;
    }
    fds[count].fd = wake_in;
    fds[count].events = POLLRDNORM;
    fds[count].revents = 0;
    const int n = WSAPoll(fds.data(), static_cast<ULONG>(count + 1), timeout_ms);
    if (n == SOCKET_ERROR) return -1;
    if (fds[count].revents != 0) {
        // Drained first, then marked free, as natively (see serve_net_posix.cpp): the other way
        // round a wake given in between loses its byte here and keeps the mark set, and no later
        // net_wake wakes the poll again.
        char bytes[64];
        while (recv(wake_in, bytes, sizeof bytes, 0) > 0) {
        }
        wake_pending.store(false);
    }
    int ready = 0;
    for (int i = 0; i < count; ++i) {
        const short r = fds[i].revents;
        entries[i].readable = (r & (POLLRDNORM | POLLHUP)) != 0;
        entries[i].writable = (r & POLLWRNORM) != 0;
        entries[i].failed = (r & (POLLERR | POLLNVAL)) != 0;
        if (r != 0) ++ready;
    }
    return ready;
}

void net_wake() {
    if (wake_pending.exchange(true)) return;
    const char byte = 1;
    send(wake_out, &byte, 1, 0);
}

bool net_figures_requested() {
    return false;
}
