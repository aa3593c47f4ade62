// The system layer of the shared bus natively: a POSIX shared memory object named after the bus,
// a robust process-shared mutex inside it, and futexes on the peers' wake words for sleeping and
// waking receiving threads. Futexes rather than a process-shared condition variable, because a
// process killed while waiting on such a condition variable can leave it unusable for the others.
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
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "sim/shared_bus.h"

namespace sim {
namespace {

constexpr uint32_t init_fresh = 0;
constexpr uint32_t init_running = 1;
constexpr uint32_t init_ready = 2;
// How long an attach waits for another process to finish making the segment, in steps.
constexpr int init_wait_steps = 50;
constexpr long init_wait_step_ns = 100000000;  // 0.1 s
// A retired segment is left for a fresh one; a few rounds cover every interleaving of attach
// with the last detach.
constexpr int map_attempts = 8;

struct PosixBus {
    BusSegment* segment;  // mapped while attached
    char shm_name[sizeof "/canhub-bus-" + bus_name_max];
    pthread_t thread;
    void (*body)();
};

// Under g_state.lock, as every caller of this layer holds it.
constinit PosixBus g_os = {};

static_assert(sizeof(pthread_mutex_t) <= sizeof BusSegment::os_lock);

[[noreturn]] void fail(const char* what, int error) {
    std::fprintf(stderr, "virtual adapter: %s failed (%d)\n", what, error);
    std::fflush(stderr);
    std::abort();
}

pthread_mutex_t* shared_mutex(BusSegment* segment) {
    return reinterpret_cast<pthread_mutex_t*>(segment->os_lock);
}

long futex(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

void wake_all(uint32_t* word) { futex(word, FUTEX_WAKE, INT_MAX, nullptr); }

// Makes the segment's header and lock, or waits (bounded) for the process that is making them.
bool initialise(BusSegment* segment) {
    std::atomic_ref<uint32_t> state(segment->init_state);
    uint32_t expected = init_fresh;
    if (state.compare_exchange_strong(expected, init_running)) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        // A process that dies holding the lock must not lock every other process out.
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        const int rc = pthread_mutex_init(shared_mutex(segment), &attr);
        pthread_mutexattr_destroy(&attr);
        if (rc != 0) fail("pthread_mutex_init", rc);
        segment->magic = bus_magic;
        segment->version = bus_layout_version;
        segment->size = sizeof(BusSegment);
        state.store(init_ready, std::memory_order_release);
        wake_all(&segment->init_state);
        return true;
    }
    for (int step = 0; step < init_wait_steps && state.load() != init_ready; ++step) {
        const timespec pause{0, init_wait_step_ns};
        futex(&segment->init_state, FUTEX_WAIT, init_running, &pause);
    }
    return state.load(std::memory_order_acquire) == init_ready;
}

}  // namespace

BusSegment* bus_os_map(const char* name, const char** why) {
    std::snprintf(g_os.shm_name, sizeof g_os.shm_name, "/canhub-bus-%s", name);
    for (int attempt = 0; attempt < map_attempts; ++attempt) {
        const int fd = shm_open(g_os.shm_name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            *why = "shm_open failed";
            return nullptr;
        }
        // Every opener sizes a new object itself, so none maps it before it has its size; an
        // object of another size belongs to a build with another layout and is left alone.
        struct stat info;
        if (fstat(fd, &info) != 0 ||
            (info.st_size == 0 && ftruncate(fd, sizeof(BusSegment)) != 0) ||
            (info.st_size != 0 && info.st_size != static_cast<off_t>(sizeof(BusSegment)))) {
            close(fd);
            *why = "the shared memory object has another size";
            return nullptr;
        }
        void* memory = mmap(nullptr, sizeof(BusSegment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (memory == MAP_FAILED) {
            *why = "mmap failed";
            return nullptr;
        }
        auto* segment = static_cast<BusSegment*>(memory);
        if (!initialise(segment) || segment->magic != bus_magic ||
            segment->version != bus_layout_version || segment->size != sizeof(BusSegment)) {
            munmap(memory, sizeof(BusSegment));
            *why = "the segment was never initialised or has another layout";
            return nullptr;
        }
        g_os.segment = segment;
        bus_os_lock();
        // The last process left between our open and our lock, and removed the name: this
        // segment is no one's any more, the next open makes a fresh one.
        if (segment->retired == 0) return segment;
        bus_os_unlock();
        bus_os_unmap();
    }
    *why = "the segment kept being retired";
    return nullptr;
}

bool bus_os_remove_name() {
    shm_unlink(g_os.shm_name);
    return true;
}

void bus_os_unmap() {
    if (g_os.segment == nullptr) return;
    munmap(g_os.segment, sizeof(BusSegment));
    g_os.segment = nullptr;
}

void bus_os_lock() {
    pthread_mutex_t* mutex = shared_mutex(g_os.segment);
    const int rc = pthread_mutex_lock(mutex);
    // The previous holder died. Appends count a frame only once it is complete, so the ring is
    // consistent and the lock can be taken over.
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(mutex);
        return;
    }
    if (rc != 0) fail("pthread_mutex_lock on the bus", rc);
}

void bus_os_unlock() {
    const int rc = pthread_mutex_unlock(shared_mutex(g_os.segment));
    if (rc != 0) fail("pthread_mutex_unlock on the bus", rc);
}

// The futex word is in the segment, so nothing needs making per attachment.
bool bus_os_open_wait(int slot, uint64_t token) {
    (void)slot;
    (void)token;
    return true;
}

void bus_os_close_wait() {}

void bus_os_signal(int slot, uint64_t token) {
    (void)token;
    wake_all(&g_os.segment->peers[slot].wake);
}

void bus_os_sleep(int slot, uint32_t seen, int64_t timeout_ns) {
    timespec timeout{static_cast<time_t>(timeout_ns / 1000000000),
                     static_cast<long>(timeout_ns % 1000000000)};
    // Returns at once when the word already moved on; EINTR and spurious returns are fine, as
    // the caller looks at the ring again either way.
    futex(&g_os.segment->peers[slot].wake, FUTEX_WAIT, seen, timeout_ns < 0 ? nullptr : &timeout);
}

int64_t bus_os_now_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

uint32_t bus_os_pid() { return static_cast<uint32_t>(getpid()); }

bool bus_os_pid_alive(uint32_t pid) {
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool bus_os_thread_start(void (*body)()) {
    g_os.body = body;
    auto trampoline = [](void*) -> void* {
        g_os.body();
        return nullptr;
    };
    return pthread_create(&g_os.thread, nullptr, trampoline, nullptr) == 0;
}

void bus_os_thread_join() {
    const int rc = pthread_join(g_os.thread, nullptr);
    if (rc != 0) fail("pthread_join", rc);
}

// Nothing to arrange: unload_bus below runs at exit and at dlclose alike. An atexit handler
// would not do, as some run-time wrappers (ThreadSanitizer's) run it after the library was
// unloaded.
void bus_os_at_exit() {}

bool bus_os_exit_after_threads() { return false; }

namespace {

// Runs when the library is unloaded, at process exit or at dlclose: the receiving thread must
// not outlive the code it runs.
__attribute__((destructor)) void unload_bus() { bus_exit(); }

}  // namespace

}  // namespace sim
