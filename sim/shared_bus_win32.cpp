// The system layer of the shared bus on Windows: a named file mapping backed by the paging file,
// a named mutex as the bus lock, and a named auto-reset event per attachment that writers set to
// wake its receiving thread. All names are in the session's Local\ namespace and derive from the
// bus name, so every process of the session that names the bus finds the same objects.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "sim/shared_bus.h"

namespace sim {
namespace {

// Generous: the lock is only ever held for a few hundred instructions.
constexpr DWORD lock_timeout_ms = 10000;

struct WinBus {
    char prefix[sizeof "Local\\canhub-bus-" + bus_name_max];
    HANDLE mutex;
    HANDLE mapping;
    BusSegment* segment;
    HANDLE own_event;  // this attachment's wake-up event
    int own_slot;
    // Handles to the other attachments' events, opened by name on first use and kept while the
    // slot's token stays the same. Used by writers only, under g_state.lock.
    HANDLE peer_events[bus_max_peers];
    uint64_t peer_tokens[bus_max_peers];
    HANDLE thread;
    void (*body)();
};

// Under g_state.lock, as every caller of this layer holds it.
constinit WinBus g_os = {};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "virtual adapter: %s failed (error %lu)\n", what,
                 static_cast<unsigned long>(GetLastError()));
    std::fflush(stderr);
    std::abort();
}

void event_name(char* out, size_t size, uint64_t token) {
    std::snprintf(out, size, "%s-rx-%llx", g_os.prefix, static_cast<unsigned long long>(token));
}

void close_handle(HANDLE& handle) {
    if (handle != nullptr) CloseHandle(handle);
    handle = nullptr;
}

// The thread holds a reference to this DLL (taken by bus_os_thread_start) and drops it as it
// ends, so a host that frees the library while attached cannot unload the code under it.
DWORD WINAPI trampoline(void* module) {
    g_os.body();
    if (module != nullptr) FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
    return 0;
}

}  // namespace

BusSegment* bus_os_map(const char* name, const char** why) {
    std::snprintf(g_os.prefix, sizeof g_os.prefix, "Local\\canhub-bus-%s", name);
    char lock_name[sizeof g_os.prefix + 8];
    std::snprintf(lock_name, sizeof lock_name, "%s-lock", g_os.prefix);
    g_os.mutex = CreateMutexA(nullptr, FALSE, lock_name);
    if (g_os.mutex == nullptr) {
        *why = "CreateMutexA failed";
        return nullptr;
    }
    // The header is made under the lock, so no process sees a half-made one.
    bus_os_lock();
    // A mapping backed by the paging file starts zero-filled and lives while any process has a
    // handle to it, so the system removes it after the last process left.
    g_os.mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      sizeof(BusSegment), g_os.prefix);
    void* memory = g_os.mapping != nullptr
                       ? MapViewOfFile(g_os.mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(BusSegment))
                       : nullptr;
    auto* segment = static_cast<BusSegment*>(memory);
    if (segment != nullptr && segment->magic == 0) {
        segment->magic = bus_magic;
        segment->version = bus_layout_version;
        segment->size = sizeof(BusSegment);
    }
    if (segment == nullptr || segment->magic != bus_magic ||
        segment->version != bus_layout_version || segment->size != sizeof(BusSegment)) {
        *why = segment == nullptr ? "the file mapping could not be mapped"
                                  : "the file mapping has another layout";
        bus_os_unlock();
        g_os.segment = segment;
        bus_os_unmap();
        return nullptr;
    }
    g_os.segment = segment;
    return segment;
}

bool bus_os_remove_name() { return false; }

void bus_os_unmap() {
    if (g_os.segment != nullptr) UnmapViewOfFile(g_os.segment);
    g_os.segment = nullptr;
    close_handle(g_os.mapping);
    close_handle(g_os.mutex);
    for (int i = 0; i < bus_max_peers; ++i) {
        close_handle(g_os.peer_events[i]);
        g_os.peer_tokens[i] = 0;
    }
}

void bus_os_lock() {
    const DWORD result = WaitForSingleObject(g_os.mutex, lock_timeout_ms);
    // An abandoned mutex was held by a thread that ended, or a process that did: appends count a
    // frame only once it is complete, so the ring is consistent and the lock is ours.
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) fail("waiting for the bus lock");
}

void bus_os_unlock() {
    if (!ReleaseMutex(g_os.mutex)) fail("ReleaseMutex on the bus lock");
}

bool bus_os_open_wait(int slot, uint64_t token) {
    char name[sizeof g_os.prefix + 24];
    event_name(name, sizeof name, token);
    g_os.own_event = CreateEventA(nullptr, FALSE, FALSE, name);
    g_os.own_slot = slot;
    return g_os.own_event != nullptr;
}

void bus_os_close_wait() { close_handle(g_os.own_event); }

void bus_os_signal(int slot, uint64_t token) {
    if (slot == g_os.own_slot && g_os.own_event != nullptr) {
        SetEvent(g_os.own_event);
        return;
    }
    if (g_os.peer_tokens[slot] != token) {
        close_handle(g_os.peer_events[slot]);
        char name[sizeof g_os.prefix + 24];
        event_name(name, sizeof name, token);
        // Fails when the attachment's process ended without detaching; it has no thread to wake.
        g_os.peer_events[slot] = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
        g_os.peer_tokens[slot] = token;
    }
    if (g_os.peer_events[slot] != nullptr) SetEvent(g_os.peer_events[slot]);
}

void bus_os_sleep(int slot, uint32_t seen, int64_t timeout_ns) {
    // The auto-reset event stays set for a wake-up given after the caller looked at the ring, so
    // the wake word needs no comparing here.
    (void)slot;
    (void)seen;
    const DWORD timeout_ms =
        timeout_ns < 0 ? INFINITE : static_cast<DWORD>((timeout_ns + 999999) / 1000000);
    WaitForSingleObject(g_os.own_event, timeout_ms);
}

int64_t bus_os_now_ns() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    const int64_t ticks = counter.QuadPart;
    const int64_t per_s = frequency.QuadPart;
    return ticks / per_s * 1000000000 + ticks % per_s * 1000000000 / per_s;
}

uint32_t bus_os_pid() { return GetCurrentProcessId(); }

bool bus_os_pid_alive(uint32_t pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}

bool bus_os_thread_start(void (*body)()) {
    g_os.body = body;
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCSTR>(&trampoline), &module)) {
        module = nullptr;
    }
    g_os.thread = CreateThread(nullptr, 0, trampoline, module, 0, nullptr);
    if (g_os.thread == nullptr && module != nullptr) FreeLibrary(module);
    return g_os.thread != nullptr;
}

void bus_os_thread_join() {
    if (WaitForSingleObject(g_os.thread, INFINITE) != WAIT_OBJECT_0) fail("joining the bus thread");
    close_handle(g_os.thread);
}

void bus_os_at_exit() {
    std::atexit([] { bus_exit(); });
}

// The DLL's exit functions run when it is unloaded. While attached the receiving thread pins it,
// so that happens only at process exit, after the system has ended every other thread.
bool bus_os_exit_after_threads() { return true; }

}  // namespace sim
