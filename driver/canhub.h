// The host interface of canhub.dll: the five entry points, found by name at run time, and the
// records that cross them. Hosts that load the library with LoadLibrary/GetProcAddress (dlopen
// and dlsym natively) use the function types below.
#pragma once

#include <cstdint>

#include "bus/records.h"

extern "C" {

// Opens the port named by descriptor->port_text ("0".."15") at descriptor->baud_text. Returns
// the handle, which is the descriptor's own address, or nullptr when the port text is out of
// range or the adapter cannot be initialised. The descriptor must stay valid and unchanged
// until canClose_driver returns and no call with that handle is running. Does not block beyond
// the adapter's initialisation.
BoardDescriptor* canOpen_driver(BoardDescriptor* descriptor);

// Closes every port the handle holds; when none remains open, shuts the adapter down.
// Always returns 0. A receive call blocked on the handle returns 1 shortly afterwards, or 16
// when it was in the wait that follows a bus-off. Frames left in the port's queue go to its
// next owner, except one that the running receive call takes before it sees the close.
int32_t canClose_driver(BoardDescriptor* handle);

// Sends one frame on the handle's port: to every other open port at once, and to the bus.
// Any thread may call it. While the adapter refuses the frame it is written up to 101 times
// with a 1 ms pause after each failure: the call blocks for about 0.1 s where a 1 ms sleep
// lasts 1 ms (Linux, or Windows with the timer resolution raised to 1 ms), but for about 1.6 s
// on Windows at the default 15.625 ms timer tick, where each pause can last a whole tick. An
// adapter that stays bus off adds five re-initialisations and five more pauses.
//   0  the adapter accepted the frame (errno 0).
//   1  the adapter refused every attempt (errno holds its last status); or, with nothing queued
//      or written and errno untouched, the handle holds no slot or frame->length is above 8.
uint8_t canSend_driver(BoardDescriptor* handle, const CanFrame* frame);

// Blocks until the handle's port has a frame or a condition to report; called in a loop by
// one host thread per port.
//   0   a frame was stored in *frame.
//   1   the port text is out of range, the handle does not hold its slot, the port was closed
//       or changed hands during the call, the adapter reported a fatal status or one that is
//       not waited out (for example 0x0002 or 0x0040), or a wait failed.
//   2   the adapter delivered a message of an unknown type.
//   16  the adapter was bus off; it is re-initialised at descriptor->baud_text when that text
//       is a word of the bit-rate table and the handle still holds its port.
//   other values: the status byte of a status message from the adapter.
uint8_t canReceive_driver(BoardDescriptor* handle, CanFrame* frame);

// Prints "canChangeBaudRate not yet supported by this driver" and returns 0; the bit rate does
// not change. Neither argument is read.
uint8_t canChangeBaudRate_driver(BoardDescriptor* handle, void* rate);

}  // extern "C"

using canOpen_driver_fn = BoardDescriptor* (*)(BoardDescriptor*);
using canClose_driver_fn = int32_t (*)(BoardDescriptor*);
using canSend_driver_fn = uint8_t (*)(BoardDescriptor*, const CanFrame*);
using canReceive_driver_fn = uint8_t (*)(BoardDescriptor*, CanFrame*);
using canChangeBaudRate_driver_fn = uint8_t (*)(BoardDescriptor*, void*);
