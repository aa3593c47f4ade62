// The input of `canhub replay`: a log file or standard input, read in blocks in a way a stop can
// wake. A read from a pipe or a terminal that has nothing to give waits together with the stop
// signal's wake (tools/system/stop_signal.h), so Ctrl-C and SIGTERM end a replay whose writer stays
// silent as promptly as one that is sending. The build links one implementation: poll() on the
// descriptor and the wake pipe natively, a reader thread and the stop event on Windows.
#pragma once

#include <cstddef>

enum InputResult { input_data, input_end, input_stopped, input_failed };

// One input per process, the one replay reads. Opens `path`, or standard input for "-"; false
// with the system's reason in `why` (one line).
bool input_open(const char* path, char* why, size_t why_size);
// True for a regular file with something in it, which can be read again from its start.
bool input_rereadable();
// Goes back to the start of a rereadable input; false with the reason in `why`.
bool input_rewind(char* why, size_t why_size);
// Reads up to `size` bytes into `buffer`: input_data with *got > 0, input_end at the end,
// input_stopped once a stop was asked for (also while the read was waiting), input_failed with
// the reason in `why`.
InputResult input_read(char* buffer, size_t size, size_t* got, char* why, size_t why_size);
// Closes a file opened by path; standard input stays open. Never waits long on a read that
// cannot be cancelled: it is left to end with the process.
void input_close();
