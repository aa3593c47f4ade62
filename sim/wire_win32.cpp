// The system layer of the shared bus on Windows: a named file mapping backed by the paging file,
// a named mutex as the wire lock, and a named auto-reset event per attachment that writers set to
// wake its receiving thread. All names are in the session's Local\ namespace and carry the user's
// SID besides the bus name, so every process of the user in the session that names the bus finds
// the same objects, and other users never meet them by accident.
//
// The objects are the user's own: made with a security descriptor that grants access to this
// user alone, and an object that already exists is used only when its owner is this user and its
// access list grants nobody else anything. So another user can neither read nor write the bus,
// nor prepare its objects for us.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <aclapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "sim/wire.h"
#include "sim/wire_segment.h"

namespace sim {
namespace {

// Room for the longest SID a token can carry, and the records around it.
constexpr DWORD sid_room = SECURITY_MAX_SID_SIZE;
constexpr DWORD token_user_room = sizeof(TOKEN_USER) + sid_room;
constexpr DWORD acl_room = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + sid_room;
// A descriptor read back from an existing object; ours holds one entry, a bigger one is refused.
constexpr DWORD read_descriptor_room = 1024;
// "S-1-" and up to 15 sub-authorities of 10 digits each.
constexpr int sid_text_room = 192;

struct WinWire {
    char prefix[sizeof "Local\\canhub-bus--" + sid_text_room + wire_name_max];
    HANDLE mutex;
    HANDLE mapping;
    HANDLE held;  // the mapping again, while off the bus after a fault (wire_os_hold)
    WireSegment* segment;
    HANDLE own_event;  // this attachment's wake-up event
    int own_slot;
    // Handles to the other attachments' events, opened by name on first use and kept while the
    // slot's token stays the same. Used by writers only, under g_state.lock.
    HANDLE peer_events[wire_max_peers];
    uint64_t peer_tokens[wire_max_peers];
    HANDLE thread;
    void (*body)();
    // This user, and a descriptor granting this user alone everything, made once.
    bool have_user;
    alignas(8) unsigned char user[token_user_room];
    alignas(8) unsigned char acl[acl_room];
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes;
    char sid_text[sid_text_room];
};

// Under g_state.lock, as every caller of this layer holds it.
constinit WinWire g_os = {};

PSID user_sid() {
    return reinterpret_cast<TOKEN_USER*>(g_os.user)->User.Sid;
}

// The SID in its usual text form, without the system's allocating conversion.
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

// The user of this process's token and the descriptor for the objects it makes.
bool prepare_user() {
    if (g_os.have_user) return true;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD needed = 0;
    const BOOL got = GetTokenInformation(token, TokenUser, g_os.user, sizeof g_os.user, &needed);
    CloseHandle(token);
    if (!got || !IsValidSid(user_sid())) return false;
    auto* acl = reinterpret_cast<ACL*>(g_os.acl);
    if (!InitializeAcl(acl, sizeof g_os.acl, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, user_sid()) ||
        !InitializeSecurityDescriptor(&g_os.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&g_os.descriptor, user_sid(), FALSE) ||
        !SetSecurityDescriptorDacl(&g_os.descriptor, TRUE, acl, FALSE)) {
        return false;
    }
    g_os.attributes.nLength = sizeof g_os.attributes;
    g_os.attributes.lpSecurityDescriptor = &g_os.descriptor;
    g_os.attributes.bInheritHandle = FALSE;
    format_sid(user_sid(), g_os.sid_text, sizeof g_os.sid_text);
    g_os.have_user = true;
    return true;
}

// Whether an object that existed before we asked for it is this user's own and private to it:
// owned by this user, with an access list whose every allowing entry names this user.
bool private_to_user(HANDLE object) {
    alignas(8) unsigned char buffer[read_descriptor_room];
    auto* descriptor = reinterpret_cast<PSECURITY_DESCRIPTOR>(buffer);
    DWORD needed = 0;
    if (!GetKernelObjectSecurity(object, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, descriptor,
                                 sizeof buffer, &needed)) {
        return false;
    }
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || owner == nullptr ||
        !EqualSid(owner, user_sid())) {
        return false;
    }
    BOOL present = FALSE;
    ACL* acl = nullptr;
    // No access list at all, or a null one, lets everyone in.
    if (!GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) || !present || acl == nullptr) {
        return false;
    }
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(acl, i, &entry)) return false;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if (!EqualSid(const_cast<DWORD*>(&allowed->SidStart), user_sid())) return false;
    }
    return true;
}

void event_name(char* out, size_t size, uint64_t token) {
    std::snprintf(out, size, "%s-rx-%llx", g_os.prefix, static_cast<unsigned long long>(token));
}

void close_handle(HANDLE& handle) {
    if (handle != nullptr) CloseHandle(handle);
    handle = nullptr;
}

void say_why(WireMapFailure* failure, const char* what) {
    std::snprintf(failure->why, sizeof failure->why, "%s %s (error %lu)", what, g_os.prefix,
                  static_cast<unsigned long>(GetLastError()));
}

void say_refused(WireMapFailure* failure, const char* what) {
    std::snprintf(failure->why, sizeof failure->why, "%s %s", what, g_os.prefix);
}

// The thread holds a reference to this DLL (taken by wire_os_thread_start) and drops it as it
// ends, so a host that frees the library while attached cannot unload the code under it.
DWORD WINAPI trampoline(void* module) {
    g_os.body();
    if (module != nullptr) FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
    return 0;
}

// One try at the objects; nullptr when they cannot be used.
WireSegment* map_once(WireMapFailure* failure) {
    char lock_name[sizeof g_os.prefix + 8];
    std::snprintf(lock_name, sizeof lock_name, "%s-lock", g_os.prefix);
    g_os.mutex = CreateMutexA(&g_os.attributes, FALSE, lock_name);
    if (g_os.mutex == nullptr) {
        say_why(failure, "cannot open the wire lock of");
        return nullptr;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS && !private_to_user(g_os.mutex)) {
        say_refused(failure, "the wire lock is not this user's own private object:");
        wire_os_unmap();
        return nullptr;
    }
    // The header is made under the lock, so no process sees a half-made one.
    const WireLock lock = wire_lock(WireLockUse::attach);
    if (lock != WireLock::taken) {
        failure->busy = lock == WireLock::busy;
        say_refused(failure,
                    lock == WireLock::busy ? "the wire lock stayed taken, of" : "the wire lock failed, of");
        wire_os_unmap();
        return nullptr;
    }
    // A mapping backed by the paging file starts zero-filled and lives while any process has a
    // handle to it, so the system removes it after the last process left.
    g_os.mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &g_os.attributes, PAGE_READWRITE, 0,
                                      sizeof(WireSegment), g_os.prefix);
    const bool existed = g_os.mapping != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
    if (g_os.mapping == nullptr) {
        say_why(failure, "cannot open the file mapping");
    } else if (existed && !private_to_user(g_os.mapping)) {
        say_refused(failure, "the file mapping is not this user's own private object:");
    } else {
        // The whole section, whose size (in pages) must be this build's segment's.
        g_os.segment = static_cast<WireSegment*>(MapViewOfFile(g_os.mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        MEMORY_BASIC_INFORMATION region{};
        SYSTEM_INFO system{};
        GetSystemInfo(&system);
        const SIZE_T page = system.dwPageSize;
        const SIZE_T pages = (sizeof(WireSegment) + page - 1) / page * page;
        if (g_os.segment == nullptr) {
            say_why(failure, "cannot map the file mapping");
        } else if (VirtualQuery(g_os.segment, &region, sizeof region) != sizeof region ||
                   region.RegionSize != pages) {
            say_refused(failure, "the file mapping has another size than this build's segment:");
            UnmapViewOfFile(g_os.segment);
            g_os.segment = nullptr;
        }
    }
    WireSegment* segment = g_os.segment;
    const WireHeader found = segment != nullptr ? wire_header(segment) : WireHeader::garbage;
    if (segment != nullptr && (found == WireHeader::garbage || found == WireHeader::retired)) {
        // Given up, or no bus in it, yet still named: the name lives as long as any process has
        // the mapping open, an idle one too, so waiting for a fresh one could keep this process
        // out for good. It is made afresh in place under the lock instead; the processes that
        // gave it up come back to it as they attach again. Tokens go on from where they were,
        // so a reader never takes a new writer for one it heard before.
        wire_setup(segment);
        std::atomic_ref<uint32_t>(segment->retired).store(0);
        std::fprintf(stderr, "virtual adapter: made the bus in %s afresh, as it %s\n", g_os.prefix,
                     found == WireHeader::retired ? "was given up" : "held no sound bus");
    } else if (found == WireHeader::unset) {
        wire_start_tokens(segment, wire_os_now_ns());
        wire_setup(segment);
    }
    const WireHeader header = segment != nullptr ? wire_header(segment) : WireHeader::garbage;
    if (segment != nullptr && header != WireHeader::sound) {
        say_refused(failure, "no bus of this build (another layout) is in the file mapping");
        segment = nullptr;
    }
    if (segment == nullptr) {
        wire_unlock(WireLockUse::attach);
        wire_os_unmap();
    }
    return segment;
}

}  // namespace

const char* wire_os_object_name() {
    return g_os.prefix;
}

WireSegment* wire_os_map(const char* name, WireMapFailure* failure) {
    *failure = WireMapFailure{};
    if (!prepare_user()) {
        std::snprintf(g_os.prefix, sizeof g_os.prefix, "Local\\canhub-bus-?-%s", name);
        say_why(failure, "cannot read this process's user for");
        return nullptr;
    }
    std::snprintf(g_os.prefix, sizeof g_os.prefix, "Local\\canhub-bus-%s-%s", g_os.sid_text, name);
    return map_once(failure);
}

// No name to remove: the objects go with the last handle. The mark sends every process still on
// the segment to a fresh one once they all have left it.
bool wire_os_retire() {
    uint32_t expected = 0;
    return std::atomic_ref<uint32_t>(g_os.segment->retired).compare_exchange_strong(expected, 1);
}

void wire_os_remove_name() {}

void wire_os_hold() {
    if (g_os.held != nullptr || g_os.mapping == nullptr) return;
    const HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, g_os.mapping, self, &g_os.held, 0, FALSE, DUPLICATE_SAME_ACCESS))
        g_os.held = nullptr;
}

void wire_os_let_go() {
    close_handle(g_os.held);
}

void wire_os_unmap() {
    // The other attachments' wake-up objects go first: once the last process let go of the
    // segment, nobody holds a name of it, and a segment made after it meets none of them taken.
    for (int i = 0; i < wire_max_peers; ++i) {
        close_handle(g_os.peer_events[i]);
        g_os.peer_tokens[i] = 0;
    }
    if (g_os.segment != nullptr) UnmapViewOfFile(g_os.segment);
    g_os.segment = nullptr;
    close_handle(g_os.mapping);
    close_handle(g_os.mutex);
}

WireLock wire_os_lock(WireLockUse use, uint32_t wait_ms) {
    // One mutex for every use: a thread of this process waiting for it is kept out like any
    // other process's.
    (void)use;
    const DWORD result = WaitForSingleObject(g_os.mutex, wait_ms);
    // An abandoned mutex was held by a thread that ended, or a process that did: appends count a
    // frame only once it is complete, so the ring is consistent and the lock is ours.
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) return WireLock::taken;
    // The holder is alive (a process that ended would have abandoned the mutex).
    if (result == WAIT_TIMEOUT) return WireLock::busy;
    return WireLock::broken;
}

void wire_os_unlock(WireLockUse use) {
    (void)use;
    ReleaseMutex(g_os.mutex);
}

// A section never shrinks under its views.
bool wire_os_segment_lost() {
    return false;
}

// A name lives while any process has its object open, so it cannot name another meanwhile.
bool wire_os_still_named() {
    return true;
}

bool wire_os_open_wait(int slot, uint64_t token) {
    char name[sizeof g_os.prefix + 24];
    event_name(name, sizeof name, token);
    g_os.own_event = CreateEventA(&g_os.attributes, FALSE, FALSE, name);
    // A fresh token's event cannot exist yet: one that does was made by someone else.
    if (g_os.own_event != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) close_handle(g_os.own_event);
    g_os.own_slot = slot;
    return g_os.own_event != nullptr;
}

void wire_os_close_wait() {
    close_handle(g_os.own_event);
}

void wire_os_signal(int slot, uint64_t token) {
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

void wire_os_sleep(int slot, uint32_t seen, int64_t timeout_ns) {
    // The auto-reset event stays set for a wake-up given after the caller looked at the ring, so
    // the wake word needs no comparing here.
    (void)slot;
    (void)seen;
    const DWORD timeout_ms = timeout_ns < 0 ? INFINITE : static_cast<DWORD>((timeout_ns + 999999) / 1000000);
    WaitForSingleObject(g_os.own_event, timeout_ms);
}

int64_t wire_os_now_ns() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    const int64_t ticks = counter.QuadPart;
    const int64_t per_s = frequency.QuadPart;
    return ticks / per_s * 1000000000 + ticks % per_s * 1000000000 / per_s;
}

uint32_t wire_os_pid() {
    return GetCurrentProcessId();
}

bool wire_os_pid_alive(uint32_t pid) {
    if (pid == 0) return false;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}

bool wire_os_thread_start(void (*body)()) {
    g_os.body = body;
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&trampoline),
                            &module)) {
        module = nullptr;
    }
    g_os.thread = CreateThread(nullptr, 0, trampoline, module, 0, nullptr);
    if (g_os.thread == nullptr && module != nullptr) FreeLibrary(module);
    return g_os.thread != nullptr;
}

void wire_os_thread_join() {
    // The thread's waits are all bounded, so this ends; a failed wait leaves the handle open
    // rather than end the host.
    if (WaitForSingleObject(g_os.thread, INFINITE) == WAIT_OBJECT_0) close_handle(g_os.thread);
}

void wire_os_at_exit() {
    std::atexit([] { wire_exit(); });
}

// The DLL's exit functions run when it is unloaded. While attached the receiving thread pins it,
// so that happens only at process exit, after the system has ended every other thread.
bool wire_os_exit_after_threads() {
    return true;
}

}  // namespace sim
