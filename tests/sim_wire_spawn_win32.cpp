// The process helpers of the shared-bus tests on Windows: CreateProcessA beside the test
// program's own file.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>

#include "tests/sim_wire_spawn.h"

// Swaps the file name in the test program's own path for the peer's, so both executables must sit
// in one directory. On success out->id holds the process handle, which the caller gives back
// through one peer_wait; on failure out is left as it was.
bool peer_start(const char* const* args, int count, PeerProcess* out) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    // The call returns 0 on failure and the full buffer size when the path was cut, so both are
    // refused.
    if (length == 0 || length >= sizeof path) return false;
    char* slash = std::strrchr(path, '\\');
    if (slash == nullptr) return false;
    std::snprintf(slash + 1, sizeof path - static_cast<size_t>(slash + 1 - path), "sim_wire_peer.exe");
    // The peer's arguments never hold spaces or quotes, so plain joining is its command line.
    char command[2048];
    int used = std::snprintf(command, sizeof command, "\"%s\"", path);
    // snprintf returns the length it wanted, so used can pass 2048; the condition then ends the
    // loop before the remaining size would wrap round.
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
    // Only the process handle is kept; it keeps the exit code readable after the peer has ended.
    CloseHandle(info.hThread);
    out->id = reinterpret_cast<int64_t>(info.hProcess);
    return true;
}

// Returns the exit code, or -1 for a peer that had to be killed. A timeout of 0 asks whether it
// has ended already and kills it if not. The handle is closed either way, so peer->id is no use
// afterwards.
int peer_wait(PeerProcess* peer, uint32_t timeout_ms) {
    HANDLE process = reinterpret_cast<HANDLE>(peer->id);
    int result = -1;
    if (WaitForSingleObject(process, timeout_ms) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        result = static_cast<int>(code);
    } else {
        TerminateProcess(process, 1);
        // TerminateProcess only starts the ending; this wait makes sure the peer is gone before
        // the caller goes on.
        WaitForSingleObject(process, INFINITE);
    }
    CloseHandle(process);
    peer->id = 0;
    return result;
}

// Both the process environment (which CreateProcessA passes on) and the C runtime's copy (which
// getenv reads) are updated.
void set_environment(const char* name, const char* value) {
    // A null value removes the variable here, and "NAME=" does the same in _putenv below, so both
    // copies end up unset.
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

void peer_kill(PeerProcess* peer) {
    TerminateProcess(reinterpret_cast<HANDLE>(peer->id), 1);
}

bool signal_process(uint32_t pid, Signal signal) {
    // Windows stops no process from outside; only a kill is there.
    if (signal != Signal::kill || pid == 0) return false;
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (process == nullptr) return false;
    const bool done = TerminateProcess(process, 1) != 0;
    CloseHandle(process);
    return done;
}

bool peer_start_as_other_user(const char* const*, int, PeerProcess*) {
    return false;
}

void raise_open_files() {}

void hold_other_threads() {
    const DWORD self = GetCurrentThreadId();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId() || entry.th32ThreadID == self) continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
            // A suspension takes effect later; asking for the context waits until it has.
            CONTEXT context = {};
            context.ContextFlags = CONTEXT_CONTROL;
            GetThreadContext(thread, &context);
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
}
