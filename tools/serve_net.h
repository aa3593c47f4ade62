// The sockets of `canhub serve`, the one part of it that differs between systems: a listening
// TCP socket, non-blocking connections, one poll over all of them, and a wake that any thread
// (and a stop request, and natively SIGUSR1) can give the polling thread. The build links one
// implementation: BSD sockets and poll() natively, Winsock and WSAPoll on Windows.
#pragma once

#include <cstddef>
#include <cstdint>

using NetSocket = intptr_t;  // a file descriptor natively, a SOCKET on Windows
inline constexpr NetSocket no_socket = -1;
// The system's send buffer of each connection: 64 KiB, about 1,400 frames of text, some tens of
// milliseconds of a full bus; the server's own queue (--queue) holds the rest.
inline constexpr int net_send_buffer = 65536;

// Starts the system's sockets and the wake; false after writing why into `error`.
bool net_start(char* error, size_t size);
// Ends what net_start made. Call after every socket is closed and no thread calls net_wake.
void net_finish();

// Listens on HOST:PORT (HOST a numeric IPv4 address; PORT 0 for any free port). The socket is
// non-blocking and is not inherited by child processes. *bound_port says the port it got.
bool net_listen(const char* host, uint16_t port, int backlog, NetSocket* out, uint16_t* bound_port,
                char* error, size_t size);
// A connection waiting on the listener, non-blocking and with Nagle's delay off (each message
// is written at once, and a latency test sees the bus, not the timer); no_socket when none is
// waiting. *refused is set when the system has no room for another (too many open files), so
// the caller can say so and hold off.
NetSocket net_accept(NetSocket listener, char* peer, size_t peer_size, bool* refused);
// Bytes read (> 0), 0 when the peer has closed, -1 when nothing is there yet, -2 on an error.
long net_recv(NetSocket socket, char* buffer, size_t size);
// Bytes written (>= 0; 0 when the socket has no room now), -2 on an error (the peer gone).
long net_send(NetSocket socket, const char* data, size_t size);
void net_close(NetSocket socket);
// The system's word for the last socket error, for a message.
const char* net_last_error();

struct NetPoll {
    NetSocket socket;
    bool want_read;
    bool want_write;
    bool readable;  // set by net_poll: data, a connection or the peer's close is there
    bool writable;
    bool failed;  // an error or hang-up on the socket
};
// Waits until an entry is ready, the wake is given, or timeout_ms pass (-1: no limit). Returns
// the number of entries ready, 0 on a wake or time-out, -1 when the wait itself failed.
int net_poll(NetPoll* entries, int count, int timeout_ms);
// Wakes net_poll from any thread. Cheap when a wake is already pending.
void net_wake();
// True once after each request for the per-connection figures (SIGUSR1 natively; never on
// Windows, which has no such signal).
bool net_figures_requested();
