// The system layer of the wire on Linux: a file of shared memory named after the user and the
// bus, a lock the kernel holds on that file for us (an open-file-description lock), and futexes
// on the peers' wake words for sleeping and waking receiving threads.
//
// Where it lives: in $XDG_RUNTIME_DIR when that is set, a directory only this user can create
// files in; otherwise in /dev/shm, where anyone can create names, so an object found there is
// checked before it is used. Either way it is made with O_EXCL, O_NOFOLLOW and mode 0600, and one
// that already exists is mapped only when fstat shows this user as its owner, mode 0600 and this
// build's size. So another user can neither read nor write the bus, nor make it for us.
//
// The lock is no bytes in the segment: it is a write lock on the file's first byte, taken through
// an open file of our own, which the kernel releases when the holder dies and which no process
// can forge or break by writing into the map. Linux has no lock call with a timeout, so a wait
// tries the lock, then sleeps on a futex word in the segment that every unlock bumps, in slices
// of at most lock_slice_ns measured on the monotonic clock, until the bound; the word is a hint
// only, a wrong value costs a wake-up or one slice. The operations and the receiving thread of a
// process each have their own open file, as locks of one open file do not keep each other out.
//
// A process of the same user can still truncate the file under a mapping, which the system
// answers with SIGBUS in every process that touches the lost pages. A named file cannot be sealed
// against that, so the fault is contained instead: a SIGBUS handler, installed at the first map
// and passing every other fault on as if it were not there, puts zeroed memory of this process's
// own in place of the whole segment and lets the access go on; the zeroed header then fails the
// next check, and the bus is refused and made afresh, as for any other unsound segment.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sim/wire.h"
#include "sim/wire_segment.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace sim {
namespace {

// How long an attach waits for the process that made the object to size and initialise it, in
// steps. Making takes microseconds; a second covers a creator that is descheduled meanwhile.
constexpr int init_wait_steps = 20;
constexpr long init_wait_step_ns = 50000000;  // 50 ms
// A retired segment is left for a fresh one; a few rounds cover every interleaving of attach
// with the last detach.
constexpr int map_attempts = 8;
constexpr mode_t private_mode = 0600;
// The longest a waiter for the lock sleeps before it tries again: a holder that died releases
// the lock without bumping the wake word, so this is how long a dead holder can cost a waiter.
constexpr int64_t lock_slice_ns = 1000000;  // 1 ms
constexpr char shm_dir[] = "/dev/shm";

struct LinuxWire {
    WireSegment* segment;  // mapped while attached
    int fd;                // the object, open while attached: the lock of attach and operations
    int receiver_fd;       // the same object opened again, for the receiving thread's lock
    // "<dir>/canhub-bus-<uid>-<bus>": the user's id keeps the buses of different users apart
    // where they share a directory.
    char path[4096 + sizeof "/canhub-bus--" + 10 + wire_name_max];
    dev_t device;  // the mapped object's identity, so a retire removes only its own name
    ino_t inode;
    pthread_t thread;
    void (*body)();
};

// Under g_state.lock, as every caller of this layer holds it; constant while attached, so the
// receiving thread may read it.
constinit LinuxWire g_os = {};

long futex(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

void wake_all(uint32_t* word) {
    futex(word, FUTEX_WAKE, INT_MAX, nullptr);
}

void say_why(WireMapFailure* failure, const char* format, ...) __attribute__((format(printf, 2, 3)));
void say_why(WireMapFailure* failure, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(failure->why, sizeof failure->why, format, args);
    va_end(args);
}

int64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The directory of the bus's file: $XDG_RUNTIME_DIR when it is set and is this user's private
// directory, /dev/shm when it is not set; nullptr (with the reason) when it is set but unsound.
const char* object_dir(WireMapFailure* failure) {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir == nullptr || dir[0] == '\0') return shm_dir;
    struct stat info;
    if (dir[0] != '/' || std::strlen(dir) > 4096 || stat(dir, &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != geteuid() || (info.st_mode & 0077) != 0) {
        say_why(failure, "XDG_RUNTIME_DIR=\"%.200s\" is not a directory of this user's closed to others",
                dir);
        return nullptr;
    }
    return dir;
}

// The write lock on the file's first byte, through fd: taken, or why not.
bool try_lock(int fd, int* error) {
    struct flock region {};
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &region) == 0) return true;
    *error = errno;
    return false;
}

// The mapped segment that the SIGBUS handler may replace; null while nothing is mapped.
constinit std::atomic<void*> g_guarded{nullptr};
// Set by the handler once it replaced the segment: what was written since went nowhere.
constinit std::atomic<bool> g_replaced{false};
constinit struct sigaction g_previous_bus = {};
constinit bool g_bus_handler_installed = false;  // under g_state.lock

void on_bus_fault(int signal, siginfo_t* info, void* context) {
    auto* base = static_cast<char*>(g_guarded.load(std::memory_order_acquire));
    auto* address = static_cast<char*>(info->si_addr);
    if (base != nullptr && address >= base && address < base + sizeof(WireSegment)) {
        // The same addresses, now backed by zeroes of this process's own; the faulting access
        // is retried when the handler returns.
        if (mmap(base, sizeof(WireSegment), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                 -1, 0) != MAP_FAILED) {
            g_replaced.store(true, std::memory_order_release);
            return;
        }
    }
    // Not our segment's fault: the action that was there before ours. A default or ignored one
    // is put back, and the access faults again when the handler returns, as it would have.
    if ((g_previous_bus.sa_flags & SA_SIGINFO) != 0 && g_previous_bus.sa_sigaction != nullptr) {
        g_previous_bus.sa_sigaction(signal, info, context);
    } else if (g_previous_bus.sa_handler != SIG_DFL && g_previous_bus.sa_handler != SIG_IGN) {
        g_previous_bus.sa_handler(signal);
    } else {
        sigaction(SIGBUS, &g_previous_bus, nullptr);
    }
}

void guard_against_truncation(WireSegment* segment) {
    if (!g_bus_handler_installed) {
        struct sigaction action {};
        action.sa_sigaction = on_bus_fault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        sigemptyset(&action.sa_mask);
        g_bus_handler_installed = sigaction(SIGBUS, &action, &g_previous_bus) == 0;
    }
    g_replaced.store(false, std::memory_order_release);
    g_guarded.store(segment, std::memory_order_release);
}

int lock_fd(WireLockUse use) {
    return use == WireLockUse::receiver ? g_os.receiver_fd : g_os.fd;
}

// ThreadSanitizer does not see a lock the kernel holds, so it is told: what one thread wrote
// before its unlock happens before what the next holder reads.
void tell_sanitizer_acquired() {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(&g_os);
#endif
}

void tell_sanitizer_releasing() {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(&g_os);
#endif
}

// An opener's part: waits (bounded) for the creator to finish.
bool wait_initialised(WireSegment* segment) {
    std::atomic_ref<uint32_t> state(segment->init_state);
    for (int step = 0; step < init_wait_steps; ++step) {
        const uint32_t now = state.load(std::memory_order_acquire);
        if (now != wire_init_fresh && now != wire_init_running) return true;
        const timespec pause{0, init_wait_step_ns};
        futex(&segment->init_state, FUTEX_WAIT, now, &pause);
    }
    return false;
}

// Whether an object of another size than this build's starts with this build's header: then it
// is a bus of ours that was truncated (or grown), no bus any more, rather than another build's.
bool our_header_at_wrong_size(int fd) {
    uint32_t words[2] = {};
    return pread(fd, words, sizeof words, 0) == static_cast<ssize_t>(sizeof words) &&
           wire_header_is_ours(words);
}

// Checks an existing object before it is mapped: this user's own, a regular file, mode 0600 and
// this build's size. A size of 0 is an object its creator has not sized yet, so it is waited for
// (bounded) before it is refused. *resized is set for a bus of this build at another size.
bool check_existing(int fd, WireMapFailure* failure, struct stat* info, bool* resized) {
    *resized = false;
    for (int step = 0;; ++step) {
        if (fstat(fd, info) != 0) {
            say_why(failure, "fstat of the shared memory object %s failed: %s", g_os.path,
                    std::strerror(errno));
            return false;
        }
        if (info->st_uid != geteuid() || !S_ISREG(info->st_mode) || (info->st_mode & 07777) != private_mode) {
            say_why(failure,
                    "the shared memory object %s has uid %u and mode %04o, where only this "
                    "user's own (uid %u) with mode 0600 is used",
                    g_os.path, static_cast<unsigned>(info->st_uid),
                    static_cast<unsigned>(info->st_mode & 07777), static_cast<unsigned>(geteuid()));
            return false;
        }
        if (info->st_size == static_cast<off_t>(sizeof(WireSegment))) return true;
        if (info->st_size != 0 && our_header_at_wrong_size(fd)) {
            *resized = true;
            say_why(failure, "the shared memory object %s was cut to %lld bytes", g_os.path,
                    static_cast<long long>(info->st_size));
            return false;
        }
        if (info->st_size != 0 || step >= init_wait_steps) {
            say_why(failure, "the shared memory object %s has %lld bytes where this build needs %zu",
                    g_os.path, static_cast<long long>(info->st_size), sizeof(WireSegment));
            return false;
        }
        const timespec pause{0, init_wait_step_ns};
        nanosleep(&pause, nullptr);
    }
}

// Whether the bus's name still is the object of this device and inode (a link there is not).
bool name_is(dev_t device, ino_t inode) {
    struct stat info;
    return lstat(g_os.path, &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == device &&
           info.st_ino == inode;
}

// Removes the bus's name when it still is the object of this device and inode: an object of
// this user's that holds no sound bus is no one's, and a fresh one takes its place. Another
// process that removed it first, and maybe made a fresh one, is left alone.
void remove_if_same(dev_t device, ino_t inode, const char* what) {
    if (!name_is(device, inode)) return;
    unlink(g_os.path);
    std::fprintf(stderr, "virtual adapter: removed the shared memory object %s, %s\n", g_os.path, what);
}

// Removes the name of a bus of ours at the wrong size, under its lock (tried for at most the
// lock's bound: nothing is mapped to sleep on), so that of two processes finding it one removes
// it; true when the name no longer names it.
bool remove_resized(int fd, dev_t device, ino_t inode) {
    for (uint32_t waited = 0; waited < wire_lock_wait_ms; ++waited) {
        int error = 0;
        if (try_lock(fd, &error)) {
            remove_if_same(device, inode, "which was cut short under its processes");
            struct flock region {};
            region.l_type = F_UNLCK;
            region.l_whence = SEEK_SET;
            region.l_len = 1;
            fcntl(fd, F_OFD_SETLK, &region);
            return true;
        }
        if (error != EAGAIN && error != EACCES && error != EINTR) return false;
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// The object opened a second time, as an open file of its own (a dup would share the first's
// locks): through /proc, which names exactly this object whatever its name names by now.
int reopen(int fd) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const int again = open(self, O_RDWR | O_CLOEXEC);
    struct stat first;
    struct stat second;
    if (again >= 0 && (fstat(fd, &first) != 0 || fstat(again, &second) != 0 ||
                       first.st_dev != second.st_dev || first.st_ino != second.st_ino)) {
        close(again);
        return -1;
    }
    return again;
}

}  // namespace

const char* wire_os_object_name() {
    return g_os.path;
}

WireSegment* wire_os_map(const char* name, WireMapFailure* failure) {
    *failure = WireMapFailure{};
    g_os.fd = -1;
    g_os.receiver_fd = -1;
    const char* dir = object_dir(failure);
    if (dir == nullptr) {
        std::snprintf(g_os.path, sizeof g_os.path, "$XDG_RUNTIME_DIR/canhub-bus-%u-%s",
                      static_cast<unsigned>(geteuid()), name);
        return nullptr;
    }
    std::snprintf(g_os.path, sizeof g_os.path, "%s/canhub-bus-%u-%s", dir, static_cast<unsigned>(geteuid()),
                  name);
    for (int attempt = 0; attempt < map_attempts; ++attempt) {
        // Made here, or found: only one process can make it, and only that one initialises it.
        bool made = true;
        int fd = open(g_os.path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, private_mode);
        if (fd < 0 && errno == EEXIST) {
            made = false;
            fd = open(g_os.path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            // Removed between the two opens by its last process: make a fresh one.
            if (fd < 0 && errno == ENOENT) continue;
        }
        if (fd < 0) {
            say_why(failure, "cannot open the shared memory object %s: %s", g_os.path, std::strerror(errno));
            return nullptr;
        }
        struct stat info;
        if (made) {
            // The umask may have taken bits off; a size of 0 until here keeps openers waiting.
            if (fchmod(fd, private_mode) != 0 || ftruncate(fd, sizeof(WireSegment)) != 0 ||
                fstat(fd, &info) != 0) {
                say_why(failure, "cannot size the shared memory object %s: %s", g_os.path,
                        std::strerror(errno));
                close(fd);
                unlink(g_os.path);
                return nullptr;
            }
        } else if (bool resized = false; !check_existing(fd, failure, &info, &resized)) {
            // A bus of ours cut short is no bus: its name goes to a fresh one, removed under
            // its lock as below.
            if (resized && remove_resized(fd, info.st_dev, info.st_ino)) {
                close(fd);
                continue;
            }
            close(fd);
            return nullptr;
        }
        void* memory = mmap(nullptr, sizeof(WireSegment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        const int receiver_fd = memory == MAP_FAILED ? -1 : reopen(fd);
        if (memory == MAP_FAILED || receiver_fd < 0) {
            say_why(failure, "cannot map the shared memory object %s: %s", g_os.path, std::strerror(errno));
            if (memory != MAP_FAILED) munmap(memory, sizeof(WireSegment));
            close(fd);
            if (made) unlink(g_os.path);
            return nullptr;
        }
        auto* segment = static_cast<WireSegment*>(memory);
        g_os.segment = segment;
        guard_against_truncation(segment);
        g_os.fd = fd;
        g_os.receiver_fd = receiver_fd;
        g_os.device = info.st_dev;
        g_os.inode = info.st_ino;
        if (made) {
            wire_start_tokens(segment, wire_os_now_ns());
            wire_setup(segment);
            wake_all(&segment->init_state);
        }
        const WireHeader header =
            made || wait_initialised(segment) ? wire_header(segment) : WireHeader::garbage;
        if (header == WireHeader::other_build) {
            // Another build's bus, with its own layout, is left to it.
            const uint32_t version =
                std::atomic_ref<uint32_t>(segment->version).load(std::memory_order_relaxed);
            wire_os_unmap();
            say_why(failure, "the shared memory object %s holds a bus of another build (layout %u)",
                    g_os.path, static_cast<unsigned>(version));
            return nullptr;
        }
        if (header == WireHeader::garbage || header == WireHeader::unset) {
            // Anything else that is no sound bus (garbage, a creator that died half-way) is
            // replaced. Two processes that meet it agree through its lock: the one that holds
            // it removes the name while it still names this object, the other then finds the
            // name gone or given to a fresh one, and leaves it.
            if (made) {
                wire_os_unmap();
                unlink(g_os.path);
                say_why(failure, "cannot initialise the shared memory object %s", g_os.path);
                return nullptr;
            }
            const bool locked = wire_lock(WireLockUse::attach) == WireLock::taken;
            if (locked) remove_if_same(info.st_dev, info.st_ino, "which held no sound bus");
            if (locked) wire_unlock(WireLockUse::attach);
            wire_os_unmap();
            continue;
        }
        const WireLock lock = wire_lock(WireLockUse::attach);
        if (lock == WireLock::broken) {
            say_why(failure, "the lock of the shared memory object %s failed: %s", g_os.path,
                    std::strerror(errno));
            wire_os_unmap();
            return nullptr;
        }
        if (lock == WireLock::busy) {
            failure->busy = true;
            say_why(failure, "the lock of the shared memory object %s stayed taken", g_os.path);
            wire_os_unmap();
            return nullptr;
        }
        // The last process left between our open and our lock and removed the name, or the
        // name was given to a fresh object meanwhile: this segment is no one's any more, the
        // next open finds the current one.
        const bool retired = std::atomic_ref<uint32_t>(segment->retired).load() != 0;
        const bool named = name_is(info.st_dev, info.st_ino);
        if (!retired && named) return segment;
        // Given up, yet still named: its retirer died before removing the name, or a process
        // wrote the field. Nobody will use it again, and nobody else would remove the name, so
        // the bus would stay refused until removed by hand: the name goes to a fresh segment,
        // removed under the lock as above.
        if (retired && named)
            remove_if_same(info.st_dev, info.st_ino, "which was given up but kept its name");
        wire_unlock(WireLockUse::attach);
        wire_os_unmap();
    }
    say_why(failure, "the shared memory object %s kept being removed while attaching", g_os.path);
    return nullptr;
}

bool wire_os_retire() {
    uint32_t expected = 0;
    if (!std::atomic_ref<uint32_t>(g_os.segment->retired).compare_exchange_strong(expected, 1)) {
        return false;
    }
    // Only while the name still is the mapped object: a fresh segment made after someone else
    // removed ours must keep its name.
    const bool same = name_is(g_os.device, g_os.inode);
    if (same) unlink(g_os.path);
    return same;
}

void wire_os_remove_name() {
    wire_os_retire();
}

void wire_os_hold() {}

void wire_os_let_go() {}

void wire_os_unmap() {
    g_guarded.store(nullptr, std::memory_order_release);
    if (g_os.segment != nullptr) munmap(g_os.segment, sizeof(WireSegment));
    g_os.segment = nullptr;
    // Closing the files drops any lock held through them.
    close_fd(g_os.fd);
    close_fd(g_os.receiver_fd);
}

bool wire_os_segment_lost() {
    return g_replaced.load(std::memory_order_acquire);
}

bool wire_os_still_named() {
    return name_is(g_os.device, g_os.inode);
}

WireLock wire_os_lock(WireLockUse use, uint32_t wait_ms) {
    const int fd = lock_fd(use);
    WireSegment* segment = g_os.segment;
    std::atomic_ref<uint32_t> wake(segment->lock_wake);
    std::atomic_ref<uint32_t> waiters(segment->lock_waiters);
    const int64_t until = monotonic_ns() + int64_t{wait_ms} * 1000000;
    for (;;) {
        // Read before the try, so an unlock after the try makes the sleep return at once.
        const uint32_t seen = wake.load(std::memory_order_acquire);
        int error = 0;
        if (try_lock(fd, &error)) {
            tell_sanitizer_acquired();
            return WireLock::taken;
        }
        if (error != EAGAIN && error != EACCES && error != EINTR) {
            errno = error;
            return WireLock::broken;
        }
        const int64_t left = until - monotonic_ns();
        if (left <= 0) return WireLock::busy;
        const int64_t slice = left < lock_slice_ns ? left : lock_slice_ns;
        const timespec timeout{0, static_cast<long>(slice)};
        waiters.fetch_add(1, std::memory_order_acq_rel);
        // A relative timeout: FUTEX_WAIT measures it on the monotonic clock.
        futex(&segment->lock_wake, FUTEX_WAIT, seen, &timeout);
        waiters.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void wire_os_unlock(WireLockUse use) {
    tell_sanitizer_releasing();
    struct flock region {};
    region.l_type = F_UNLCK;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 1;
    fcntl(lock_fd(use), F_OFD_SETLK, &region);
    WireSegment* segment = g_os.segment;
    std::atomic_ref<uint32_t>(segment->lock_wake).fetch_add(1, std::memory_order_acq_rel);
    // Only a waiter needs the system call; a count that garbage made wrong costs a needless
    // wake-up, or a waiter its slice.
    if (std::atomic_ref<uint32_t>(segment->lock_waiters).load(std::memory_order_acquire) != 0) {
        wake_all(&segment->lock_wake);
    }
}

// The futex word is in the segment, so nothing needs making per attachment.
bool wire_os_open_wait(int slot, uint64_t token) {
    (void)slot;
    (void)token;
    return true;
}

void wire_os_close_wait() {}

void wire_os_signal(int slot, uint64_t token) {
    (void)token;
    wake_all(&g_os.segment->peers[slot].wake);
}

void wire_os_sleep(int slot, uint32_t seen, int64_t timeout_ns) {
    timespec timeout{static_cast<time_t>(timeout_ns / 1000000000),
                     static_cast<long>(timeout_ns % 1000000000)};
    // Returns at once when the word already moved on; EINTR and spurious returns are fine, as
    // the caller looks at the ring again either way.
    futex(&g_os.segment->peers[slot].wake, FUTEX_WAIT, seen, timeout_ns < 0 ? nullptr : &timeout);
}

int64_t wire_os_now_ns() {
    return monotonic_ns();
}

uint32_t wire_os_pid() {
    return static_cast<uint32_t>(getpid());
}

bool wire_os_pid_alive(uint32_t pid) {
    // 0 and values beyond pid_t would name a process group or every process to kill().
    if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
    // A process kill() may not signal belongs to another user, and so is no peer of this bus,
    // which only its owner can map.
    return kill(static_cast<pid_t>(pid), 0) == 0;
}

bool wire_os_thread_start(void (*body)()) {
    g_os.body = body;
    auto trampoline = [](void*) -> void* {
        g_os.body();
        return nullptr;
    };
    return pthread_create(&g_os.thread, nullptr, trampoline, nullptr) == 0;
}

void wire_os_thread_join() {
    pthread_join(g_os.thread, nullptr);
}

// Nothing to arrange: unload_bus below runs at exit and at dlclose alike. An atexit handler
// would not do, as some run-time wrappers (ThreadSanitizer's) run it after the library was
// unloaded.
void wire_os_at_exit() {}

bool wire_os_exit_after_threads() {
    return false;
}

namespace {

// Runs when the library is unloaded, at process exit or at dlclose: the receiving thread must
// not outlive the code it runs.
__attribute__((destructor)) void unload_bus() {
    wire_exit();
}

}  // namespace

}  // namespace sim
