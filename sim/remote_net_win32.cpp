// The remote bus's sockets on Winsock and WSAPoll, and its thread on the Win32 thread API. Every
// connection holds a Winsock start of its own, given back when it is closed.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>

#include "sim/remote_net.h"

namespace sim {

// Runs one non-blocking Winsock connection and one thread, with waits bounded through WSAPoll. A
// successful connect hands the caller a socket together with one Winsock start, and
// remote_net_close gives both back. Receive and send first treat a would-block result as a reason
// to wait or report no data, and other errors as a failed connection. The tick count here supplies
// the deadline for sending, and g_thread holds the one thread between start and join.
int64_t remote_net_now_ms() {
    return static_cast<int64_t>(GetTickCount64());
}

namespace {

struct Thread {
    HANDLE thread;
    void (*body)();
};
constinit Thread g_thread = {};

// The number is printed as it is, because strerror does not describe Winsock's codes.
void say_error(char* why, size_t size, const char* what, int error) {
    std::snprintf(why, size, "%s: Winsock error %d", what, error);
}

int wait_for(SOCKET s, short events, uint32_t timeout_ms, short* revents) {
    WSAPOLLFD entry{};
    entry.fd = s;
    entry.events = events;
    // A negative timeout means no limit, so timeout_ms has to stay within the range of INT.
    const int ready = WSAPoll(&entry, 1, static_cast<INT>(timeout_ms));
    *revents = entry.revents;
    return ready;
}

}  // namespace

RemoteSocket remote_net_connect(uint32_t address, uint16_t port, uint32_t timeout_ms, char* why,
                                size_t why_size) {
    WSADATA data;
    if (const int error = WSAStartup(MAKEWORD(2, 2), &data); error != 0) {
        say_error(why, why_size, "WSAStartup", error);
        return remote_no_socket;
    }
    // A child process that inherited the handle would keep the connection open after this process
    // closed it.
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        say_error(why, why_size, "no socket", WSAGetLastError());
        WSACleanup();
        return remote_no_socket;
    }
    u_long on = 1;
    // Set before connect, which then returns at once with WSAEWOULDBLOCK and leaves the waiting to
    // wait_for.
    ioctlsocket(s, FIONBIO, &on);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(address);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    if (!ok && WSAGetLastError() == WSAEWOULDBLOCK) {
        short revents = 0;
        const int ready = wait_for(s, POLLOUT, timeout_ms, &revents);
        int error = 0;
        int length = sizeof error;
        if (ready == 0) {
            std::snprintf(why, why_size, "connect: no answer within %u ms",
                          static_cast<unsigned>(timeout_ms));
        } else if (ready < 0 ||
                   getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 ||
                   error != 0 || (revents & (POLLERR | POLLHUP)) != 0) {
            say_error(why, why_size, "connect", ready < 0 ? WSAGetLastError() : error);
        } else {
            ok = true;
        }
    } else if (!ok) {
        say_error(why, why_size, "connect", WSAGetLastError());
    }
    // The failures after the socket was made meet here, with the reason already written, because
    // the calls below may change the last error.
    if (!ok) {
        closesocket(s);
        WSACleanup();
        return remote_no_socket;
    }
    BOOL nodelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay), sizeof nodelay);
    return static_cast<RemoteSocket>(s);
}

long remote_net_recv(RemoteSocket socket, char* buffer, size_t size, uint32_t timeout_ms, char* why,
                     size_t why_size) {
    const SOCKET s = static_cast<SOCKET>(socket);
    short revents = 0;
    const int ready = wait_for(s, POLLIN, timeout_ms, &revents);
    if (ready == 0) return -1;
    if (ready < 0) {
        say_error(why, why_size, "WSAPoll", WSAGetLastError());
        return -2;
    }
    // Winsock takes the length as an int, so a larger buffer is filled by at most 65536 bytes a
    // call.
    const int got = recv(s, buffer, static_cast<int>(size > 65536 ? 65536 : size), 0);
    if (got >= 0) return got;
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return -1;
    say_error(why, why_size, "recv", error);
    return -2;
}

bool remote_net_send(RemoteSocket socket, const char* data, size_t size, uint32_t timeout_ms, char* why,
                     size_t why_size) {
    const SOCKET s = static_cast<SOCKET>(socket);
    const int64_t deadline = remote_net_now_ms() + timeout_ms;
    while (size > 0) {
        // A send may take less than offered, and the loop goes on with the rest: 150000 bytes need
        // at least three sends, of 65536, 65536 and 18928.
        const int put = send(s, data, static_cast<int>(size > 65536 ? 65536 : size), 0);
        if (put > 0) {
            data += put;
            size -= static_cast<size_t>(put);
            continue;
        }
        // Read directly after send, before another call can replace it; it has meaning only when
        // put is negative.
        const int error = WSAGetLastError();
        if (put < 0 && error != WSAEWOULDBLOCK) {
            say_error(why, why_size, "send", error);
            return false;
        }
        const int64_t left = deadline - remote_net_now_ms();
        short revents = 0;
        // The test for left comes before the cast, which would turn a negative remainder into a
        // huge wait.
        if (left <= 0 || wait_for(s, POLLOUT, static_cast<uint32_t>(left), &revents) <= 0) {
            std::snprintf(why, why_size, "the server took no byte for %u ms",
                          static_cast<unsigned>(timeout_ms));
            return false;
        }
    }
    return true;
}

void remote_net_shutdown(RemoteSocket socket) {
    // The handle and the Winsock start remain held, so remote_net_close is still due afterwards.
    shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

void remote_net_close(RemoteSocket socket) {
    closesocket(static_cast<SOCKET>(socket));
    // Balances the WSAStartup of the connect that made this socket, so each connected socket is to
    // be closed exactly once.
    WSACleanup();
}

bool remote_net_thread_start(void (*body)()) {
    g_thread.body = body;
    // The lambda captures nothing, as it must to convert to the plain function pointer
    // CreateThread takes; the body therefore travels through g_thread.
    auto trampoline = [](void*) -> DWORD {
        g_thread.body();
        return 0;
    };
    g_thread.thread = CreateThread(nullptr, 0, trampoline, nullptr, 0, nullptr);
    // After a false there is no handle, and so nothing to join.
    return g_thread.thread != nullptr;
}

void remote_net_thread_join() {
    // The wait has no limit, so the body must have been told to end, and it must not call this
    // itself.
    WaitForSingleObject(g_thread.thread, INFINITE);
    // The thread object lives until its handle is closed, even after the thread has ended.
    CloseHandle(g_thread.thread);
    g_thread.thread = nullptr;
}

bool remote_net_exit_after_threads() {
    return true;
}

}  // namespace sim
