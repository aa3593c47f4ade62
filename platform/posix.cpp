// The POSIX implementation of the platform layer: auto-reset events that behave like Win32 kernel
// events, built on one process-wide pthread mutex and fixed pools, so that the native build (and
// its sanitizers) exercises the same wait semantics as Windows without touching the heap.
//
// Natively this file is built as its own shared library: the driver library and the virtual
// adapter library must see one event pool, or an event created by one could not be signalled by
// the other.
#include "platform/platform.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// Events a process can hold at once. The driver needs a handful per open channel, so this is far
// more than any real use; running out makes plat_event_create return plat_no_event.
constexpr int event_pool_size = 256;
// Wait calls that can be in progress at once with their own condition variable. More concurrent
// waits still work: they share one broadcast condition variable (see g_overflow_cond).
constexpr int waiter_pool_size = 128;
// Waits that can be linked to one event at once; further waits on it also use the overflow path.
constexpr int event_waiter_slots = 16;

// The low 16 bits of a handle hold the pool index plus one (so no handle is null), the bits
// above it the slot's generation when the handle was made. A destroyed slot advances its
// generation on reuse, so an old handle never names the new event and every use of it is caught.
constexpr uint64_t handle_index_bits = 16;
static_assert(event_pool_size < (1 << handle_index_bits));
static_assert(sizeof(PlatEvent) == sizeof(uint64_t));

struct EventSlot {
    uint32_t generation;  // of the current or last event in this slot
    bool live;
    bool signalled;
    uint16_t linked_count;
    uint32_t waiting;                     // every wait in progress on this event, linked or overflow
    uint16_t linked[event_waiter_slots];  // waiter records to wake on a signal
};

struct WaiterSlot {
    pthread_cond_t cond;  // set up with CLOCK_MONOTONIC on first use
    bool ready;
    bool busy;
};

// Guards everything below. Held only for short bookkeeping; never while calling out.
constinit pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit EventSlot g_events[event_pool_size] = {};
constinit WaiterSlot g_waiters[waiter_pool_size] = {};
constinit int g_events_alive = 0;
// Waits that found no waiter record or no room on an event sleep here; every signal broadcasts
// it while any such wait exists. This only costs wake-ups, never correctness.
constinit pthread_cond_t g_overflow_cond = PTHREAD_COND_INITIALIZER;
constinit bool g_overflow_ready = false;
constinit int g_overflow_waiting = 0;

// Read without the mutex by plat_event_signal_count and plat_event_wait_count, hence atomic.
constinit std::atomic<int64_t> g_signal_count{0};
constinit std::atomic<int64_t> g_wait_count{0};

constexpr uint32_t infinite_timeout = 0xFFFFFFFFu;  // as Win32's INFINITE

// Puts errno back as it was when the scope began.
struct SavedErrno {
    int value = errno;
    ~SavedErrno() {
        errno = value;
    }
};

[[noreturn]] void fail(const char* call, const char* what) {
    std::fprintf(stderr, "platform: %s %s\n", call, what);
    std::fflush(stderr);
    std::abort();
}

// Finds the live slot a handle names, or aborts: using an event after destroying it is a lifetime
// fault in the caller that must fail loudly rather than touch some other event.
int slot_of(PlatEvent event, const char* call) {
    const auto value = reinterpret_cast<uint64_t>(event);
    const uint64_t low = value & ((uint64_t{1} << handle_index_bits) - 1);
    if (low == 0 || low > event_pool_size) fail(call, "on a handle that is not an event");
    const int index = static_cast<int>(low - 1);
    const EventSlot& slot = g_events[index];
    if (!slot.live || slot.generation != static_cast<uint32_t>(value >> handle_index_bits)) {
        fail(call, "on a destroyed event");
    }
    return index;
}

void init_monotonic_cond(pthread_cond_t& cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond, &attr);
    pthread_condattr_destroy(&attr);
}

timespec deadline_after(uint32_t timeout_ms) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    now.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    now.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (now.tv_nsec >= 1000000000L) {
        now.tv_sec += 1;
        now.tv_nsec -= 1000000000L;
    }
    return now;
}

// Takes a waiter record and links it to every event of the set, or returns -1 when that cannot
// be done (no free record, or an event's list is full) and the wait must use the overflow path.
int link_waiter(const int* slots, int count) {
    for (int i = 0; i < count; ++i) {
        if (g_events[slots[i]].linked_count >= event_waiter_slots) return -1;
    }
    int record = -1;
    for (int i = 0; i < waiter_pool_size; ++i) {
        if (!g_waiters[i].busy) {
            record = i;
            break;
        }
    }
    if (record < 0) return -1;
    WaiterSlot& waiter = g_waiters[record];
    if (!waiter.ready) {
        init_monotonic_cond(waiter.cond);
        waiter.ready = true;
    }
    waiter.busy = true;
    for (int i = 0; i < count; ++i) {
        EventSlot& event = g_events[slots[i]];
        event.linked[event.linked_count++] = static_cast<uint16_t>(record);
    }
    return record;
}

void unlink_waiter(int record, const int* slots, int count) {
    for (int i = 0; i < count; ++i) {
        EventSlot& event = g_events[slots[i]];
        for (int k = 0; k < event.linked_count; ++k) {
            if (event.linked[k] == record) {
                event.linked[k] = event.linked[--event.linked_count];
                break;
            }
        }
    }
    g_waiters[record].busy = false;
}

// Consumes the first signalled event of the set, in set order, as WaitForMultipleObjects does.
// Returns its position or -1.
int take_signalled(const int* slots, int count) {
    for (int i = 0; i < count; ++i) {
        if (g_events[slots[i]].signalled) {
            g_events[slots[i]].signalled = false;
            return i;
        }
    }
    return -1;
}

PlatWait wait_set(const PlatEvent* handles, int count, uint32_t timeout_ms, const char* call) {
    // The clock and the condition variable report through their results, but errno is the
    // host's: keep whatever they might leave there out of it, as Windows' waits do.
    const SavedErrno keep_errno;
    g_wait_count.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
        if (handles[i] == plat_no_event) return plat_wait_failed;
    }
    const timespec deadline = deadline_after(timeout_ms == infinite_timeout ? 0 : timeout_ms);

    pthread_mutex_lock(&g_mutex);
    int slots[2];
    for (int i = 0; i < count; ++i) slots[i] = slot_of(handles[i], call);
    // Windows refuses a set that names one event twice; so do we, so code that works here works
    // there.
    if (count == 2 && slots[0] == slots[1]) {
        pthread_mutex_unlock(&g_mutex);
        return plat_wait_failed;
    }

    int taken = take_signalled(slots, count);
    if (taken < 0 && timeout_ms != 0) {
        const int record = link_waiter(slots, count);
        pthread_cond_t* cond = &g_overflow_cond;
        if (record >= 0) {
            cond = &g_waiters[record].cond;
        } else {
            if (!g_overflow_ready) {
                init_monotonic_cond(g_overflow_cond);
                g_overflow_ready = true;
            }
            ++g_overflow_waiting;
        }
        for (int i = 0; i < count; ++i) ++g_events[slots[i]].waiting;

        while (taken < 0) {
            const int rc = timeout_ms == infinite_timeout ? pthread_cond_wait(cond, &g_mutex)
                                                          : pthread_cond_timedwait(cond, &g_mutex, &deadline);
            // A signal that raced with the deadline still counts, as it would on Windows.
            taken = take_signalled(slots, count);
            if (rc == ETIMEDOUT) break;
        }

        for (int i = 0; i < count; ++i) --g_events[slots[i]].waiting;
        if (record >= 0) {
            unlink_waiter(record, slots, count);
        } else {
            --g_overflow_waiting;
        }
    }
    pthread_mutex_unlock(&g_mutex);

    if (taken == 0) return plat_wait_first;
    if (taken == 1) return plat_wait_second;
    return plat_wait_timeout;
}

}  // namespace

PlatEvent plat_event_create() {
    pthread_mutex_lock(&g_mutex);
    // The lowest free slot is reused at once; the generation keeps old handles apart from it.
    int index = -1;
    for (int i = 0; i < event_pool_size; ++i) {
        if (!g_events[i].live) {
            index = i;
            break;
        }
    }
    PlatEvent event = plat_no_event;
    if (index >= 0) {
        EventSlot& slot = g_events[index];
        slot.generation += 1;
        slot.live = true;
        slot.signalled = false;
        slot.linked_count = 0;
        slot.waiting = 0;
        ++g_events_alive;
        const uint64_t value =
            (uint64_t{slot.generation} << handle_index_bits) | static_cast<uint64_t>(index + 1);
        event = reinterpret_cast<PlatEvent>(value);
    }
    pthread_mutex_unlock(&g_mutex);
    return event;
}

void plat_event_signal(PlatEvent event) {
    if (event == plat_no_event) fail("plat_event_signal", "on no event");
    pthread_mutex_lock(&g_mutex);
    EventSlot& slot = g_events[slot_of(event, "plat_event_signal")];
    slot.signalled = true;
    g_signal_count.fetch_add(1, std::memory_order_relaxed);
    // Every linked wait is woken; the first to get the mutex resets the event and the others find
    // it clear and sleep again, exactly one wait being released per signal.
    for (int k = 0; k < slot.linked_count; ++k) {
        pthread_cond_signal(&g_waiters[slot.linked[k]].cond);
    }
    if (g_overflow_waiting > 0) pthread_cond_broadcast(&g_overflow_cond);
    pthread_mutex_unlock(&g_mutex);
}

// Destroying plat_no_event does nothing, so cleanup code need not test for it.
void plat_event_destroy(PlatEvent event) {
    if (event == plat_no_event) return;
    pthread_mutex_lock(&g_mutex);
    EventSlot& slot = g_events[slot_of(event, "plat_event_destroy")];
    // The waiting thread would wake on whatever event takes the slot next, so this is the same
    // lifetime fault as using a destroyed event.
    if (slot.waiting > 0) fail("plat_event_destroy", "on an event a thread is waiting on");
    slot.live = false;
    slot.signalled = false;
    --g_events_alive;
    pthread_mutex_unlock(&g_mutex);
}

PlatWait plat_event_wait(PlatEvent event, uint32_t timeout_ms) {
    return wait_set(&event, 1, timeout_ms, "plat_event_wait");
}

PlatWait plat_event_wait_either(PlatEvent first, PlatEvent second, uint32_t timeout_ms) {
    const PlatEvent set[2] = {first, second};
    return wait_set(set, 2, timeout_ms, "plat_event_wait_either");
}

int plat_events_alive() {
    pthread_mutex_lock(&g_mutex);
    const int alive = g_events_alive;
    pthread_mutex_unlock(&g_mutex);
    return alive;
}

int64_t plat_event_signal_count() {
    return g_signal_count.load(std::memory_order_relaxed);
}

int64_t plat_event_wait_count() {
    return g_wait_count.load(std::memory_order_relaxed);
}

// On glibc PTHREAD_MUTEX_INITIALIZER is all zero bytes, so a zero-filled PlatLock already holds an
// unlocked default mutex and never needs pthread_mutex_init or pthread_mutex_destroy.
static_assert(sizeof(pthread_mutex_t) <= sizeof(PlatLock::opaque));
static_assert(alignof(pthread_mutex_t) <= alignof(PlatLock));
#if defined(__GLIBC__)
namespace {
constexpr pthread_mutex_t zero_mutex_check = PTHREAD_MUTEX_INITIALIZER;
static_assert(zero_mutex_check.__data.__lock == 0 && zero_mutex_check.__data.__count == 0 &&
                  zero_mutex_check.__data.__owner == 0 && zero_mutex_check.__data.__kind == 0,
              "a zero-filled pthread_mutex_t must be PTHREAD_MUTEX_INITIALIZER");
}  // namespace
#else
#error "PlatLock relies on a zero-filled pthread_mutex_t being unlocked; check this C library"
#endif

void plat_lock(PlatLock& lock) {
    if (pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(lock.opaque)) != 0) {
        fail("plat_lock", "failed");
    }
}

void plat_unlock(PlatLock& lock) {
    if (pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(lock.opaque)) != 0) {
        fail("plat_unlock", "failed");
    }
}

bool plat_trylock(PlatLock& lock) {
    const int rc = pthread_mutex_trylock(reinterpret_cast<pthread_mutex_t*>(lock.opaque));
    if (rc == EBUSY) return false;
    if (rc != 0) fail("plat_trylock", "failed");
    return true;
}

void plat_sleep_ms(uint32_t ms) {
    // The transmit path leaves the adapter's status in errno and then pauses; a signal during
    // the pause made nanosleep leave EINTR there instead, hiding the status from the host.
    const SavedErrno keep_errno;
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
