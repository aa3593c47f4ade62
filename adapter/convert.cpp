// Frame and message conversion, shared by the transmit and receive paths.
#include "adapter/convert.h"

#include <cstring>

inline constexpr uint16_t max_standard_id = 0x7FF;  // 11-bit identifiers

AdapterMessage message_from_frame(const CanFrame& frame) {
    AdapterMessage message{};
    message.id = frame.identifier;
    if (frame.remote != 0) {
        message.type = msg_remote;
    } else if (frame.identifier > max_standard_id) {
        message.type = msg_extended;
    } else {
        message.type = msg_standard;
    }
    message.length = frame.length;
    const int copied = frame.length < max_data_bytes ? frame.length : max_data_bytes;
    std::memcpy(message.data, frame.data, static_cast<size_t>(copied));
    return message;
}

void frame_from_message(const AdapterMessage& message, CanFrame& frame) {
    // The host record holds a 16-bit identifier; an extended identifier loses its high bits.
    frame.identifier = static_cast<uint16_t>(message.id & 0xFFFF);
    frame.remote = message.type == msg_remote ? 1 : 0;
    // A length above 8 would overrun the host's record: deliver the 8 bytes there are.
    frame.length = message.length < max_data_bytes ? message.length : max_data_bytes;
    std::memcpy(frame.data, message.data, frame.length);
}
