// The console under `canhub top` on Windows (tools/view/terminal.h): virtual-terminal processing on
// the output (ENABLE_VIRTUAL_TERMINAL_PROCESSING) and key events from the input, waited for
// together with the stop event so Ctrl-C ends a wait at once. Where the console refuses the
// mode (older Windows, a redirected handle) nothing is changed and the caller prints plain
// lines. Both handles' modes are saved first and put back by terminal_close.
#include <windows.h>

#include <cstdlib>

#include "tools/view/screen.h"
#include "tools/system/stop_signal.h"
#include "tools/view/terminal.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace {

// Set by terminal_open, read by terminal_close; one view per process, on the main thread.
bool active = false;
HANDLE input = nullptr;
HANDLE output = nullptr;
DWORD saved_input_mode = 0;
DWORD saved_output_mode = 0;

void restore_at_exit() {
    terminal_close();
}

}  // namespace

bool terminal_open() {
    if (active) return true;
    input = GetStdHandle(STD_INPUT_HANDLE);
    output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE || input == nullptr || output == nullptr) {
        return false;
    }
    // Both fail for a handle that is no console: a pipe or a file.
    if (GetConsoleMode(input, &saved_input_mode) == 0 || GetConsoleMode(output, &saved_output_mode) == 0) return false;
    if (SetConsoleMode(output, saved_output_mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) return false;
    // Keys one at a time without echo; ENABLE_PROCESSED_INPUT stays, so Ctrl-C stays a signal.
    const DWORD key_mode = (saved_input_mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) |
                           ENABLE_PROCESSED_INPUT;
    if (SetConsoleMode(input, key_mode) == 0) {
        SetConsoleMode(output, saved_output_mode);
        return false;
    }
    active = true;
    static bool registered = false;
    if (!registered) registered = std::atexit(restore_at_exit) == 0;
    terminal_write(screen_enter_sequence, sizeof screen_enter_sequence - 1);
    return true;
}

bool terminal_size(int* rows, int* columns) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(output, &info) == 0) return false;
    *rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    *columns = info.srWindow.Right - info.srWindow.Left + 1;
    return *rows > 0 && *columns > 0;
}

int terminal_read_key(int timeout_ms) {
    if (!g_running || !active) return -1;
    HANDLE waits[2] = {input, static_cast<HANDLE>(stop_signal_event())};
    const DWORD count = waits[1] != nullptr ? 2 : 1;
    const DWORD started = GetTickCount();
    for (;;) {
        // A timeout of 0 still looks at what is waiting: the view polls for keys between frames.
        const DWORD spent = GetTickCount() - started;
        const DWORD remaining = spent >= static_cast<DWORD>(timeout_ms) ? 0 : static_cast<DWORD>(timeout_ms) - spent;
        const DWORD woke = WaitForMultipleObjects(count, waits, FALSE, remaining);
        if (woke != WAIT_OBJECT_0 || !g_running) return -1;
        // The input handle is signalled for any console event (mouse, focus, resizing); read
        // them one at a time and keep the first key pressed.
        INPUT_RECORD record{};
        DWORD got = 0;
        if (ReadConsoleInputA(input, &record, 1, &got) == 0 || got == 0) return -1;
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown != 0 &&
            record.Event.KeyEvent.uChar.AsciiChar != 0) {
            return static_cast<unsigned char>(record.Event.KeyEvent.uChar.AsciiChar);
        }
    }
}

bool terminal_write(const char* text, size_t length) {
    while (length > 0) {
        DWORD written = 0;
        const DWORD chunk = length > 65536 ? 65536 : static_cast<DWORD>(length);
        if (WriteFile(output, text, chunk, &written, nullptr) == 0 || written == 0) return false;
        text += written;
        length -= written;
    }
    return true;
}

void terminal_close() {
    if (!active) return;
    active = false;
    terminal_write(screen_leave_sequence, sizeof screen_leave_sequence - 1);
    SetConsoleMode(input, saved_input_mode);
    SetConsoleMode(output, saved_output_mode);
}
