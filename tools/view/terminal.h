// The terminal under `canhub top`: whether output goes to one that takes escape sequences, its
// size, single keys without Enter, and putting it back as it was. The build links one
// implementation: termios and escape sequences natively, the console API on Windows (a screen
// buffer of the view's own, drawn cell by cell; the plain summary where there is no console). The console
// mode is restored by terminal_close on every way out of the view: q, Ctrl-C (which stays a signal, see
// tools/system/stop_signal.h), the end of a time limit and a failing driver alike.
#pragma once

#include <cstddef>

#include "tools/view/screen.h"

// Switches to the full-screen view when both standard input and output are a terminal that
// takes escape sequences: key input without echo or line editing, and the alternate screen.
// False, with nothing changed, otherwise (a pipe, a file, a console without virtual-terminal
// mode): the caller then prints plain lines.
bool terminal_open();
// The size in character cells; false when it cannot be read.
bool terminal_size(int* rows, int* columns);
// Waits up to timeout_ms for a key; returns its character, or -1 for none (also when a stop
// was asked for, which ends the wait at once).
int terminal_read_key(int timeout_ms);
// Writes all of text; false when the terminal refused it.
bool terminal_write(const char* text, size_t length);
// Shows the screen's next frame and takes it as shown; false when the terminal refused it.
// Natively the escape sequences of screen_render; on Windows the console's own cells of a screen
// buffer of the view's own, since a console may take the virtual-terminal mode without reading
// the sequences (Wine's stores every byte as a character, and wraps its own line in the middle
// of a cursor move).
bool terminal_draw(Screen& screen);
// Leaves the alternate screen and restores the modes terminal_open changed. Harmless when
// nothing was changed, and safe to call twice.
void terminal_close();
