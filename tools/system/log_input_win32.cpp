// Replay's input on Windows. A disk file is read directly: its reads never wait for a writer.
// A pipe, a console or another device is read by a thread of its own, while the replay waits
// for that read or the stop event, whichever comes first; so Ctrl-C ends a replay whose
// writer stays silent, on Windows and under Wine alike.
//
// The blocked read itself is then cancelled with CancelSynchronousIo so its thread can be
// joined. Windows cancels such a read; Wine (8.0) does not cancel a read from a pipe and says
// ERROR_NOT_FOUND, so after a short bounded wait the thread is left blocked in its read, and
// it ends with the process, which is on its way out.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "tools/system/log_input.h"
#include "tools/system/stop_signal.h"

namespace {

constexpr DWORD block_size = 4096;

// The input and the hand-over with the reader thread. The replay thread writes a request and
// sets `want`; the reader thread reads into `block`, stores the result and sets `done`. The
// events order the memory between the two.
struct Input {
    HANDLE file;
    bool owned;
    bool disk;
    bool console;  // a console or another character device
    HANDLE thread;
    HANDLE want;   // auto-reset: one read asked for
    HANDLE done;   // auto-reset: that read has ended
    bool pending;  // a read was asked for and has not been collected
    bool quit;     // tells the reader thread to end, with `want`
    char block[block_size];
    DWORD block_used;
    DWORD block_taken;  // of block_used, what the replay has collected
    BOOL block_ok;
    DWORD block_error;
};
constinit Input input{};

void say(char* why, size_t why_size, DWORD error) {
    char text[160] = "";
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                   0, text, sizeof text, nullptr);
    // The system's texts end with ".\r\n"; a message quotes them mid-line.
    size_t length = n;
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ' ||
                          text[length - 1] == '.')) {
        --length;
    }
    text[length] = '\0';
    if (length == 0) {
        std::snprintf(why, why_size, "system error %lu", static_cast<unsigned long>(error));
    } else {
        std::snprintf(why, why_size, "%s", text);
    }
}

DWORD WINAPI read_loop(void*) {
    for (;;) {
        WaitForSingleObject(input.want, INFINITE);
        if (input.quit) return 0;
        DWORD used = 0;
        const BOOL ok = ReadFile(input.file, input.block, block_size, &used, nullptr);
        input.block_used = used;
        input.block_ok = ok;
        input.block_error = ok ? 0 : GetLastError();
        SetEvent(input.done);
    }
}

bool start_reader(char* why, size_t why_size) {
    input.want = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    input.done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (input.want != nullptr && input.done != nullptr) {
        input.thread = CreateThread(nullptr, 0, read_loop, nullptr, 0, nullptr);
    }
    if (input.thread != nullptr) return true;
    say(why, why_size, GetLastError());
    if (input.want != nullptr) CloseHandle(input.want);
    if (input.done != nullptr) CloseHandle(input.done);
    input.want = input.done = nullptr;
    return false;
}

// A read that returned nothing, or was aborted, may be Ctrl-C on a console: the system ends the
// console's read and runs the handler on another thread a moment later. Give the handler that
// moment, so the replay says it was interrupted rather than that the input ended.
bool stop_follows(HANDLE stop) {
    return stop != nullptr && WaitForSingleObject(stop, 100) == WAIT_OBJECT_0;
}

}  // namespace

bool input_open(const char* path, char* why, size_t why_size) {
    input = Input{};
    if (std::strcmp(path, "-") == 0) {
        input.file = GetStdHandle(STD_INPUT_HANDLE);
        if (input.file == nullptr || input.file == INVALID_HANDLE_VALUE) {
            std::snprintf(why, why_size, "there is no standard input");
            return false;
        }
    } else {
        input.file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (input.file == INVALID_HANDLE_VALUE) {
            say(why, why_size, GetLastError());
            input.file = nullptr;
            return false;
        }
        input.owned = true;
    }
    const DWORD type = GetFileType(input.file);
    input.disk = type == FILE_TYPE_DISK;
    input.console = type == FILE_TYPE_CHAR;
    return true;
}

bool input_rereadable() {
    LARGE_INTEGER size{};
    return input.disk && input.owned && GetFileSizeEx(input.file, &size) && size.QuadPart > 0;
}

bool input_rewind(char* why, size_t why_size) {
    LARGE_INTEGER start{};
    if (SetFilePointerEx(input.file, start, nullptr, FILE_BEGIN)) return true;
    say(why, why_size, GetLastError());
    return false;
}

InputResult input_read(char* buffer, size_t size, size_t* got, char* why, size_t why_size) {
    *got = 0;
    if (!g_running) return input_stopped;
    const DWORD want = size < block_size ? static_cast<DWORD>(size) : block_size;
    if (input.disk) {
        DWORD used = 0;
        if (!ReadFile(input.file, buffer, want, &used, nullptr)) {
            say(why, why_size, GetLastError());
            return input_failed;
        }
        *got = used;
        return used > 0 ? input_data : input_end;
    }
    if (input.block_taken < input.block_used) {
        // What a smaller buffer could not take last time.
        const DWORD left = input.block_used - input.block_taken;
        const DWORD used = left < want ? left : want;
        std::memcpy(buffer, input.block + input.block_taken, used);
        input.block_taken += used;
        *got = used;
        return input_data;
    }
    if (input.thread == nullptr && !start_reader(why, why_size)) return input_failed;
    if (!input.pending) {
        input.block_used = input.block_taken = 0;
        input.pending = true;
        SetEvent(input.want);
    }
    const HANDLE stop = static_cast<HANDLE>(stop_signal_event());
    // The stop comes first: WaitForMultipleObjects names the first of several that are set.
    const HANDLE waits[2] = {stop != nullptr ? stop : input.done, input.done};
    const DWORD woken =
        WaitForMultipleObjects(stop != nullptr ? 2 : 1, stop != nullptr ? waits : waits + 1, FALSE, INFINITE);
    if (stop != nullptr && woken == WAIT_OBJECT_0) return input_stopped;
    if (woken != (stop != nullptr ? WAIT_OBJECT_0 + 1 : WAIT_OBJECT_0)) {
        say(why, why_size, GetLastError());
        return input_failed;
    }
    input.pending = false;
    if (!input.block_ok) {
        const DWORD error = input.block_error;
        // The writer of a pipe closed its end: that is the end of the log.
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return input_end;
        if (error == ERROR_OPERATION_ABORTED && stop_follows(stop)) return input_stopped;
        say(why, why_size, error);
        return input_failed;
    }
    if (input.block_used == 0) return input.console && stop_follows(stop) ? input_stopped : input_end;
    const DWORD used = input.block_used < want ? input.block_used : want;
    std::memcpy(buffer, input.block, used);
    input.block_taken = used;
    *got = used;
    return input_data;
}

void input_close() {
    if (input.thread != nullptr) {
        // A read still running is cancelled. The reader may not have entered ReadFile yet, when
        // there is nothing to cancel, so the cancel is repeated for a short, bounded while.
        for (int attempt = 0; input.pending && attempt < 20; ++attempt) {
            CancelSynchronousIo(input.thread);
            if (WaitForSingleObject(input.done, 10) == WAIT_OBJECT_0) input.pending = false;
        }
        if (input.pending) return;  // blocked beyond cancelling: it ends with the process
        input.quit = true;
        SetEvent(input.want);
        WaitForSingleObject(input.thread, 1000);
        CloseHandle(input.thread);
        CloseHandle(input.want);
        CloseHandle(input.done);
    }
    if (input.owned) CloseHandle(input.file);
    input = Input{};
}
