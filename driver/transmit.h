// The transmit path: a frame goes at once to every other open port and then to the bus.
#pragma once

#include <cstdint>

#include "bus/records.h"

// Copies the frame to every port held by another handle, then writes it to the adapter, up to
// 101 times with a 1 ms pause after each failed write. Blocks for about 110 ms at most where a
// 1 ms sleep lasts 1 ms, up to about 1.6 s at Windows' default timer tick of 15.625 ms; any
// thread may call it, several at once.
//   0  the adapter accepted the frame; errno is 0.
//   1  every write failed (errno holds the adapter's last status), or the frame was refused
//      before anything was queued or written, errno untouched: the handle holds no slot, or
//      the frame's length is above 8.
uint8_t transmit_frame(const BoardDescriptor* handle, const CanFrame* frame);
