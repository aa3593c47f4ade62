// The wording of what the driver's receive call reports besides a frame (bus off, the
// adapter's status bytes, an unknown message type), for the tool's messages.
#pragma once

#include <cstddef>
#include <cstdint>

// What a receive result other than 0 and 1 means, in words: "bus off; the driver
// re-initialised the adapter", "adapter status byte 0x08: heavy bus errors", ...
int describe_receive_result(uint8_t result, char* out, size_t size);
