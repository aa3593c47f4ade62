// The sockets of the virtual adapter's client of a remote socketcand bus, the one part of it
// that differs between systems: one TCP connection to an IPv4 address, made and read with
// bounded waits. The build links one implementation: BSD sockets natively (remote_net_posix.cpp),
// Winsock on Windows (remote_net_win32.cpp). Also the client's one thread, as the systems start
// threads differently.
#pragma once

#include <cstddef>
#include <cstdint>

#if !defined(_WIN32)
#pragma GCC visibility push(hidden)
#endif

namespace sim {

using RemoteSocket = intptr_t;  // a file descriptor natively, a SOCKET on Windows
inline constexpr RemoteSocket remote_no_socket = -1;

// Connects to ADDRESS:PORT (the address in host byte order), waiting at most timeout_ms; the
// socket is not inherited by child processes and has Nagle's delay off, so every frame leaves
// at once. remote_no_socket with the system's reason in `why` when it cannot.
RemoteSocket remote_net_connect(uint32_t address, uint16_t port, uint32_t timeout_ms, char* why,
                                size_t why_size);
// Waits at most timeout_ms for bytes: the number read (> 0), 0 when the peer closed, -1 when
// the wait ran out, -2 on an error (the reason then in `why`).
long remote_net_recv(RemoteSocket socket, char* buffer, size_t size, uint32_t timeout_ms, char* why,
                     size_t why_size);
// Writes all of data, waiting at most timeout_ms for room; false when the time ran out or the
// connection failed (the reason in `why`).
bool remote_net_send(RemoteSocket socket, const char* data, size_t size, uint32_t timeout_ms, char* why,
                     size_t why_size);
// Ends both directions, so that a wait of another thread on the socket returns at once.
void remote_net_shutdown(RemoteSocket socket);
void remote_net_close(RemoteSocket socket);

// A monotonic clock in milliseconds.
int64_t remote_net_now_ms();

// Starts and joins the client's one thread.
bool remote_net_thread_start(void (*body)());
void remote_net_thread_join();
// True where the system has ended every other thread by the time the library's exit code runs
// (Windows): the exit path must then neither join the thread nor take a lock it may have held.
bool remote_net_exit_after_threads();

}  // namespace sim

#if !defined(_WIN32)
#pragma GCC visibility pop
#endif
