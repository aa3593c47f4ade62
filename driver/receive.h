// The receive path: the blocking call that each open port's host thread makes in a loop.
#pragma once

#include <atomic>
#include <cstdint>

#include "bus/records.h"

// Blocks until the port has a frame, from its loopback queue or from the adapter, or until its
// port closes or the adapter reports a condition the host must see. One call per port at a time
// is expected; calls of different ports run at once and share the adapter.
//   0   a frame was stored in frame_out.
//   1   the port text is out of range, the handle does not hold its slot, the port was closed
//       or opened again (by another descriptor or the same one) since the call began, the
//       adapter reported a fatal status or one that is not waited out, or a wait failed.
//   2   the adapter delivered a message of an unknown type.
//   16  the adapter was bus off; a re-initialisation was requested (its outcome is not known),
//       and runs only while the handle still holds its slot in the call's generation.
//   any other value: the status byte of a status message from the adapter.
// frame_out is written only for result 0.
uint8_t receive_frame(const BoardDescriptor* handle, CanFrame* frame_out);

// Heavy-error statuses seen by all ports since the last one that was turned into a bus-off.
// Shared by the receive calls of all ports, which update it without any other lock.
extern constinit std::atomic<int32_t> bus_heavy_count;
