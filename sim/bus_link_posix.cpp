// The bus's transport natively: a Unix-domain packet socket (SOCK_SEQPACKET, so every packet
// arrives whole or not at all) named "canhub-bus-<bus>.sock" in the user's runtime directory.
//
// Where it lives: in $XDG_RUNTIME_DIR, which the system makes for this user alone, when that is
// set; otherwise in /tmp/canhub-<uid>, made here with mode 0700. Either directory is used only
// when it is a directory (not a link) owned by this user with no access for anyone else, so no
// other user can reach, squat or fill what the bus needs; one that fails is refused with a line
// that names the fix. Besides, each side checks the other's user id (SO_PEERCRED) before it
// trusts a byte, so even a socket made by someone else is never used.
//
// One server per bus: it holds a lock (flock) on "canhub-bus-<bus>.lock" beside the socket for
// its lifetime, which the kernel drops when it dies; a second server finds the lock taken and
// leaves, and the holder may remove a stale socket before it binds its own.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/bus_link.h"

extern char** environ;

namespace sim {
namespace {

constexpr char sock_suffix[] = ".sock";
constexpr char prefix[] = "canhub-bus-";
constexpr int listen_backlog = 128;
// How often a server to be looks again at a bus's lock that another process holds.
constexpr uint32_t lock_poll_ms = 5;
// How long a spawn waits for the go-between process that detaches the server.
constexpr int spawn_wait_steps = 200;  // of 10 ms

// The directory of the user's buses in out: true, or false with the reason and its fix in why.
bool user_dir(char* out, size_t size, char* why, size_t why_size) {
    const uid_t uid = getuid();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const bool from_runtime = runtime != nullptr && runtime[0] == '/';
    if (from_runtime) {
        std::snprintf(out, size, "%s", runtime);
    } else {
        std::snprintf(out, size, "/tmp/canhub-%u", static_cast<unsigned>(uid));
        if (mkdir(out, 0700) != 0 && errno != EEXIST) {
            std::snprintf(why, why_size,
                          "cannot make the directory %s (%s); set XDG_RUNTIME_DIR to a directory of your own",
                          out, std::strerror(errno));
            return false;
        }
    }
    struct stat info {};
    if (lstat(out, &info) != 0) {
        std::snprintf(why, why_size, "cannot look at %s (%s)", out, std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != uid || (info.st_mode & 077) != 0) {
        std::snprintf(why, why_size, "%s is not a directory of yours alone (owner uid %u, mode %03o); %s",
                      out, static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_mode & 0777),
                      from_runtime ? "fix XDG_RUNTIME_DIR"
                                   : "remove it, or set XDG_RUNTIME_DIR to a directory of your own");
        return false;
    }
    return true;
}

bool bus_path(const char* bus, const char* suffix, char* out, size_t size, char* why, size_t why_size) {
    char dir[160];
    if (!user_dir(dir, sizeof dir, why, why_size)) return false;
    const int used = std::snprintf(out, size, "%s/%s%s%s", dir, prefix, bus, suffix);
    if (used < 0 || static_cast<size_t>(used) >= size ||
        static_cast<size_t>(used) >= sizeof(sockaddr_un{}.sun_path)) {
        std::snprintf(why, why_size,
                      "the path of the bus's socket in %s is too long; set XDG_RUNTIME_DIR to a shorter one",
                      dir);
        return false;
    }
    return true;
}

bool fill_address(const char* path, sockaddr_un* address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path, std::strlen(path) + 1);
    return true;
}

uid_t peer_uid(int fd, bool* known) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    *known =
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && length == sizeof credentials;
    return credentials.uid;
}

// Waits for the events on fd at most timeout_ms on the monotonic clock; false on a timeout.
bool wait_fd(int fd, short events, uint32_t timeout_ms, short* revents) {
    const int64_t end = link_now_ns() + int64_t{timeout_ms} * 1000000;
    for (;;) {
        pollfd entry{fd, events, 0};
        const int64_t left = (end - link_now_ns()) / 1000000;
        const int result = poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
        if (result > 0) {
            *revents = entry.revents;
            return true;
        }
        if (result < 0 && errno == EINTR) continue;
        if (result < 0) {
            *revents = POLLERR;
            return true;
        }
        if (left <= 0) return false;
    }
}

// The bus a file of the directory belongs to, "canhub-bus-NAME" + suffix: true with NAME in bus.
bool bus_of_file(const char* file_name, const char* suffix, char (&bus)[bus_name_max + 1]) {
    const size_t length = std::strlen(file_name);
    const size_t suffix_length = std::strlen(suffix);
    const size_t fixed = sizeof prefix - 1 + suffix_length;
    if (length <= fixed || std::strncmp(file_name, prefix, sizeof prefix - 1) != 0 ||
        std::strcmp(file_name + length - suffix_length, suffix) != 0 ||
        length - fixed > static_cast<size_t>(bus_name_max)) {
        return false;
    }
    std::memcpy(bus, file_name + sizeof prefix - 1, length - fixed);
    bus[length - fixed] = '\0';
    return bus_name_valid(bus);
}

// Takes the lock of a bus's lock file without waiting: the lock held on the very file the path
// names now, since a server that ends (or a sweep) removes the path, and a lock on a removed
// file would keep no second server out. create: make the file when there is none.
LinkResult take_lock(const char* lock_path, bool create, int* out, char* why, size_t why_size) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int lock = open(lock_path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
        if (lock < 0) {
            std::snprintf(why, why_size, "cannot open %s (%s)", lock_path, std::strerror(errno));
            return LinkResult::failed;
        }
        int error = flock(lock, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        // A server to be is no sweeper: it waits for a lock that may be a sweeper's moment.
        for (uint32_t waited = 0; create && error == EWOULDBLOCK && waited < listen_lock_wait_ms;
             waited += lock_poll_ms) {
            const timespec pause{0, lock_poll_ms * 1000000L};
            nanosleep(&pause, nullptr);
            error = flock(lock, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        }
        if (error != 0) {
            close(lock);
            if (error == EWOULDBLOCK) return LinkResult::taken;
            std::snprintf(why, why_size, "cannot lock %s (%s)", lock_path, std::strerror(error));
            return LinkResult::failed;
        }
        struct stat held {};
        struct stat named {};
        if (fstat(lock, &held) == 0 && stat(lock_path, &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            *out = lock;
            return LinkResult::ok;
        }
        close(lock);  // removed or replaced meanwhile: the file the path names now
        if (!create) return LinkResult::taken;
    }
    return LinkResult::taken;
}

// Removes the files a bus's server leaves (socket, log, then the lock file, whose lock the caller
// holds, last).
void remove_bus_files(const char* dir, const char* bus) {
    for (const char* suffix : {sock_suffix, ".log", ".lock"}) {
        char path[300];
        std::snprintf(path, sizeof path, "%s/%s%s%s", dir, prefix, bus, suffix);
        unlink(path);
    }
}

// What servers that were killed left in the directory: every bus whose lock file nobody holds.
// Called by a server once it holds its own lock, so leftovers never pile up.
void sweep_stale(const char* own_bus) {
    char dir[160];
    char why[300];
    if (!user_dir(dir, sizeof dir, why, sizeof why)) return;
    DIR* listing = opendir(dir);
    if (listing == nullptr) return;
    while (const dirent* entry = readdir(listing)) {
        char bus[bus_name_max + 1];
        if (!bus_of_file(entry->d_name, ".lock", bus) || std::strcmp(bus, own_bus) == 0) continue;
        char lock_path[300];
        std::snprintf(lock_path, sizeof lock_path, "%s/%s%s.lock", dir, prefix, bus);
        int lock = -1;
        if (take_lock(lock_path, false, &lock, why, sizeof why) != LinkResult::ok) continue;
        remove_bus_files(dir, bus);
        close(lock);
    }
    closedir(listing);
}

void* thread_entry(void* raw) {
    LinkThread* thread = static_cast<LinkThread*>(raw);
    thread->body(thread->argument);
    return nullptr;
}

}  // namespace

void link_endpoint_text(const char* bus, char* out, size_t size) {
    char why[300];
    if (!bus_path(bus, sock_suffix, out, size, why, sizeof why)) std::snprintf(out, size, "(none: %s)", why);
}

void link_log_closed(const char*) {}

void link_log_path(const char* bus, char* out, size_t size) {
    char why[300];
    if (!bus_path(bus, ".log", out, size, why, sizeof why)) out[0] = '\0';
}

LinkResult link_listen(const char* bus, BusListener* out, char* why, size_t why_size) {
    *out = BusListener{};
    out->handle = -1;
    out->lock = -1;
    char lock_path[200];
    if (!bus_path(bus, ".lock", lock_path, sizeof lock_path, why, why_size) ||
        !bus_path(bus, sock_suffix, out->path, sizeof out->path, why, why_size)) {
        return LinkResult::refused;
    }
    int lock = -1;
    const LinkResult locked = take_lock(lock_path, true, &lock, why, why_size);
    if (locked != LinkResult::ok) return locked;
    // Holding the lock, this is the bus's one server: a socket left by one that died goes, and
    // so do the files of other buses whose servers were killed.
    unlink(out->path);
    sweep_stale(bus);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    if (fd < 0 || !fill_address(out->path, &address) ||
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        chmod(out->path, 0600) != 0 || listen(fd, listen_backlog) != 0) {
        std::snprintf(why, why_size, "cannot listen on %s (%s)", out->path, std::strerror(errno));
        if (fd >= 0) close(fd);
        close(lock);
        return LinkResult::failed;
    }
    out->handle = fd;
    out->lock = lock;
    out->open = true;
    return LinkResult::ok;
}

LinkResult link_accept(BusListener* listener, BusConn* out, uint32_t timeout_ms) {
    *out = BusConn{};
    out->handle = -1;
    short revents = 0;
    if (!wait_fd(static_cast<int>(listener->handle), POLLIN, timeout_ms, &revents)) return LinkResult::none;
    const int fd =
        accept4(static_cast<int>(listener->handle), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        return errno == EAGAIN || errno == EINTR || errno == ECONNABORTED ? LinkResult::none
                                                                          : LinkResult::failed;
    }
    bool known = false;
    const uid_t uid = peer_uid(fd, &known);
    if (!known || uid != getuid()) {
        close(fd);
        return LinkResult::refused;
    }
    out->handle = fd;
    out->open = true;
    return LinkResult::ok;
}

void link_listener_stop(BusListener*) {}

void link_listener_close(BusListener* listener) {
    if (!listener->open) return;
    // Nothing is left behind: the socket, the log and the lock file go, the lock file last and
    // still locked, so that a server that takes the lock next finds no name of this one.
    char dir[160];
    char why[300];
    const char* file = std::strrchr(listener->path, '/');
    char bus[bus_name_max + 1];
    if (file != nullptr && bus_of_file(file + 1, sock_suffix, bus) &&
        user_dir(dir, sizeof dir, why, sizeof why)) {
        remove_bus_files(dir, bus);
    }
    unlink(listener->path);
    close(static_cast<int>(listener->handle));
    close(static_cast<int>(listener->lock));
    *listener = BusListener{};
}

LinkResult link_connect(const char* bus, BusConn* out, char* why, size_t why_size) {
    *out = BusConn{};
    out->handle = -1;
    char path[200];
    if (!bus_path(bus, sock_suffix, path, sizeof path, why, why_size)) return LinkResult::refused;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    if (fd < 0 || !fill_address(path, &address)) {
        std::snprintf(why, why_size, "no socket (%s)", std::strerror(errno));
        if (fd >= 0) close(fd);
        return LinkResult::failed;
    }
    int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (result != 0 && errno == EAGAIN) {
        // The server's backlog is full: it is busy accepting; a later attempt may get in.
        close(fd);
        std::snprintf(why, why_size, "the server of %s accepts no more connections for now", path);
        return LinkResult::none;
    }
    if (result != 0 && errno == EINPROGRESS) {
        short revents = 0;
        int error = 0;
        socklen_t length = sizeof error;
        result = wait_fd(fd, POLLOUT, 1000, &revents) &&
                         getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0
                     ? 0
                     : -1;
    }
    if (result != 0) {
        const int error = errno;
        close(fd);
        if (error == ENOENT || error == ECONNREFUSED) return LinkResult::none;
        std::snprintf(why, why_size, "cannot connect to %s (%s)", path, std::strerror(error));
        return LinkResult::failed;
    }
    bool known = false;
    const uid_t uid = peer_uid(fd, &known);
    if (!known || uid != getuid()) {
        close(fd);
        std::snprintf(why, why_size, "the socket %s is served by uid %u, not by you; remove it", path,
                      static_cast<unsigned>(uid));
        return LinkResult::refused;
    }
    out->handle = fd;
    out->open = true;
    return LinkResult::ok;
}

int link_receive(BusConn* conn, uint8_t* out, size_t room, uint32_t timeout_ms) {
    const int fd = static_cast<int>(conn->handle);
    bool reset_seen = false;
    for (;;) {
        const ssize_t got = recv(fd, out, room, MSG_TRUNC | MSG_DONTWAIT);
        if (got > 0) return static_cast<size_t>(got) > room ? -1 : static_cast<int>(got);
        if (got == 0) return 0;
        if (errno == EINTR) continue;
        // A peer that closed with packets of ours still unread makes the kernel report a reset,
        // once, ahead of the packets it sent before it closed: those are still to be read (a
        // writer that exits right after its last write would otherwise lose them untold).
        if (errno == ECONNRESET && !reset_seen) {
            reset_seen = true;
            continue;
        }
        if (errno != EAGAIN) return -1;
        short revents = 0;
        if (!wait_fd(fd, POLLIN, timeout_ms, &revents)) return -2;
        if ((revents & POLLIN) == 0) return (revents & POLLHUP) != 0 ? 0 : -1;
    }
}

int link_send(BusConn* conn, const uint8_t* data, size_t size, uint32_t timeout_ms) {
    if (size > bus_packet_max) return -1;
    const int fd = static_cast<int>(conn->handle);
    const int64_t end = link_now_ns() + int64_t{timeout_ms} * 1000000;
    for (;;) {
        const ssize_t sent = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(size)) return 0;
        if (sent >= 0) return -1;  // a packet socket sends all or nothing
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return -1;
        const int64_t left = (end - link_now_ns()) / 1000000;
        if (left <= 0) return -2;
        short revents = 0;
        if (!wait_fd(fd, POLLOUT, static_cast<uint32_t>(left), &revents)) return -2;
        if ((revents & (POLLERR | POLLHUP)) != 0) return -1;
    }
}

void link_cancel(BusConn* conn) {
    // Wakes a poll on the socket in any thread: reads then find the end, writes a broken pipe.
    if (conn->open) shutdown(static_cast<int>(conn->handle), SHUT_RDWR);
}

void link_close(BusConn* conn) {
    if (conn->open) close(static_cast<int>(conn->handle));
    *conn = BusConn{};
    conn->handle = -1;
}

bool link_spawn_server(const char* bus, char* why, size_t why_size) {
    // The server program lies beside this library, wherever it was installed.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&link_spawn_server), &info) == 0 || info.dli_fname == nullptr) {
        std::snprintf(why, why_size, "the virtual adapter cannot tell its own folder");
        return false;
    }
    char program[4096];
    std::snprintf(program, sizeof program, "%s", info.dli_fname);
    char* slash = std::strrchr(program, '/');
    const size_t dir_length = slash != nullptr ? static_cast<size_t>(slash - program + 1) : 0;
    std::snprintf(program + dir_length, sizeof program - dir_length, "canhub-bus-server");
    if (access(program, X_OK) != 0) {
        std::snprintf(why, why_size, "no bus server program %s", program);
        return false;
    }
    char name[bus_name_max + 1];
    std::snprintf(name, sizeof name, "%s", bus);
    char spawned[] = "--spawned";
    char* argv[] = {program, spawned, name, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, program, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        std::snprintf(why, why_size, "cannot start %s (%s)", program, std::strerror(error));
        return false;
    }
    // The program forks the server off and ends at once, so no zombie of it stays with us.
    for (int step = 0; step < spawn_wait_steps; ++step) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return true;
        const timespec pause{0, 10000000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

int link_list(char (*names)[bus_name_max + 1], int capacity) {
    char dir[160];
    char why[300];
    if (!user_dir(dir, sizeof dir, why, sizeof why)) return 0;
    DIR* listing = opendir(dir);
    if (listing == nullptr) return 0;
    int count = 0;
    while (count < capacity) {
        const dirent* entry = readdir(listing);
        if (entry == nullptr) break;
        if (bus_of_file(entry->d_name, sock_suffix, names[count])) ++count;
    }
    closedir(listing);
    return count;
}

uint32_t link_pid() {
    return static_cast<uint32_t>(getpid());
}

int64_t link_now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

uint64_t link_fresh_writer_id() {
    uint64_t id = 0;
    if (getrandom(&id, sizeof id, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof id)) {
        static std::atomic<uint64_t> counter{0};
        id = (uint64_t{link_pid()} << 40) ^ static_cast<uint64_t>(link_now_ns()) ^
             (++counter * 0x9E3779B97F4A7C15ull);
    }
    // Never the server node's id.
    return id == bus_node_writer ? 1 : id;
}

// Nothing to arrange: bus_exit_posix.cpp's destructor runs at exit and at dlclose alike.
void link_at_exit(void (*)()) {}

bool link_exit_after_threads() {
    return false;
}

bool link_detach_spawned() {
    const pid_t child = fork();
    if (child < 0) return false;
    // The go-between ends at once, so the client that started it reaps it at once.
    if (child > 0) _exit(0);
    return true;
}

bool link_thread_start(LinkThread* thread, void (*body)(void*), void* argument) {
    thread->body = body;
    thread->argument = argument;
    pthread_t handle{};
    if (pthread_create(&handle, nullptr, thread_entry, thread) != 0) return false;
    thread->handle = static_cast<intptr_t>(handle);
    return true;
}

void link_thread_join(LinkThread* thread) {
    pthread_join(static_cast<pthread_t>(thread->handle), nullptr);
    thread->handle = 0;
}

}  // namespace sim
