// The bus's transport on Windows: a message-mode named pipe "\\.\pipe\canhub-bus-<SID>-<bus>",
// so every message arrives whole. Its instances carry a security descriptor that grants the
// current user alone, and remote clients are rejected; the first instance is made with
// FILE_FLAG_FIRST_PIPE_INSTANCE, so nobody else's pipe of that name is ever served on. One server
// per bus: it holds the named mutex "Local\canhub-bus-<SID>-<bus>-server" for its lifetime. A
// client checks that the pipe's server process runs as its own user (its token's SID, or, where
// the system cannot tell the server's process, the pipe's owner) before it sends anything.
// Every read and write is overlapped and waited for with a bound and a cancel event.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <aclapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "sim/bus_link.h"

namespace sim {
namespace {

constexpr DWORD pipe_buffer = 65536;
constexpr DWORD sid_room = SECURITY_MAX_SID_SIZE;
constexpr DWORD token_user_room = sizeof(TOKEN_USER) + sid_room;
constexpr DWORD acl_room = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + sid_room;
constexpr int sid_text_room = 192;
constexpr char pipe_prefix[] = "\\\\.\\pipe\\";
// How long a cancelled read or write (or wait for a client) may take to end.
constexpr DWORD cancel_bound_ms = 2000;

struct User {
    PlatLock lock;  // guards the one-time set-up below
    // Set once the set-up is done, after which nothing below changes: read without the lock, so
    // a process's exit, where a thread may have died holding it, still connects.
    std::atomic<bool> ready;
    alignas(8) unsigned char user[token_user_room];
    alignas(8) unsigned char acl[acl_room];
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes;
    char sid_text[sid_text_room];
};

constinit User g_user = {};
// The one listener of a process (its server) waits for clients on this.
constinit OVERLAPPED g_connect = {};

PSID user_sid() {
    return reinterpret_cast<TOKEN_USER*>(g_user.user)->User.Sid;
}

void format_sid(PSID sid, char* out, size_t size) {
    const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
    unsigned long long value = 0;
    for (BYTE byte : authority->Value) value = (value << 8) | byte;
    int used = std::snprintf(out, size, "S-1-%llu", value);
    const int count = *GetSidSubAuthorityCount(sid);
    for (int i = 0; i < count && used > 0 && static_cast<size_t>(used) < size; ++i) {
        used += std::snprintf(out + used, size - static_cast<size_t>(used), "-%lu",
                              static_cast<unsigned long>(*GetSidSubAuthority(sid, static_cast<DWORD>(i))));
    }
}

// This process's user and a descriptor granting that user alone everything, made once.
bool prepare_user() {
    if (g_user.ready.load()) return true;
    plat_lock(g_user.lock);
    bool ok = g_user.ready.load();
    if (!ok) {
        HANDLE token = nullptr;
        DWORD needed = 0;
        ok = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
             GetTokenInformation(token, TokenUser, g_user.user, sizeof g_user.user, &needed) &&
             IsValidSid(user_sid());
        if (token != nullptr) CloseHandle(token);
        auto* acl = reinterpret_cast<ACL*>(g_user.acl);
        ok = ok && InitializeAcl(acl, sizeof g_user.acl, ACL_REVISION) &&
             AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, user_sid()) &&
             InitializeSecurityDescriptor(&g_user.descriptor, SECURITY_DESCRIPTOR_REVISION) &&
             SetSecurityDescriptorOwner(&g_user.descriptor, user_sid(), FALSE) &&
             SetSecurityDescriptorDacl(&g_user.descriptor, TRUE, acl, FALSE);
        if (ok) {
            g_user.attributes.nLength = sizeof g_user.attributes;
            g_user.attributes.lpSecurityDescriptor = &g_user.descriptor;
            g_user.attributes.bInheritHandle = FALSE;
            format_sid(user_sid(), g_user.sid_text, sizeof g_user.sid_text);
            g_user.ready.store(true);
        }
    }
    plat_unlock(g_user.lock);
    return ok;
}

void pipe_name(const char* bus, char* out, size_t size) {
    std::snprintf(out, size, "%scanhub-bus-%s-%s", pipe_prefix, g_user.sid_text, bus);
}

HANDLE make_instance(const char* name, bool first) {
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    return CreateNamedPipeA(
        name, open_mode, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, pipe_buffer, pipe_buffer, 0, &g_user.attributes);
}

// Starts waiting for a client on the listener's pending instance; true when one is already
// connected.
bool start_connect(BusListener* listener) {
    OVERLAPPED* overlapped = static_cast<OVERLAPPED*>(listener->connect_event);
    ResetEvent(overlapped->hEvent);
    if (ConnectNamedPipe(reinterpret_cast<HANDLE>(listener->handle), overlapped)) return false;
    return GetLastError() == ERROR_PIPE_CONNECTED;
}

bool open_events(BusConn* conn) {
    conn->read_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    conn->write_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    conn->cancel_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return conn->read_event != nullptr && conn->write_event != nullptr && conn->cancel_event != nullptr;
}

void close_events(BusConn* conn) {
    if (conn->read_event != nullptr) CloseHandle(conn->read_event);
    if (conn->write_event != nullptr) CloseHandle(conn->write_event);
    if (conn->cancel_event != nullptr) CloseHandle(conn->cancel_event);
}

// Whether the server at the other end of a client's pipe runs as this user.
bool server_is_user(HANDLE pipe) {
    ULONG pid = 0;
    if (GetNamedPipeServerProcessId(pipe, &pid) && pid != 0) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        HANDLE token = nullptr;
        alignas(8) unsigned char user[token_user_room];
        DWORD needed = 0;
        const bool known = process != nullptr && OpenProcessToken(process, TOKEN_QUERY, &token) &&
                           GetTokenInformation(token, TokenUser, user, sizeof user, &needed);
        if (token != nullptr) CloseHandle(token);
        if (process != nullptr) CloseHandle(process);
        if (known) return EqualSid(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, user_sid()) != 0;
    }
    // The system could not say: the pipe's owner must be this user.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const bool read = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                      nullptr, nullptr, &descriptor) == ERROR_SUCCESS;
    const bool same = read && owner != nullptr && EqualSid(owner, user_sid());
    if (descriptor != nullptr) LocalFree(descriptor);
    return same;
}

static_assert(2 * sizeof(OVERLAPPED) <= bus_conn_records);
static_assert(alignof(OVERLAPPED) <= 8);

OVERLAPPED* read_record(BusConn* conn) {
    return reinterpret_cast<OVERLAPPED*>(conn->io);
}

OVERLAPPED* write_record(BusConn* conn) {
    return reinterpret_cast<OVERLAPPED*>(conn->io + sizeof(OVERLAPPED));
}

// Waits at most timeout_ms for a pending read or write of the connection, or its cancel; one not
// done by then is cancelled and waited for again, within cancel_bound_ms, since its record and
// bytes must not be reused while the system may still write them. One that does not end even
// then sets *wedged (the connection is only closed after). What the first wait returned.
DWORD await_io(BusConn* conn, HANDLE pipe, OVERLAPPED* overlapped, uint32_t timeout_ms, bool* wedged) {
    const HANDLE waits[2] = {overlapped->hEvent, conn->cancel_event};
    const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, timeout_ms);
    if (waited == WAIT_OBJECT_0) return waited;
    CancelIoEx(pipe, overlapped);
    if (WaitForSingleObject(overlapped->hEvent, cancel_bound_ms) != WAIT_OBJECT_0) *wedged = true;
    return waited;
}

DWORD WINAPI thread_entry(LPVOID raw) {
    LinkThread* thread = static_cast<LinkThread*>(raw);
    thread->body(thread->argument);
    return 0;
}

// A file that names a listening server, in the user's temporary folder: the system's list of
// pipes cannot be read everywhere (Wine lists none), so list finds the servers by these and
// asks each one.
// A file of the bus in the user's temporary folder (empty when there is none).
void temp_path(const char* bus, const char* suffix, char* out, size_t size) {
    char dir[MAX_PATH];
    const DWORD length = GetTempPathA(sizeof dir, dir);
    if (length == 0 || length >= sizeof dir) {
        out[0] = '\0';
        return;
    }
    std::snprintf(out, size, "%scanhub-bus-%s%s", dir, bus, suffix);
}

void marker_path(const char* bus, char* out, size_t size) {
    temp_path(bus, ".server", out, size);
}

void server_mutex_name(const char* bus, char* out, size_t size) {
    std::snprintf(out, size, "Local\\canhub-bus-%s-%s-server", g_user.sid_text, bus);
}

// Takes the bus's server mutex without waiting: the mutex, held, when no server holds the bus;
// nullptr when one does (or the mutex cannot be made).
HANDLE take_server_mutex(const char* bus) {
    char name[320];
    server_mutex_name(bus, name, sizeof name);
    HANDLE mutex = CreateMutexA(&g_user.attributes, FALSE, name);
    if (mutex == nullptr) return nullptr;
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return mutex;
    CloseHandle(mutex);
    return nullptr;
}

void release_server_mutex(HANDLE mutex) {
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

// The bus named by a file of the temporary folder ("canhub-bus-NAME<suffix>"): false when the
// name is not one.
bool bus_of_file(const char* file, const char* suffix, char (&bus)[bus_name_max + 1]) {
    constexpr char prefix[] = "canhub-bus-";
    const size_t length = std::strlen(file);
    const size_t fixed = sizeof prefix - 1 + std::strlen(suffix);
    if (length <= fixed || length - fixed > static_cast<size_t>(bus_name_max)) return false;
    if (std::strncmp(file, prefix, sizeof prefix - 1) != 0 ||
        std::strcmp(file + length - std::strlen(suffix), suffix) != 0)
        return false;
    std::memcpy(bus, file + sizeof prefix - 1, length - fixed);
    bus[length - fixed] = '\0';
    return bus_name_valid(bus);
}

// What servers that were killed left in the temporary folder (their markers and logs): the
// files of every bus whose server mutex nobody holds. Called by a server once it holds its own
// mutex, so leftovers never pile up; a file another process holds open stays for the next.
void sweep_stale(const char* own_bus) {
    for (const char* suffix : {".server", ".log"}) {
        char pattern[MAX_PATH + 40];
        temp_path("*", suffix, pattern, sizeof pattern);
        if (pattern[0] == '\0') return;
        WIN32_FIND_DATAA found{};
        HANDLE search = FindFirstFileA(pattern, &found);
        if (search == INVALID_HANDLE_VALUE) continue;
        do {
            char bus[bus_name_max + 1];
            if (!bus_of_file(found.cFileName, suffix, bus) || std::strcmp(bus, own_bus) == 0) continue;
            HANDLE mutex = take_server_mutex(bus);
            if (mutex == nullptr) continue;
            for (const char* each : {".server", ".log"}) {
                char path[MAX_PATH + 80];
                temp_path(bus, each, path, sizeof path);
                if (path[0] != '\0') DeleteFileA(path);
            }
            release_server_mutex(mutex);
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
}

}  // namespace

void link_endpoint_text(const char* bus, char* out, size_t size) {
    if (!prepare_user()) {
        std::snprintf(out, size, "(none: this process's user cannot be read)");
        return;
    }
    pipe_name(bus, out, size);
}

void link_log_path(const char* bus, char* out, size_t size) {
    temp_path(bus, ".log", out, size);
}

LinkResult link_listen(const char* bus, BusListener* out, char* why, size_t why_size) {
    *out = BusListener{};
    if (!prepare_user()) {
        std::snprintf(why, why_size, "this process's user cannot be read");
        return LinkResult::failed;
    }
    char mutex_name[320];
    server_mutex_name(bus, mutex_name, sizeof mutex_name);
    HANDLE mutex = CreateMutexA(&g_user.attributes, FALSE, mutex_name);
    if (mutex == nullptr) {
        std::snprintf(why, why_size, "cannot make the mutex %s (error %lu)", mutex_name, GetLastError());
        return LinkResult::failed;
    }
    const DWORD waited = WaitForSingleObject(mutex, listen_lock_wait_ms);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return LinkResult::taken;
    }
    pipe_name(bus, out->path, sizeof out->path);
    HANDLE pipe = make_instance(out->path, true);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::snprintf(why, why_size, "cannot make the pipe %s (error %lu): another user's may hold the name",
                      out->path, GetLastError());
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        return LinkResult::refused;
    }
    OVERLAPPED* overlapped = &g_connect;
    *overlapped = OVERLAPPED{};
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (stop == nullptr || (overlapped->hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr)) == nullptr) {
        std::snprintf(why, why_size, "no events for the pipe");
        CloseHandle(pipe);
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        return LinkResult::failed;
    }
    out->handle = reinterpret_cast<intptr_t>(pipe);
    out->lock = reinterpret_cast<intptr_t>(mutex);
    out->stop_event = stop;
    out->connect_event = overlapped;
    out->open = true;
    if (start_connect(out)) SetEvent(overlapped->hEvent);
    char marker[MAX_PATH + 80];
    marker_path(bus, marker, sizeof marker);
    HANDLE file = CreateFileA(marker, GENERIC_WRITE, 0, &g_user.attributes, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    std::snprintf(out->marker, sizeof out->marker, "%s", marker);
    // Holding the mutex, this is the bus's one server: the files of other buses whose servers
    // were killed go.
    sweep_stale(bus);
    return LinkResult::ok;
}

LinkResult link_accept(BusListener* listener, BusConn* out, uint32_t timeout_ms) {
    *out = BusConn{};
    auto* overlapped = static_cast<OVERLAPPED*>(listener->connect_event);
    const HANDLE waits[2] = {overlapped->hEvent, listener->stop_event};
    const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, timeout_ms);
    if (waited != WAIT_OBJECT_0)
        return waited == WAIT_OBJECT_0 + 1 || waited == WAIT_TIMEOUT ? LinkResult::none : LinkResult::failed;
    DWORD ignored = 0;
    HANDLE pipe = reinterpret_cast<HANDLE>(listener->handle);
    if (!GetOverlappedResult(pipe, overlapped, &ignored, FALSE) && GetLastError() != ERROR_PIPE_CONNECTED) {
        // A client that went again before it was taken: wait on the same instance.
        DisconnectNamedPipe(pipe);
        if (start_connect(listener)) SetEvent(overlapped->hEvent);
        return LinkResult::none;
    }
    // The connected instance is the client's; a fresh one waits for the next.
    HANDLE next = make_instance(listener->path, false);
    if (next == INVALID_HANDLE_VALUE) return LinkResult::failed;
    listener->handle = reinterpret_cast<intptr_t>(next);
    if (start_connect(listener)) SetEvent(overlapped->hEvent);
    out->handle = reinterpret_cast<intptr_t>(pipe);
    if (!open_events(out)) {
        close_events(out);
        CloseHandle(pipe);
        *out = BusConn{};
        return LinkResult::none;
    }
    out->open = true;
    return LinkResult::ok;
}

void link_listener_stop(BusListener* listener) {
    if (listener->open) SetEvent(listener->stop_event);
}

void link_listener_close(BusListener* listener) {
    if (!listener->open) return;
    auto* overlapped = static_cast<OVERLAPPED*>(listener->connect_event);
    HANDLE pipe = reinterpret_cast<HANDLE>(listener->handle);
    // The wait for a client ends before its record goes (the record is the process's for good,
    // so one that outlives the bound harms nothing once the pipe is closed).
    if (CancelIoEx(pipe, overlapped)) WaitForSingleObject(overlapped->hEvent, cancel_bound_ms);
    CloseHandle(pipe);
    CloseHandle(overlapped->hEvent);
    CloseHandle(listener->stop_event);
    if (listener->marker[0] != '\0') DeleteFileA(listener->marker);
    HANDLE mutex = reinterpret_cast<HANDLE>(listener->lock);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    *listener = BusListener{};
}

LinkResult link_connect(const char* bus, BusConn* out, char* why, size_t why_size) {
    *out = BusConn{};
    if (!prepare_user()) {
        std::snprintf(why, why_size, "this process's user cannot be read");
        return LinkResult::refused;
    }
    char name[320];
    pipe_name(bus, name, sizeof name);
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 2; ++attempt) {
        pipe = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) break;
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return LinkResult::none;
        if (error == ERROR_ACCESS_DENIED) {
            std::snprintf(why, why_size, "the pipe %s is not open to you: another user holds the name", name);
            return LinkResult::refused;
        }
        if (error != ERROR_PIPE_BUSY || !WaitNamedPipeA(name, 1000)) {
            std::snprintf(why, why_size, "cannot open the pipe %s (error %lu)", name, error);
            return LinkResult::none;
        }
    }
    if (pipe == INVALID_HANDLE_VALUE) return LinkResult::none;
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) || !server_is_user(pipe)) {
        CloseHandle(pipe);
        std::snprintf(why, why_size, "the pipe %s is not served by you", name);
        return LinkResult::refused;
    }
    out->handle = reinterpret_cast<intptr_t>(pipe);
    if (!open_events(out)) {
        close_events(out);
        CloseHandle(pipe);
        *out = BusConn{};
        std::snprintf(why, why_size, "no events for the pipe");
        return LinkResult::failed;
    }
    out->open = true;
    return LinkResult::ok;
}

int link_receive(BusConn* conn, uint8_t* out, size_t room, uint32_t timeout_ms) {
    if (!conn->open || conn->read_wedged) return -1;
    HANDLE pipe = reinterpret_cast<HANDLE>(conn->handle);
    OVERLAPPED* overlapped = read_record(conn);
    uint8_t* bytes = conn->io + bus_conn_records;
    if (room > bus_packet_max) room = bus_packet_max;
    *overlapped = OVERLAPPED{};
    overlapped->hEvent = conn->read_event;
    ResetEvent(conn->read_event);
    DWORD got = 0;
    BOOL done = ReadFile(pipe, bytes, static_cast<DWORD>(room), nullptr, overlapped);
    DWORD error = done ? ERROR_SUCCESS : GetLastError();
    DWORD waited = WAIT_OBJECT_0;
    if (!done && error == ERROR_IO_PENDING) {
        waited = await_io(conn, pipe, overlapped, timeout_ms, &conn->read_wedged);
        if (conn->read_wedged) return -1;
    }
    if (done || error == ERROR_IO_PENDING) {
        done = GetOverlappedResult(pipe, overlapped, &got, FALSE);
        error = done ? ERROR_SUCCESS : GetLastError();
    }
    if (!done && error == ERROR_OPERATION_ABORTED) return waited == WAIT_TIMEOUT ? -2 : -1;
    if (done) {
        std::memcpy(out, bytes, got);
        return got > 0 ? static_cast<int>(got) : 0;
    }
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return 0;
    return -1;  // ERROR_MORE_DATA (a packet too long) included
}

int link_send(BusConn* conn, const uint8_t* data, size_t size, uint32_t timeout_ms) {
    if (!conn->open || conn->write_wedged || size > bus_packet_max) return -1;
    if (WaitForSingleObject(conn->cancel_event, 0) == WAIT_OBJECT_0) return -1;
    HANDLE pipe = reinterpret_cast<HANDLE>(conn->handle);
    OVERLAPPED* overlapped = write_record(conn);
    uint8_t* bytes = conn->io + bus_conn_records + bus_packet_max;
    std::memcpy(bytes, data, size);
    *overlapped = OVERLAPPED{};
    overlapped->hEvent = conn->write_event;
    ResetEvent(conn->write_event);
    DWORD sent = 0;
    BOOL done = WriteFile(pipe, bytes, static_cast<DWORD>(size), nullptr, overlapped);
    const DWORD error = done ? ERROR_SUCCESS : GetLastError();
    DWORD waited = WAIT_OBJECT_0;
    if (!done && error == ERROR_IO_PENDING) {
        waited = await_io(conn, pipe, overlapped, timeout_ms, &conn->write_wedged);
        if (conn->write_wedged) return -1;
    }
    if (done || error == ERROR_IO_PENDING) {
        done = GetOverlappedResult(pipe, overlapped, &sent, FALSE);
        if (!done && GetLastError() == ERROR_OPERATION_ABORTED) return waited == WAIT_TIMEOUT ? -2 : -1;
    }
    return done && sent == size ? 0 : -1;
}

void link_cancel(BusConn* conn) {
    if (conn->open) SetEvent(conn->cancel_event);
}

void link_close(BusConn* conn) {
    if (conn->open) {
        CloseHandle(reinterpret_cast<HANDLE>(conn->handle));
        close_events(conn);
    }
    *conn = BusConn{};
}

bool link_spawn_server(const char* bus, char* why, size_t why_size) {
    HMODULE module = nullptr;
    char program[MAX_PATH];
    if (!GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(&link_spawn_server), &module) ||
        GetModuleFileNameA(module, program, sizeof program) == 0) {
        std::snprintf(why, why_size, "the virtual adapter cannot tell its own folder");
        return false;
    }
    char* slash = std::strrchr(program, '\\');
    const size_t dir_length = slash != nullptr ? static_cast<size_t>(slash - program + 1) : 0;
    std::snprintf(program + dir_length, sizeof program - dir_length, "canhub-bus-server.exe");
    char command[MAX_PATH + 80];
    std::snprintf(command, sizeof command, "\"%s\" --spawned %s", program, bus);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(program, command, nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &info)) {
        std::snprintf(why, why_size, "cannot start %s (error %lu)", program, GetLastError());
        return false;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

void link_log_closed(const char* bus) {
    // The log goes with the server, once closed (an open file is not removed here), unless a
    // server of the bus runs again already: it is that one's now.
    if (!prepare_user()) return;
    HANDLE mutex = take_server_mutex(bus);
    if (mutex == nullptr) return;
    char path[MAX_PATH + 80];
    link_log_path(bus, path, sizeof path);
    if (path[0] != '\0') DeleteFileA(path);
    release_server_mutex(mutex);
}

int link_list(char (*names)[bus_name_max + 1], int capacity) {
    char pattern[MAX_PATH + 40];
    marker_path("*", pattern, sizeof pattern);
    if (pattern[0] == '\0') return 0;
    WIN32_FIND_DATAA found{};
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    int count = 0;
    do {
        if (bus_of_file(found.cFileName, ".server", names[count])) ++count;
    } while (count < capacity && FindNextFileA(search, &found));
    FindClose(search);
    return count;
}

uint32_t link_pid() {
    return GetCurrentProcessId();
}

int64_t link_now_ns() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    const int64_t ticks = counter.QuadPart;
    const int64_t per_s = frequency.QuadPart;
    return ticks / per_s * 1000000000 + ticks % per_s * 1000000000 / per_s;
}

uint64_t link_fresh_writer_id() {
    static std::atomic<uint64_t> counter{0};
    uint64_t id = (uint64_t{link_pid()} << 40) ^ static_cast<uint64_t>(link_now_ns()) ^
                  (++counter * 0x9E3779B97F4A7C15ull) ^ (static_cast<uint64_t>(GetTickCount64()) << 20);
    return id == bus_node_writer ? 1 : id;
}

void link_at_exit(void (*exit_function)()) {
    std::atexit(exit_function);
}

// The DLL's exit functions run when it is unloaded: at process exit, after the system has ended
// every other thread (the receiving thread holds a reference to the DLL while it runs).
bool link_exit_after_threads() {
    return true;
}

bool link_detach_spawned() {
    return true;
}

bool link_thread_start(LinkThread* thread, void (*body)(void*), void* argument) {
    thread->body = body;
    thread->argument = argument;
    HANDLE handle = CreateThread(nullptr, 0, thread_entry, thread, 0, nullptr);
    if (handle == nullptr) return false;
    thread->handle = reinterpret_cast<intptr_t>(handle);
    return true;
}

void link_thread_join(LinkThread* thread) {
    HANDLE handle = reinterpret_cast<HANDLE>(thread->handle);
    if (WaitForSingleObject(handle, INFINITE) == WAIT_OBJECT_0) CloseHandle(handle);
    thread->handle = 0;
}

}  // namespace sim
