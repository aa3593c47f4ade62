// The process helpers of the shared-bus tests on Linux: posix_spawn beside /proc/self/exe, and
// the wire's file reached as another process of the user would.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tests/sim_wire_spawn.h"

extern char** environ;

namespace {

constexpr int max_args = 32;
// The file through which segment_lock holds the wire lock; -1 when it holds none.
int g_lock_fd = -1;

// The wire lock: a write lock on the file's first byte, held through an open file.
struct flock lock_region(short type) {
    struct flock region {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 1;
    return region;
}

void sleep_ms(long ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

}  // namespace

bool peer_start(const char* const* args, int count, PeerProcess* out) {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 32);
    if (length <= 0 || count + 2 > max_args) return false;
    path[length] = '\0';
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return false;
    std::strcpy(slash + 1, "sim_wire_peer");
    char* argv[max_args] = {};
    argv[0] = path;
    for (int i = 0; i < count; ++i) argv[i + 1] = const_cast<char*>(args[i]);
    pid_t pid = 0;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return false;
    out->id = pid;
    return true;
}

int peer_wait(PeerProcess* peer, uint32_t timeout_ms) {
    // Polled with short pauses: bounded, and only test code waits here.
    const auto pid = static_cast<pid_t>(peer->id);
    for (uint32_t waited = 0;; waited += 2) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            peer->id = 0;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (done < 0 || waited >= timeout_ms) break;
        sleep_ms(2);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    peer->id = 0;
    return -1;
}

void set_environment(const char* name, const char* value) {
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

uint32_t this_process_id() {
    return static_cast<uint32_t>(getpid());
}

int thread_count() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
    return count;
}

bool wire_objects_exist(const char* bus) {
    char name[4200];
    wire_object_name(bus, name, sizeof name);
    const int fd = open(name, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void wire_object_name(const char* bus, char* out, int size) {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir == nullptr || dir[0] == '\0') dir = "/dev/shm";
    std::snprintf(out, static_cast<size_t>(size), "%s/canhub-bus-%u-%s", dir,
                  static_cast<unsigned>(geteuid()), bus);
}

bool squat_object(const char* bus, unsigned mode, int64_t size, bool garbage) {
    char name[4200];
    wire_object_name(bus, name, sizeof name);
    const int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool made = fchmod(fd, mode) == 0 && ftruncate(fd, size) == 0;
    if (made && garbage && size >= 4096) {
        void* memory = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        made = memory != MAP_FAILED;
        if (made) {
            std::memset(memory, 0xA5, 4096);
            munmap(memory, 4096);
        }
    }
    close(fd);
    return made;
}

void unsquat_object(const char* bus) {
    char name[4200];
    wire_object_name(bus, name, sizeof name);
    unlink(name);
}

bool squat_wake_name(const char* bus, uint64_t token) {
    (void)bus;
    (void)token;
    return false;
}

sim::WireSegment* segment_map(const char* bus) {
    char name[4200];
    wire_object_name(bus, name, sizeof name);
    const int fd = open(name, O_RDWR | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    void* memory = mmap(nullptr, sizeof(sim::WireSegment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return memory == MAP_FAILED ? nullptr : static_cast<sim::WireSegment*>(memory);
}

void segment_unmap(sim::WireSegment* segment) {
    if (segment != nullptr) munmap(segment, sizeof(sim::WireSegment));
}

bool truncate_object(const char* bus, int64_t size) {
    char name[4200];
    wire_object_name(bus, name, sizeof name);
    return truncate(name, size) == 0;
}

bool segment_lock(const char* bus, sim::WireSegment* segment) {
    (void)segment;
    char name[4200];
    wire_object_name(bus, name, sizeof name);
    g_lock_fd = open(name, O_RDWR | O_NOFOLLOW);
    if (g_lock_fd < 0) return false;
    struct flock region = lock_region(F_WRLCK);
    if (fcntl(g_lock_fd, F_OFD_SETLKW, &region) == 0) return true;
    close(g_lock_fd);
    g_lock_fd = -1;
    return false;
}

void segment_unlock(sim::WireSegment* segment) {
    (void)segment;
    // Closing the file releases the lock; the wake word tells waiters at once.
    struct flock region = lock_region(F_UNLCK);
    fcntl(g_lock_fd, F_OFD_SETLK, &region);
    close(g_lock_fd);
    g_lock_fd = -1;
}

bool segment_lock_taken(const char* bus) {
    char name[4200];
    wire_object_name(bus, name, sizeof name);
    const int fd = open(name, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return false;
    struct flock region = lock_region(F_WRLCK);
    const bool taken = fcntl(fd, F_OFD_GETLK, &region) == 0 && region.l_type != F_UNLCK;
    close(fd);
    return taken;
}

bool peer_wait_stopped(PeerProcess* peer, const char* bus, uint32_t timeout_ms) {
    const auto pid = static_cast<pid_t>(peer->id);
    for (uint32_t waited = 0; waited <= timeout_ms; waited += 2) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG | WUNTRACED);
        if (done < 0 || (done == pid && !WIFSTOPPED(status))) return false;
        if (done == pid) {
            // Stopped by its own SIGSTOP, not by anything else: it holds the wire lock (it stops
            // itself only once it took it, and nobody else on this bus runs) and it left this
            // process's group for one of its own (see stop_self).
            return segment_lock_taken(bus) && getpgid(pid) == pid;
        }
        sleep_ms(2);
    }
    return false;
}

void peer_continue(PeerProcess* peer) {
    kill(static_cast<pid_t>(peer->id), SIGCONT);
}

void peer_kill(PeerProcess* peer) {
    kill(static_cast<pid_t>(peer->id), SIGKILL);
}

bool peer_start_as_other_user(const char* const* args, int count, PeerProcess* out) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) return false;
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 32);
    if (length <= 0 || count + 6 > max_args) return false;
    path[length] = '\0';
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return false;
    std::strcpy(slash + 1, "sim_wire_peer");
    char setpriv[] = "/usr/bin/setpriv";
    char reuid[] = "--reuid=65534";
    char regid[] = "--regid=65534";
    char clear[] = "--clear-groups";
    char* argv[max_args] = {setpriv, reuid, regid, clear, path};
    for (int i = 0; i < count; ++i) argv[i + 5] = const_cast<char*>(args[i]);
    pid_t pid = 0;
    if (posix_spawn(&pid, setpriv, nullptr, nullptr, argv, environ) != 0) return false;
    out->id = pid;
    return true;
}

void stop_self(uint32_t ms) {
    (void)ms;
    // A process group of its own first, as a shell gives each job (Ctrl-Z stops a job in its own
    // group). In the test program's group it would share that group's fate: when the group is
    // orphaned (the shell job that started the test run in the background ends, its processes
    // going to init), the kernel sends SIGHUP and SIGCONT to a group that has stopped members,
    // and the stopped peer dies of the SIGHUP with the lock held, so the robust lock passes to
    // the test at once and the stop it means to test never happens. Its own group stays joined
    // to the session through the test program, its parent, so it is not orphaned while that
    // lives; if the test program dies, the kernel ends the stopped peer that way instead of
    // leaving it stopped for good.
    setpgid(0, 0);
    raise(SIGSTOP);
}

bool squat_named_object(const char* name) {
    const int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd < 0) return false;
    const bool made = fchmod(fd, 0666) == 0 && ftruncate(fd, sizeof(sim::WireSegment)) == 0;
    close(fd);
    return made;
}

bool open_named_object(const char* name) {
    const int fd = open(name, O_RDWR | O_NOFOLLOW);
    if (fd < 0) return false;
    close(fd);
    return true;
}
