// The frame buffer of `canhub top` and its least-output drawing (tools/view/screen.h).
#include "tools/view/screen.h"

#include <cstdio>
#include <cstring>

namespace {

// Writing a few unchanged cells is shorter than moving the cursor past them (ESC [ r ; c H takes
// six characters or more).
constexpr int max_skip_written = 4;

bool same(const ScreenCell& a, const ScreenCell& b) {
    return a.ch == b.ch && a.style == b.style;
}

void emit(Screen& s, const char* text, size_t length) {
    if (s.output_used + length > sizeof s.output) return;  // cannot happen: the buffer holds 16 per cell
    std::memcpy(s.output + s.output_used, text, length);
    s.output_used += length;
}

void emit_style(Screen& s, uint8_t style) {
    char text[24];
    int n = std::snprintf(text, sizeof text, "\x1b[0%s%s%sm", (style & style_bold) != 0 ? ";1" : "",
                          (style & style_dim) != 0 ? ";2" : "", (style & style_reverse) != 0 ? ";7" : "");
    if (n > 0) emit(s, text, static_cast<size_t>(n));
}

void emit_move(Screen& s, int row, int column) {
    char text[24];
    const int n = std::snprintf(text, sizeof text, "\x1b[%d;%dH", row + 1, column + 1);
    if (n > 0) emit(s, text, static_cast<size_t>(n));
}

}  // namespace

void screen_resize(Screen& screen, int rows, int columns) {
    screen.rows = rows < 1 ? 1 : (rows > screen_max_rows ? screen_max_rows : rows);
    screen.columns = columns < 2 ? 2 : (columns > screen_max_columns ? screen_max_columns : columns);
    screen.shown_valid = false;
    screen_clear(screen);
}

int screen_width(const Screen& screen) {
    return screen.columns - 1;
}

void screen_clear(Screen& screen) {
    for (int r = 0; r < screen.rows; ++r) {
        for (int c = 0; c < screen.columns; ++c) screen.cells[r][c] = ScreenCell{' ', style_plain};
    }
}

int screen_put(Screen& screen, int row, int column, const char* text, uint8_t style) {
    if (row < 0 || row >= screen.rows || column < 0) return column;
    const int width = screen_width(screen);
    for (; *text != '\0' && column < width; ++text, ++column) {
        const char ch = (*text >= 0x20 && *text < 0x7F) ? *text : '?';
        screen.cells[row][column] = ScreenCell{ch, style};
    }
    return column;
}

void screen_render(Screen& screen) {
    screen.output_used = 0;
    // Every frame ends with the attributes plain (below), so each one begins so.
    int style = style_plain;
    if (!screen.shown_valid) {
        // The terminal's contents are unknown: clear it, after which every cell is a blank.
        static constexpr char clear_all[] = "\x1b[0m\x1b[H\x1b[2J";
        emit(screen, clear_all, sizeof clear_all - 1);
        for (int r = 0; r < screen.rows; ++r) {
            for (int c = 0; c < screen.columns; ++c) screen.shown[r][c] = ScreenCell{' ', style_plain};
        }
        screen.shown_valid = true;
    }
    const int width = screen_width(screen);
    int cursor_row = -1;
    int cursor_column = -1;
    for (int r = 0; r < screen.rows; ++r) {
        for (int c = 0; c < width; ++c) {
            const ScreenCell& want = screen.cells[r][c];
            if (same(want, screen.shown[r][c])) continue;
            const int gap = c - cursor_column;
            if (r == cursor_row && gap > 0 && gap <= max_skip_written) {
                // Rewrite the few unchanged cells in between rather than move over them.
                for (int k = cursor_column; k < c; ++k) {
                    const ScreenCell& keep = screen.shown[r][k];
                    if (keep.style != style) {
                        emit_style(screen, keep.style);
                        style = keep.style;
                    }
                    emit(screen, &keep.ch, 1);
                }
            } else if (r != cursor_row || c != cursor_column) {
                emit_move(screen, r, c);
            }
            if (want.style != style) {
                emit_style(screen, want.style);
                style = want.style;
            }
            emit(screen, &want.ch, 1);
            screen.shown[r][c] = want;
            cursor_row = r;
            cursor_column = c + 1;
        }
    }
    // Leave the terminal's attributes plain between frames, so a message or an exit never
    // inherits a highlight.
    if (style > 0) emit(screen, "\x1b[0m", 4);
}
