// The process helpers of the shared-bus tests on Windows: CreateProcessA beside the test
// program's own file.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <cstring>

#include "tests/sim_wire_spawn.h"

bool peer_start(const char* const* args, int count, PeerProcess* out) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0 || length >= sizeof path) return false;
    char* slash = std::strrchr(path, '\\');
    if (slash == nullptr) return false;
    std::snprintf(slash + 1, sizeof path - static_cast<size_t>(slash + 1 - path), "sim_wire_peer.exe");
    // The peer's arguments never hold spaces or quotes, so plain joining is its command line.
    char command[2048];
    int used = std::snprintf(command, sizeof command, "\"%s\"", path);
    for (int i = 0; i < count && used > 0 && used < static_cast<int>(sizeof command); ++i) {
        used += std::snprintf(command + used, sizeof command - static_cast<size_t>(used), " %s", args[i]);
    }
    if (used <= 0 || used >= static_cast<int>(sizeof command)) return false;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessA(path, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        return false;
    }
    CloseHandle(info.hThread);
    out->id = reinterpret_cast<int64_t>(info.hProcess);
    return true;
}

int peer_wait(PeerProcess* peer, uint32_t timeout_ms) {
    HANDLE process = reinterpret_cast<HANDLE>(peer->id);
    int result = -1;
    if (WaitForSingleObject(process, timeout_ms) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        result = static_cast<int>(code);
    } else {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, INFINITE);
    }
    CloseHandle(process);
    peer->id = 0;
    return result;
}

// Both the process environment (which CreateProcessA passes on) and the C runtime's copy (which
// getenv reads) are updated.
void set_environment(const char* name, const char* value) {
    SetEnvironmentVariableA(name, value);
    char assignment[512];
    std::snprintf(assignment, sizeof assignment, "%s=%s", name, value != nullptr ? value : "");
    _putenv(assignment);
}

uint32_t this_process_id() {
    return GetCurrentProcessId();
}

int thread_count() {
    return -1;
}

bool wire_objects_exist(const char* bus) {
    char name[320];
    wire_object_name(bus, name, sizeof name);
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (mapping == nullptr) return false;
    CloseHandle(mapping);
    return true;
}

void wire_object_name(const char* bus, char* out, int size) {
    // The SID by the system's own conversion, so the test does not share the adapter's.
    char* sid = nullptr;
    HANDLE token = nullptr;
    alignas(8) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD needed = 0;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        if (GetTokenInformation(token, TokenUser, user, sizeof user, &needed)) {
            ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &sid);
        }
        CloseHandle(token);
    }
    std::snprintf(out, static_cast<size_t>(size), "Local\\canhub-bus-%s-%s", sid != nullptr ? sid : "?", bus);
    if (sid != nullptr) LocalFree(sid);
}

namespace {

// The squatting objects live while these handles are open.
HANDLE g_squat_mapping = nullptr;
HANDLE g_squat_mutex = nullptr;
HANDLE g_held_mutex = nullptr;
HANDLE g_squat_event = nullptr;
// The mappings of segment_map's views: a name lives while a handle to its object is open, and
// under Wine a view alone does not keep it, so a view keeps its handle as a process's own would.
struct MappedView {
    void* view;
    HANDLE mapping;
};
MappedView g_views[4] = {};

}  // namespace

bool squat_object(const char* bus, unsigned mode, int64_t size, bool garbage) {
    char name[320];
    wire_object_name(bus, name, sizeof name);
    // A null access list lets everyone in, which is what a mode other than 0600 stands for.
    SECURITY_DESCRIPTOR open_to_all;
    InitializeSecurityDescriptor(&open_to_all, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&open_to_all, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &open_to_all, FALSE};
    SECURITY_ATTRIBUTES* chosen = mode == 0600 ? nullptr : &attributes;
    // A file mapping of the paging file cannot be empty; one page stands for "never sized".
    const int64_t bytes = size > 0 ? size : 4096;
    g_squat_mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, chosen, PAGE_READWRITE, 0, static_cast<DWORD>(bytes), name);
    if (g_squat_mapping == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return false;
    char lock_name[340];
    std::snprintf(lock_name, sizeof lock_name, "%s-lock", name);
    g_squat_mutex = CreateMutexA(chosen, FALSE, lock_name);
    if (garbage) {
        void* view = MapViewOfFile(g_squat_mapping, FILE_MAP_ALL_ACCESS, 0, 0, 4096);
        if (view == nullptr) return false;
        std::memset(view, 0xA5, 4096);
        UnmapViewOfFile(view);
    }
    return g_squat_mutex != nullptr;
}

void unsquat_object(const char* bus) {
    (void)bus;
    if (g_squat_mapping != nullptr) CloseHandle(g_squat_mapping);
    if (g_squat_mutex != nullptr) CloseHandle(g_squat_mutex);
    if (g_squat_event != nullptr) CloseHandle(g_squat_event);
    g_squat_mapping = nullptr;
    g_squat_mutex = nullptr;
    g_squat_event = nullptr;
}

bool squat_wake_name(const char* bus, uint64_t token) {
    char name[360];
    wire_object_name(bus, name, sizeof name - 24);
    char* const end = name + std::strlen(name);
    std::snprintf(end, 24, "-rx-%llx", static_cast<unsigned long long>(token));
    g_squat_event = CreateEventA(nullptr, FALSE, FALSE, name);
    return g_squat_event != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
}

sim::WireSegment* segment_map(const char* bus) {
    char name[320];
    wire_object_name(bus, name, sizeof name);
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
    if (mapping == nullptr) return nullptr;
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(sim::WireSegment));
    for (MappedView& kept : g_views) {
        if (view == nullptr || kept.view != nullptr) continue;
        kept = MappedView{view, mapping};
        return static_cast<sim::WireSegment*>(view);
    }
    if (view != nullptr) UnmapViewOfFile(view);
    CloseHandle(mapping);
    return nullptr;
}

void segment_unmap(sim::WireSegment* segment) {
    if (segment == nullptr) return;
    UnmapViewOfFile(segment);
    for (MappedView& kept : g_views) {
        if (kept.view != segment) continue;
        CloseHandle(kept.mapping);
        kept = MappedView{};
    }
}

bool truncate_object(const char* bus, int64_t size) {
    (void)bus;
    (void)size;
    return false;
}

bool segment_lock(const char* bus, sim::WireSegment* segment) {
    (void)segment;
    char name[340];
    wire_object_name(bus, name, sizeof name - 8);
    std::strcat(name, "-lock");
    g_held_mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
    if (g_held_mutex == nullptr) return false;
    const DWORD result = WaitForSingleObject(g_held_mutex, INFINITE);
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

void segment_unlock(sim::WireSegment* segment) {
    (void)segment;
    ReleaseMutex(g_held_mutex);
    CloseHandle(g_held_mutex);
    g_held_mutex = nullptr;
}

bool peer_wait_stopped(PeerProcess* peer, const char* bus, uint32_t timeout_ms) {
    (void)peer;
    char name[340];
    wire_object_name(bus, name, sizeof name - 8);
    std::strcat(name, "-lock");
    // The peer may be the bus's first process, still making its objects.
    uint32_t waited = 0;
    HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
    for (; mutex == nullptr && waited <= timeout_ms; waited += 10) {
        Sleep(10);
        mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
    }
    if (mutex == nullptr) return false;
    bool held = false;
    for (; waited <= timeout_ms && !held; waited += 10) {
        const DWORD result = WaitForSingleObject(mutex, 0);
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
            ReleaseMutex(mutex);
            Sleep(10);
        } else {
            held = result == WAIT_TIMEOUT;
        }
    }
    CloseHandle(mutex);
    return held;
}

void peer_continue(PeerProcess* peer) {
    (void)peer;
}

void peer_kill(PeerProcess* peer) {
    TerminateProcess(reinterpret_cast<HANDLE>(peer->id), 9);
}

bool peer_start_as_other_user(const char* const* args, int count, PeerProcess* out) {
    (void)args;
    (void)count;
    (void)out;
    return false;
}

void stop_self(uint32_t ms) {
    Sleep(ms);
}

bool squat_named_object(const char* name) {
    (void)name;
    return false;
}

bool open_named_object(const char* name) {
    (void)name;
    return false;
}
