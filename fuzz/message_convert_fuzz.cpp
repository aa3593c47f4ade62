// Fuzz target: the conversions between the host's frame and the adapter's message record, for
// any identifier, type, length and bytes. Never more than 8 data bytes may move (the records
// live on the stack, where AddressSanitizer guards their edges), the bytes after the length
// must stay as they were, and a round trip may lose only what the records cannot carry.
#include "adapter/convert.h"
#include "fuzz_support.h"

namespace {

// One input: a message record, then a frame record; missing bytes read as zero.
struct ConvertInput {
    uint8_t message[sizeof(AdapterMessage)];
    uint8_t frame[sizeof(CanFrame)];
};
static_assert(sizeof(ConvertInput) == 28);

int clamped_length(uint8_t length) {
    return length < max_data_bytes ? length : max_data_bytes;
}

uint8_t expected_type(uint16_t identifier, bool remote) {
    if (remote) return msg_remote;
    return identifier > 0x7FF ? msg_extended : msg_standard;
}

void check_frame_from(const AdapterMessage& message, const CanFrame& before, const CanFrame& after) {
    const int length = clamped_length(message.length);
    FUZZ_CHECK(after.identifier == static_cast<uint16_t>(message.id & 0xFFFF));
    FUZZ_CHECK(after.remote == (message.type == msg_remote ? 1 : 0));
    FUZZ_CHECK(after.length == length);
    FUZZ_CHECK(std::memcmp(after.data, message.data, static_cast<size_t>(length)) == 0);
    for (int i = length; i < max_data_bytes; ++i) FUZZ_CHECK(after.data[i] == before.data[i]);
}

void check_message_from(const CanFrame& frame, const AdapterMessage& message) {
    const int length = clamped_length(frame.length);
    FUZZ_CHECK(message.id == frame.identifier);
    FUZZ_CHECK(message.type == expected_type(frame.identifier, frame.remote != 0));
    // The sending path refuses longer frames before converting them, so only these lengths
    // have a meaning to keep.
    if (frame.length <= max_data_bytes) FUZZ_CHECK(message.length == frame.length);
    FUZZ_CHECK(std::memcmp(message.data, frame.data, static_cast<size_t>(length)) == 0);
    for (int i = length; i < 8; ++i) FUZZ_CHECK(message.data[i] == 0);
    FUZZ_CHECK(message.reserved[0] == 0 && message.reserved[1] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ConvertInput input{};
    std::memcpy(&input, data, size < sizeof input ? size : sizeof input);
    AdapterMessage message;
    std::memcpy(&message, input.message, sizeof message);
    CanFrame frame;
    std::memcpy(&frame, input.frame, sizeof frame);

    // Message to frame, over a frame that already holds bytes, for every type.
    const CanFrame before = frame;
    CanFrame received = frame;
    frame_from_message(message, received);
    check_frame_from(message, before, received);

    // Frame to message.
    const AdapterMessage sent = message_from_frame(frame);
    check_message_from(frame, sent);

    // Frame, message, frame: the identifier survives whole, remote becomes 0 or 1 and the
    // length is cut to 8.
    CanFrame echoed = before;
    frame_from_message(sent, echoed);
    FUZZ_CHECK(echoed.identifier == frame.identifier);
    FUZZ_CHECK(echoed.remote == (frame.remote != 0 ? 1 : 0));
    FUZZ_CHECK(echoed.length == clamped_length(frame.length));
    FUZZ_CHECK(std::memcmp(echoed.data, frame.data, echoed.length) == 0);

    // Message, frame, message, for the data types the receive path converts: the type follows
    // the remote flag and the identifier's 16 bits that the frame keeps.
    if (message.type == msg_standard || message.type == msg_remote || message.type == msg_extended) {
        const AdapterMessage again = message_from_frame(received);
        const uint16_t kept_id = static_cast<uint16_t>(message.id & 0xFFFF);
        FUZZ_CHECK(again.id == kept_id);
        FUZZ_CHECK(again.type == expected_type(kept_id, message.type == msg_remote));
        FUZZ_CHECK(again.length == clamped_length(message.length));
        FUZZ_CHECK(std::memcmp(again.data, message.data, again.length) == 0);
    }
    return 0;
}
