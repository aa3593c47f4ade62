// The console under `canhub top` on Windows (tools/view/terminal.h): a screen buffer of the view's
// own, made the active one for the view and drawn through the console's cells
// (WriteConsoleOutputA), and key events from the input, waited for together with the stop event
// so Ctrl-C ends a wait at once. No escape sequences: a console may take
// ENABLE_VIRTUAL_TERMINAL_PROCESSING and still not read them. Wine's console does so: it keeps
// every byte of a sequence as a character of its buffer, passes them on to the terminal it runs
// in, and breaks its own line (CR CR LF) where those bytes reach the width, in the middle of the
// next cursor move, which garbled the view. Its cells it draws right, as every Windows console
// does. Where there is no console (a pipe, a file) nothing is changed and the caller prints
// plain lines. The input mode, the original buffer and what it showed are saved first and put
// back by terminal_close.
#include <windows.h>

#include <cstdlib>

#include "tools/view/screen.h"
#include "tools/system/stop_signal.h"
#include "tools/view/terminal.h"

namespace {

// Set by terminal_open, read by terminal_close; one view per process, on the main thread.
bool active = false;
HANDLE input = nullptr;
HANDLE original = nullptr;  // the buffer the view replaces, active again after it
HANDLE view = nullptr;      // the view's own buffer
DWORD saved_input_mode = 0;
// What the original buffer's window showed, and its cursor: put back after the view, for
// consoles that lose them when another buffer was active (Wine's in a terminal).
constexpr int saved_cells_max = screen_max_rows * screen_max_columns;
CHAR_INFO saved_cells[saved_cells_max];
SMALL_RECT saved_window{};
COORD saved_cursor{};
bool saved_valid = false;

void restore_at_exit() {
    terminal_close();
}

// The console attributes of a cell's style: grey on black, bold bright, a changed byte black on
// grey, a quiet row dark grey.
WORD attributes_of(uint8_t style) {
    constexpr WORD grey = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
    constexpr WORD grey_back = BACKGROUND_RED | BACKGROUND_GREEN | BACKGROUND_BLUE;
    WORD attributes = grey;
    if ((style & style_dim) != 0) attributes = FOREGROUND_INTENSITY;
    if ((style & style_bold) != 0) attributes = grey | FOREGROUND_INTENSITY;
    if ((style & style_reverse) != 0)
        attributes = grey_back | ((style & style_bold) != 0 ? FOREGROUND_INTENSITY : 0);
    return attributes;
}

void save_original_window() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    saved_valid = false;
    if (GetConsoleScreenBufferInfo(original, &info) == 0) return;
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (rows <= 0 || columns <= 0 || rows * columns > saved_cells_max) return;
    saved_window = info.srWindow;
    saved_cursor = info.dwCursorPosition;
    SMALL_RECT region = saved_window;
    const COORD size{static_cast<SHORT>(columns), static_cast<SHORT>(rows)};
    saved_valid = ReadConsoleOutputA(original, saved_cells, size, COORD{0, 0}, &region) != 0;
}

void restore_original_window() {
    if (!saved_valid) return;
    SMALL_RECT region = saved_window;
    const COORD size{static_cast<SHORT>(saved_window.Right - saved_window.Left + 1),
                     static_cast<SHORT>(saved_window.Bottom - saved_window.Top + 1)};
    WriteConsoleOutputA(original, saved_cells, size, COORD{0, 0}, &region);
    // Wine's console also puts the cursor back at the top left.
    SetConsoleCursorPosition(original, saved_cursor);
    saved_valid = false;
}

}  // namespace

bool terminal_open() {
    if (active) return true;
    input = GetStdHandle(STD_INPUT_HANDLE);
    original = GetStdHandle(STD_OUTPUT_HANDLE);
    if (input == INVALID_HANDLE_VALUE || original == INVALID_HANDLE_VALUE || input == nullptr ||
        original == nullptr) {
        return false;
    }
    // Both fail for a handle that is no console: a pipe or a file.
    DWORD output_mode = 0;
    if (GetConsoleMode(input, &saved_input_mode) == 0 || GetConsoleMode(original, &output_mode) == 0)
        return false;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(original, &info) == 0) return false;
    view = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (view == INVALID_HANDLE_VALUE || view == nullptr) {
        view = nullptr;
        return false;
    }
    // As large as the window, so the view has no scrolled-off part.
    const COORD window{static_cast<SHORT>(info.srWindow.Right - info.srWindow.Left + 1),
                       static_cast<SHORT>(info.srWindow.Bottom - info.srWindow.Top + 1)};
    SetConsoleScreenBufferSize(view, window);
    // Keys one at a time without echo; ENABLE_PROCESSED_INPUT stays, so Ctrl-C stays a signal.
    const DWORD key_mode = (saved_input_mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) |
                           ENABLE_PROCESSED_INPUT;
    save_original_window();
    if (SetConsoleMode(input, key_mode) == 0 || SetConsoleActiveScreenBuffer(view) == 0) {
        SetConsoleMode(input, saved_input_mode);
        CloseHandle(view);
        view = nullptr;
        return false;
    }
    const CONSOLE_CURSOR_INFO hidden{1, FALSE};
    SetConsoleCursorInfo(view, &hidden);
    active = true;
    static bool registered = false;
    if (!registered) registered = std::atexit(restore_at_exit) == 0;
    return true;
}

bool terminal_size(int* rows, int* columns) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(active ? view : original, &info) == 0) return false;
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
        const DWORD remaining =
            spent >= static_cast<DWORD>(timeout_ms) ? 0 : static_cast<DWORD>(timeout_ms) - spent;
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
    HANDLE output = active ? view : original;
    while (length > 0) {
        DWORD written = 0;
        const DWORD chunk = length > 65536 ? 65536 : static_cast<DWORD>(length);
        if (WriteFile(output, text, chunk, &written, nullptr) == 0 || written == 0) return false;
        text += written;
        length -= written;
    }
    return true;
}

bool terminal_draw(Screen& screen) {
    screen.output_used = 0;
    if (!active) return false;
    const int width = screen_width(screen);
    static CHAR_INFO cells[screen_max_columns];
    for (int r = 0; r < screen.rows; ++r) {
        // The changed span of the row, or the whole row when the console's contents are unknown.
        int first = screen.shown_valid ? -1 : 0;
        int last = screen.shown_valid ? -1 : width - 1;
        for (int c = 0; screen.shown_valid && c < width; ++c) {
            const ScreenCell& want = screen.cells[r][c];
            const ScreenCell& shown = screen.shown[r][c];
            if (want.ch == shown.ch && want.style == shown.style) continue;
            if (first < 0) first = c;
            last = c;
        }
        if (first < 0 || last < first) continue;
        for (int c = first; c <= last; ++c) {
            const ScreenCell& want = screen.cells[r][c];
            const char ch = want.ch >= 0x20 && want.ch < 0x7F ? want.ch : '?';
            cells[c - first].Char.AsciiChar = ch;
            cells[c - first].Attributes = attributes_of(want.style);
            screen.shown[r][c] = want;
        }
        SMALL_RECT region{static_cast<SHORT>(first), static_cast<SHORT>(r), static_cast<SHORT>(last),
                          static_cast<SHORT>(r)};
        const COORD size{static_cast<SHORT>(last - first + 1), 1};
        if (WriteConsoleOutputA(view, cells, size, COORD{0, 0}, &region) == 0) return false;
    }
    screen.shown_valid = true;
    return true;
}

void terminal_close() {
    if (!active) return;
    active = false;
    SetConsoleActiveScreenBuffer(original);
    restore_original_window();
    CloseHandle(view);
    view = nullptr;
    SetConsoleMode(input, saved_input_mode);
}
