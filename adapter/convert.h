// Conversion between the host's 12-byte frame and the vendor library's message record.
#pragma once

#include "adapter/pcan_usb.h"
#include "bus/records.h"

// The message that a send writes: type 0x01 for a remote request, 0x02 for an identifier above
// 0x7FF, else 0x00. At most 8 data bytes are copied; the rest of the record is zero.
AdapterMessage message_from_frame(const CanFrame& frame);

// Fills a frame from a data message (types 0x00, 0x01, 0x02): the identifier's low 16 bits,
// remote 1 only for type 0x01, and a length above 8 cut to 8. Data bytes after the length keep
// what the frame held before.
void frame_from_message(const AdapterMessage& message, CanFrame& frame);
