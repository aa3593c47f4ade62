// A small screen layer for `canhub top`, with one job: a frame buffer of character cells that
// the caller fills each frame, and the least output of ANSI/VT escape sequences that turns what
// the terminal shows into it. Terminals on Linux and the Windows console in virtual-terminal
// mode both read these sequences; no terminal library is needed. Pure: the output goes to a
// buffer of its own, so the tests read exactly what would be written.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int screen_max_rows = 100;
inline constexpr int screen_max_columns = 250;

enum ScreenStyle : uint8_t {
    style_plain = 0,
    style_bold = 1,     // headings
    style_reverse = 2,  // a data byte that changed since the frame before
    style_dim = 4,      // rows gone quiet
};

struct ScreenCell {
    char ch;  // printable ASCII; anything else is drawn as '?'
    uint8_t style;
};

struct Screen {
    int rows;
    int columns;
    ScreenCell cells[screen_max_rows][screen_max_columns];  // what the next frame shows
    ScreenCell shown[screen_max_rows][screen_max_columns];  // what the terminal shows now
    bool shown_valid;  // false: the terminal's contents are unknown, the next frame is drawn whole
    char output[screen_max_rows * screen_max_columns * 16];
    size_t output_used;
};

// The sequences around a full-screen session: into the alternate screen with the cursor hidden,
// and back to the normal screen with the cursor shown and the attributes reset.
inline constexpr const char screen_enter_sequence[] = "\x1b[?1049h\x1b[?25l\x1b[0m\x1b[H\x1b[2J";
inline constexpr const char screen_leave_sequence[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

// Sets the size (clamped to the maxima; the last column is never drawn, so that writing the
// bottom-right cell can never scroll a terminal) and forgets what the terminal shows.
void screen_resize(Screen& screen, int rows, int columns);
// The columns the caller may fill: one less than the terminal's.
int screen_width(const Screen& screen);
// Blanks every cell of the next frame.
void screen_clear(Screen& screen);
// Writes text into the next frame from (row, column), cut at the right edge; returns the
// column after the text.
int screen_put(Screen& screen, int row, int column, const char* text, uint8_t style);
// Computes the output that turns what the terminal shows into the next frame, into
// screen.output[0, output_used), and takes the next frame as shown. Nothing changed: no output.
void screen_render(Screen& screen);
