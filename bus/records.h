// The records that cross the host boundary: the port descriptor whose address is the handle,
// and the 12-byte frame. Both are an ABI shared with every host, so their layouts are pinned.
#pragma once

#include <cstddef>
#include <cstdint>

// Owned by the host and kept valid until canClose_driver returns and no call with its handle is
// running: the driver keeps its address as the handle, reads port_text again on every receive
// call and baud_text on every re-initialisation while the handle holds its port.
struct BoardDescriptor {
    const char* port_text;  // "0".."15", read with strtol in base 0
    const char* baud_text;  // a word of the bit-rate table, or "none"
};

inline constexpr int max_data_bytes = 8;  // a classic CAN frame carries at most 8 data bytes

struct CanFrame {
    uint16_t identifier;  // above 0x7FF goes out as an extended frame, unless remote is set
    uint8_t remote;       // non-zero asks for a remote request; received frames carry 0 or 1
    uint8_t length;       // valid data bytes, 0..8
    uint8_t data[max_data_bytes];
};

static_assert(sizeof(BoardDescriptor) == 2 * sizeof(void*));
static_assert(offsetof(BoardDescriptor, port_text) == 0);
static_assert(offsetof(BoardDescriptor, baud_text) == sizeof(void*));

static_assert(sizeof(CanFrame) == 12, "a frame is copied as one 12-byte record");
static_assert(offsetof(CanFrame, identifier) == 0);
static_assert(offsetof(CanFrame, remote) == 2);
static_assert(offsetof(CanFrame, length) == 3);
static_assert(offsetof(CanFrame, data) == 4);
