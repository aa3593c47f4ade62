// Fuzz target: any bytes as what a peer sends on the bus's connection. The one parser must never
// read past the bytes or accept what it cannot encode back: every message it accepts encodes to
// exactly the bytes it was read from, and parses again to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sim/bus_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size) {
        sim::BusMessage message;
        size_t used = 0;
        const char* why = nullptr;
        const sim::BusParse parsed = sim::bus_parse(data + at, size - at, &message, &used, &why);
        if (parsed != sim::BusParse::complete) {
            if (why == nullptr) std::abort();  // every answer says why, if only ""
            break;
        }
        if (used < sim::bus_header_size || used > size - at || used > sim::bus_message_max) std::abort();
        uint8_t encoded[sim::bus_message_max];
        const size_t length = sim::bus_encode(message, encoded, sizeof encoded);
        if (length != used || std::memcmp(encoded, data + at, used) != 0) std::abort();
        sim::BusMessage again;
        size_t used_again = 0;
        if (sim::bus_parse(encoded, length, &again, &used_again, &why) != sim::BusParse::complete ||
            used_again != used) {
            std::abort();
        }
        at += used;
    }
    return 0;
}
