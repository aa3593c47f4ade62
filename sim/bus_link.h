// The bus's transport: where a bus's server listens, who may reach it, and the connections
// between the server and its clients, one implementation per system (bus_link_posix.cpp,
// bus_link_win32.cpp, chosen by the build). Natively a Unix-domain packet socket in
// $XDG_RUNTIME_DIR (or a 0700 directory of the user's own under /tmp), each side checking the
// other's user id (SO_PEERCRED); on Windows a message-mode named pipe whose security descriptor
// grants the current user alone, the client checking the server's process runs as that user.
// Every call is bounded: nothing here waits on another process without a limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "sim/bus_protocol.h"

#if !defined(_WIN32)
#pragma GCC visibility push(hidden)
#endif

namespace sim {

// Room for the records of a connection's read and write in progress (Windows), ahead of their
// bytes.
inline constexpr size_t bus_conn_records = 64;

// One end of a connection. Natively a socket; on Windows a pipe handle with the events of its
// reads and writes. A read and a write may run at once in two threads; link_cancel from a third
// ends both.
struct BusConn {
    intptr_t handle;  // -1 natively / 0 on Windows: none
    void* read_event;
    void* write_event;
    void* cancel_event;
    bool open;
    // Windows: a read (a write) that did not end within its bound after it was cancelled. The
    // system may still use its record and bytes (below) until the handle is closed: no more
    // reads (writes) are made, and only closing it is left. Each is its own thread's.
    bool read_wedged;
    bool write_wedged;
    // Windows: the records of the read and the write in progress and their bytes. They are here,
    // not on a caller's stack, because they must outlive a call that gave up on its I/O.
    alignas(8) unsigned char io[bus_conn_records + 2 * bus_packet_max];
};

struct BusListener {
    intptr_t handle;   // the listening socket; on Windows the pipe instance waiting for a client
    intptr_t lock;     // natively the lock file's descriptor; on Windows the server's mutex
    void* stop_event;  // Windows: ends a wait for a client
    void* connect_event;
    char path[200];    // natively the socket's path, removed when the listener closes
    char marker[300];  // Windows: the file that names the listening server for list
    bool open;
};

enum class LinkResult {
    ok,
    none,     // nobody listens on the bus (natively: no socket, or a stale one)
    taken,    // another server holds the bus already
    refused,  // the endpoint is not this user's own; *why says so and names the fix
    failed,   // the system refused; *why says what
};

// Where the bus's server listens, for messages: the socket's path or the pipe's name.
void link_endpoint_text(const char* bus, char* out, size_t size);
// Starts listening on the bus, as its one server: taken when another server holds it. A bus's
// lock held by another process is waited for up to listen_lock_wait_ms before it counts as
// another server's: a server sweeping what killed servers left holds each of their locks for a
// moment too, and a server starting in that moment is no second server.
inline constexpr uint32_t listen_lock_wait_ms = 2000;
LinkResult link_listen(const char* bus, BusListener* out, char* why, size_t why_size);
// Waits at most timeout_ms for a client; ok with *out open, none on a timeout or after
// link_listener_stop, failed when the listener broke. A client of another user is refused here
// (natively by its uid) and never handed out.
LinkResult link_accept(BusListener* listener, BusConn* out, uint32_t timeout_ms);
void link_listener_stop(BusListener* listener);
void link_listener_close(BusListener* listener);

// Connects to the bus's server, checking that it runs as this user: none when no server is
// there (a client then starts one), refused when the endpoint or its server is not this user's.
LinkResult link_connect(const char* bus, BusConn* out, char* why, size_t why_size);
// Reads one packet of at most room bytes (and at most bus_packet_max), waiting at most
// timeout_ms: its size; 0 when the peer closed; -1 when the connection broke, was cancelled, or
// the packet did not fit; -2 on a timeout.
int link_receive(BusConn* conn, uint8_t* out, size_t room, uint32_t timeout_ms);
// Sends one packet whole (at most bus_packet_max bytes), waiting at most timeout_ms for room: 0;
// -1 when the connection broke, was cancelled, or the packet is too long; -2 on a timeout, with
// nothing sent.
int link_send(BusConn* conn, const uint8_t* data, size_t size, uint32_t timeout_ms);
// Ends every wait on the connection, now and later; it stays to be closed.
void link_cancel(BusConn* conn);
void link_close(BusConn* conn);

// Starts the bus's server as a process of its own, detached from this one: the program
// canhub-bus-server beside the virtual adapter's library. False with *why when it could not.
bool link_spawn_server(const char* bus, char* why, size_t why_size);
// The buses with an endpoint of this user, whether or not a server still answers there; the
// number of names put into names (each bus_name_max + 1 bytes).
int link_list(char (*names)[bus_name_max + 1], int capacity);
// The server's log: the file where a spawned server says why it cut a client off.
void link_log_path(const char* bus, char* out, size_t size);
// After a spawned server closed its log: where the log cannot go while it is open (Windows), it
// goes now, unless a new server of the bus runs already. Natively it went with the listener.
void link_log_closed(const char* bus);
// Opens the server's log for appending (bus_log_posix.cpp, bus_log_win32.cpp): null with *why
// when it cannot be, or when what lies at its path is not a file to write into (natively a link,
// or anything but a regular file of this user's own).
std::FILE* link_open_log(const char* bus, char* why, size_t why_size);

uint32_t link_pid();
int64_t link_now_ns();  // monotonic
// A writer id no other process is likely to have: the pid and the clock, mixed.
uint64_t link_fresh_writer_id();

// Arranges for exit_function to run when the library is unloaded, at process exit or before
// (natively a destructor of the library runs wire_exit; there this does nothing).
void link_at_exit(void (*exit_function)());
// True where the system has ended every other thread by the time the exit function runs
// (Windows), so it must neither join the receiving thread nor take a lock it may have held.
bool link_exit_after_threads();
// For a server started by link_spawn_server: natively forks it off from the program the client
// started, which ends at once; false in the program's own process when that failed.
bool link_detach_spawned();

// A thread of the bus (the server's and the client's), joinable.
struct LinkThread {
    intptr_t handle;
    void (*body)(void*);
    void* argument;
};
bool link_thread_start(LinkThread* thread, void (*body)(void*), void* argument);
void link_thread_join(LinkThread* thread);

}  // namespace sim

#if !defined(_WIN32)
#pragma GCC visibility pop
#endif
