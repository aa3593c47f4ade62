// The Win32 implementation of the platform layer: thin wrappers over kernel events, an SRW lock
// and Sleep. An event handle is the kernel HANDLE itself, so the vendor library can signal it.
//
// In checked builds (CANHUB_CHECKED) a call on a bad handle aborts with the failing call and
// GetLastError(), because that is a handle-lifetime fault in our code that a test must not pass
// over. Elsewhere such failures are ignored, as the caller has no better way to handle them.
#include "platform/platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

static_assert(sizeof(PlatEvent) == sizeof(HANDLE));

// Counts the signals made through this layer; SetEvent calls made by other modules are not seen.
constinit std::atomic<int64_t> g_signal_count{0};
constinit std::atomic<int64_t> g_wait_count{0};

#if defined(CANHUB_CHECKED)
[[noreturn]] void fail(const char* call) {
    const DWORD error = GetLastError();
    std::fprintf(stderr, "platform: %s failed (error %lu)\n", call, static_cast<unsigned long>(error));
    std::fflush(stderr);
    std::abort();
}
#endif

void check(BOOL ok, const char* call) {
#if defined(CANHUB_CHECKED)
    if (!ok) fail(call);
#else
    (void)ok;
    (void)call;
#endif
}

PlatWait wait_result(DWORD result, const char* call) {
    switch (result) {
        case WAIT_OBJECT_0: return plat_wait_first;
        case WAIT_OBJECT_0 + 1: return plat_wait_second;
        case WAIT_TIMEOUT: return plat_wait_timeout;
        default: break;
    }
#if defined(CANHUB_CHECKED)
    // A closed handle is a lifetime fault; other failures (a duplicated handle in the set, say)
    // are reported to the caller as plat_wait_failed.
    if (result == WAIT_FAILED && GetLastError() == ERROR_INVALID_HANDLE) fail(call);
#else
    (void)call;
#endif
    return plat_wait_failed;
}

}  // namespace

// Creation may fail for want of resources; that is an outcome the caller handles, not a fault.
PlatEvent plat_event_create() {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return event != nullptr ? static_cast<PlatEvent>(event) : plat_no_event;
}

void plat_event_signal(PlatEvent event) {
    g_signal_count.fetch_add(1, std::memory_order_relaxed);
    check(SetEvent(static_cast<HANDLE>(event)), "SetEvent");
}

// Destroying plat_no_event does nothing, so cleanup code need not test for it.
void plat_event_destroy(PlatEvent event) {
    if (event == plat_no_event) return;
    check(CloseHandle(static_cast<HANDLE>(event)), "CloseHandle");
}

// A wait on plat_no_event fails without asking the kernel, so that it is plat_wait_failed in
// checked builds too, as in the POSIX layer.
PlatWait plat_event_wait(PlatEvent event, uint32_t timeout_ms) {
    g_wait_count.fetch_add(1, std::memory_order_relaxed);
    if (event == plat_no_event) return plat_wait_failed;
    return wait_result(WaitForSingleObject(static_cast<HANDLE>(event), timeout_ms), "WaitForSingleObject");
}

PlatWait plat_event_wait_either(PlatEvent first, PlatEvent second, uint32_t timeout_ms) {
    g_wait_count.fetch_add(1, std::memory_order_relaxed);
    if (first == plat_no_event || second == plat_no_event) return plat_wait_failed;
    const HANDLE set[2] = {static_cast<HANDLE>(first), static_cast<HANDLE>(second)};
    return wait_result(WaitForMultipleObjects(2, set, FALSE, timeout_ms), "WaitForMultipleObjects");
}

int plat_events_alive() {
    return -1;
}

int64_t plat_event_signal_count() {
    return g_signal_count.load(std::memory_order_relaxed);
}

int64_t plat_event_wait_count() {
    return g_wait_count.load(std::memory_order_relaxed);
}

// A zero-filled SRWLOCK is SRWLOCK_INIT, so a zero-filled PlatLock is an unlocked lock.
static_assert(sizeof(SRWLOCK) <= sizeof(PlatLock::opaque));
static_assert(alignof(SRWLOCK) <= alignof(PlatLock));

void plat_lock(PlatLock& lock) {
    AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(lock.opaque));
}

void plat_unlock(PlatLock& lock) {
    ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(lock.opaque));
}

bool plat_trylock(PlatLock& lock) {
    return TryAcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(lock.opaque)) != 0;
}

void plat_sleep_ms(uint32_t ms) {
    Sleep(ms);
}
