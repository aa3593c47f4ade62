// Messages and counters shared by the virtual adapter's tests and their peer program. The data
// bytes follow from the identifier, so a receiver can tell a message it got intact.
#pragma once

#include <cstring>

#include "adapter/pcan_usb.h"
#include "sim/sim_control.h"

inline AdapterMessage sim_message(uint32_t id, uint8_t type = msg_standard, uint8_t length = 8) {
    AdapterMessage message = {};
    message.id = id;
    message.type = type;
    message.length = length;
    for (int i = 0; i < 8; ++i) message.data[i] = static_cast<uint8_t>(id * 7 + i);
    return message;
}

// Compares the fields the adapter carries; the padding is not part of a message.
inline bool same_message(const AdapterMessage& a, const AdapterMessage& b) {
    return a.id == b.id && a.type == b.type && a.length == b.length &&
           std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

inline SimCounters sim_counters() {
    SimCounters out;
    sim_get_counters(&out);
    return out;
}
