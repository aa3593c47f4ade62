// The system layer of the shared bus natively: a POSIX shared memory object named after the user
// and the bus, a robust process-shared mutex inside it taken with a bounded wait, and futexes on
// the peers' wake words for sleeping and waking receiving threads. Futexes rather than a
// process-shared condition variable, because a process killed while waiting on such a condition
// variable can leave it unusable for the others.
//
// The object is the user's own: it is made with O_EXCL and mode 0600, and one that already exists
// is mapped only when fstat shows this user as its owner, mode 0600 and this build's size. So
// another user can neither read nor write the bus, nor make it for us. A process of the same user
// can still truncate the object under a mapping, which the system answers with SIGBUS in every
// process that touches it; README names that as a known limit.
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
#include <cstring>
#include <ctime>

#include "sim/wire.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace sim {
namespace {

constexpr uint32_t init_fresh = 0;
constexpr uint32_t init_running = 1;
constexpr uint32_t init_ready = 2;
// How long an attach waits for the process that made the object to size and initialise it, in
// steps. Making takes microseconds; a second covers a creator that is descheduled meanwhile.
constexpr int init_wait_steps = 20;
constexpr long init_wait_step_ns = 50000000;  // 50 ms
// A retired segment is left for a fresh one; a few rounds cover every interleaving of attach
// with the last detach.
constexpr int map_attempts = 8;
constexpr mode_t private_mode = 0600;
// The owner's thread id in a robust mutex's futex word, as the kernel's robust-futex protocol
// has it (the other bits are FUTEX_WAITERS and FUTEX_OWNER_DIED). glibc keeps that word first
// in pthread_mutex_t.
constexpr uint32_t futex_tid_mask = 0x3FFFFFFF;

struct LinuxWire {
    WireSegment* segment;  // mapped while attached
    // "/canhub-bus-<uid>-<bus>": the user's id keeps the buses of different users apart.
    char shm_name[sizeof "/canhub-bus--" + 10 + wire_name_max];
    dev_t device;  // the mapped object's identity, so a retire removes only its own name
    ino_t inode;
    pthread_t thread;
    void (*body)();
};

// Under g_state.lock, as every caller of this layer holds it; constant while attached, so the
// receiving thread may read it.
constinit LinuxWire g_os = {};

static_assert(sizeof(pthread_mutex_t) <= sizeof WireSegment::os_lock);

pthread_mutex_t* shared_mutex(WireSegment* segment) {
    return reinterpret_cast<pthread_mutex_t*>(segment->os_lock);
}

long futex(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

void wake_all(uint32_t* word) { futex(word, FUTEX_WAKE, INT_MAX, nullptr); }

void say_why(WireMapFailure* failure, const char* format, ...) __attribute__((format(printf, 2, 3)));
void say_why(WireMapFailure* failure, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(failure->why, sizeof failure->why, format, args);
    va_end(args);
}

// The creator's part: the lock, the header and the empty ring. Returns false when the system
// refused the lock.
bool initialise(WireSegment* segment) {
    std::atomic_ref<uint32_t> state(segment->init_state);
    state.store(init_running, std::memory_order_relaxed);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    // A process that dies holding the lock must not lock every other process out.
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    const int rc = pthread_mutex_init(shared_mutex(segment), &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) return false;
    // No entry holds a frame yet: every number a frame can have is >= 0.
    for (WireEntry& entry : segment->ring) entry.seq = -1;
    segment->magic = wire_magic;
    segment->version = wire_layout_version;
    segment->size = sizeof(WireSegment);
    state.store(init_ready, std::memory_order_release);
    wake_all(&segment->init_state);
    return true;
}

// An opener's part: waits (bounded) for the creator to finish.
bool wait_initialised(WireSegment* segment) {
    std::atomic_ref<uint32_t> state(segment->init_state);
    for (int step = 0; step < init_wait_steps; ++step) {
        const uint32_t now = state.load(std::memory_order_acquire);
        if (now == init_ready) return true;
        if (now != init_fresh && now != init_running) return false;
        const timespec pause{0, init_wait_step_ns};
        futex(&segment->init_state, FUTEX_WAIT, now, &pause);
    }
    return state.load(std::memory_order_acquire) == init_ready;
}

// Checks an existing object before it is mapped: this user's own, a regular object, mode 0600
// and this build's size. A size of 0 is an object its creator has not sized yet, so it is waited
// for (bounded) before it is refused.
bool check_existing(int fd, WireMapFailure* failure, struct stat* info) {
    for (int step = 0;; ++step) {
        if (fstat(fd, info) != 0) {
            say_why(failure, "fstat of the shared memory object %s failed: %s", g_os.shm_name,
                    std::strerror(errno));
            return false;
        }
        if (info->st_uid != geteuid() || !S_ISREG(info->st_mode) ||
            (info->st_mode & 07777) != private_mode) {
            say_why(failure,
                    "the shared memory object %s has uid %u and mode %04o, where only this "
                    "user's own (uid %u) with mode 0600 is used",
                    g_os.shm_name, static_cast<unsigned>(info->st_uid),
                    static_cast<unsigned>(info->st_mode & 07777), static_cast<unsigned>(geteuid()));
            return false;
        }
        if (info->st_size == static_cast<off_t>(sizeof(WireSegment))) return true;
        if (info->st_size != 0 || step >= init_wait_steps) {
            say_why(failure, "the shared memory object %s has %lld bytes where this build needs %zu",
                    g_os.shm_name, static_cast<long long>(info->st_size), sizeof(WireSegment));
            return false;
        }
        const timespec pause{0, init_wait_step_ns};
        nanosleep(&pause, nullptr);
    }
}

// What a wait that ran out means: a holder that is alive (stopped, in a debugger, descheduled)
// may let go later; a thread id in the lock word that belongs to no live thread is garbage, as
// a holder that died would have been handed over by the kernel.
WireLock judge_timeout() {
    const uint32_t holder = wire_os_lock_holder();
    if (holder == 0) return WireLock::busy;
    if (kill(static_cast<pid_t>(holder), 0) == 0 || errno != ESRCH) return WireLock::busy;
    return WireLock::broken;
}

// Whether the bus's name still is the object of this device and inode.
bool name_is(dev_t device, ino_t inode) {
    const int fd = shm_open(g_os.shm_name, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    struct stat info;
    const bool same = fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode;
    close(fd);
    return same;
}

// Removes the bus's name when it still is the object of this device and inode: an object of
// this user's that holds no sound bus is no one's, and a fresh one takes its place. Another
// process that removed it first, and maybe made a fresh one, is left alone.
void remove_if_same(dev_t device, ino_t inode, const char* what) {
    if (!name_is(device, inode)) return;
    shm_unlink(g_os.shm_name);
    std::fprintf(stderr, "virtual adapter: removed the shared memory object %s, %s\n", g_os.shm_name, what);
}

}  // namespace

const char* wire_os_object_name() { return g_os.shm_name; }

WireSegment* wire_os_map(const char* name, WireMapFailure* failure) {
    *failure = WireMapFailure{};
    std::snprintf(g_os.shm_name, sizeof g_os.shm_name, "/canhub-bus-%u-%s",
                  static_cast<unsigned>(geteuid()), name);
    for (int attempt = 0; attempt < map_attempts; ++attempt) {
        // Made here, or found: only one process can make it, and only that one initialises it.
        bool made = true;
        int fd = shm_open(g_os.shm_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, private_mode);
        if (fd < 0 && errno == EEXIST) {
            made = false;
            fd = shm_open(g_os.shm_name, O_RDWR | O_CLOEXEC, 0);
            // Removed between the two opens by its last process: make a fresh one.
            if (fd < 0 && errno == ENOENT) continue;
        }
        if (fd < 0) {
            say_why(failure, "cannot open the shared memory object %s: %s", g_os.shm_name,
                    std::strerror(errno));
            return nullptr;
        }
        struct stat info;
        if (made) {
            // The umask may have taken bits off; a size of 0 until here keeps openers waiting.
            if (fchmod(fd, private_mode) != 0 || ftruncate(fd, sizeof(WireSegment)) != 0 ||
                fstat(fd, &info) != 0) {
                say_why(failure, "cannot size the shared memory object %s: %s", g_os.shm_name,
                        std::strerror(errno));
                close(fd);
                shm_unlink(g_os.shm_name);
                return nullptr;
            }
        } else if (!check_existing(fd, failure, &info)) {
            close(fd);
            return nullptr;
        }
        void* memory = mmap(nullptr, sizeof(WireSegment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (memory == MAP_FAILED) {
            say_why(failure, "cannot map the shared memory object %s: %s", g_os.shm_name,
                    std::strerror(errno));
            if (made) shm_unlink(g_os.shm_name);
            return nullptr;
        }
        auto* segment = static_cast<WireSegment*>(memory);
        g_os.segment = segment;
        g_os.device = info.st_dev;
        g_os.inode = info.st_ino;
        const bool ready = made ? initialise(segment) : wait_initialised(segment);
        if (!ready || segment->magic != wire_magic || segment->version != wire_layout_version ||
            segment->size != sizeof(WireSegment)) {
            // Another build's bus, with its own layout, is left to it; anything else that is
            // no sound bus (garbage, a creator that died half-way) is replaced.
            const uint32_t version = segment->version;
            const bool other_build = ready && segment->magic == wire_magic && version != wire_layout_version;
            wire_os_unmap();
            if (made) {
                shm_unlink(g_os.shm_name);
                say_why(failure, "cannot initialise the shared memory object %s", g_os.shm_name);
                return nullptr;
            }
            if (other_build) {
                say_why(failure, "the shared memory object %s holds a bus of another build (layout %u)",
                        g_os.shm_name, static_cast<unsigned>(version));
                return nullptr;
            }
            remove_if_same(info.st_dev, info.st_ino, "which held no sound bus");
            continue;
        }
        const WireLock lock = wire_os_lock(wire_lock_wait_ms);
        if (lock == WireLock::broken) {
            wire_os_unmap();
            remove_if_same(info.st_dev, info.st_ino, "whose lock was broken");
            continue;
        }
        if (lock == WireLock::busy) {
            failure->busy = true;
            say_why(failure, "the lock in the shared memory object %s stayed taken for %u ms",
                    g_os.shm_name, wire_lock_wait_ms);
            wire_os_unmap();
            return nullptr;
        }
        // The last process left between our open and our lock and removed the name, or the
        // name was given to a fresh object meanwhile: this segment is no one's any more, the
        // next open finds the current one.
        const bool retired = std::atomic_ref<uint32_t>(segment->retired).load() != 0;
        const bool named = name_is(info.st_dev, info.st_ino);
        if (!retired && named) return segment;
        wire_os_unlock();
        wire_os_unmap();
        // Given up, yet still named: its retirer died before removing the name, or a process
        // wrote the field. Nobody will use it again, and nobody else would remove the name, so
        // the bus would stay refused until removed by hand: the name goes to a fresh segment.
        if (retired && named) remove_if_same(info.st_dev, info.st_ino, "which was given up but kept its name");
    }
    say_why(failure, "the shared memory object %s kept being removed while attaching",
            g_os.shm_name);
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
    if (same) shm_unlink(g_os.shm_name);
    return same;
}

void wire_os_remove_name() { wire_os_retire(); }

void wire_os_unmap() {
    if (g_os.segment == nullptr) return;
    munmap(g_os.segment, sizeof(WireSegment));
    g_os.segment = nullptr;
}

WireLock wire_os_lock(uint32_t wait_ms) {
    pthread_mutex_t* mutex = shared_mutex(g_os.segment);
    // An absolute time on the clock pthread_mutex_timedlock takes; a step of the wall clock only
    // stretches or shortens this one bound.
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += wait_ms / 1000;
    until.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000;
    if (until.tv_nsec >= 1000000000) {
        until.tv_nsec -= 1000000000;
        ++until.tv_sec;
    }
    const int rc = pthread_mutex_timedlock(mutex, &until);
    if (rc == 0) return WireLock::taken;
    // The previous holder died. Appends count a frame only once it is complete, so the ring is
    // consistent and the lock can be taken over.
    if (rc == EOWNERDEAD) {
        if (pthread_mutex_consistent(mutex) != 0) return WireLock::broken;
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer's pthread_mutex_timedlock does not count a lock it got this way.
        __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
        __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock, 0);
#endif
        return WireLock::taken;
    }
    if (rc == ETIMEDOUT) return judge_timeout();
    // EINVAL for a lock word that is no mutex any more, ENOTRECOVERABLE, EDEADLK for garbage
    // that names this very thread: nothing a later wait would change.
    return WireLock::broken;
}

void wire_os_unlock() { pthread_mutex_unlock(shared_mutex(g_os.segment)); }

uint32_t wire_os_lock_holder() {
    const uint32_t word =
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(g_os.segment->os_lock)).load(std::memory_order_relaxed);
    return word & futex_tid_mask;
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
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

uint32_t wire_os_pid() { return static_cast<uint32_t>(getpid()); }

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

void wire_os_thread_join() { pthread_join(g_os.thread, nullptr); }

// Nothing to arrange: unload_bus below runs at exit and at dlclose alike. An atexit handler
// would not do, as some run-time wrappers (ThreadSanitizer's) run it after the library was
// unloaded.
void wire_os_at_exit() {}

bool wire_os_exit_after_threads() { return false; }

namespace {

// Runs when the library is unloaded, at process exit or at dlclose: the receiving thread must
// not outlive the code it runs.
__attribute__((destructor)) void unload_bus() { wire_exit(); }

}  // namespace

}  // namespace sim
