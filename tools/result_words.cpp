// The wording of the driver's receive results other than a frame, for the tool's messages.
#include "tools/result_words.h"

#include "tools/syntax_support.h"

using namespace syntax;

namespace {

constexpr uint8_t status_byte_bus_off_value = 16;  // the receive result after a bus-off

}  // namespace

int describe_receive_result(uint8_t result, char* out, size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    int used = 0;
    if (result == 2) {
        append(out, size, used,
               "the adapter delivered a message of a type the driver does not know (the driver passes on no "
               "type value; a status message with byte 0x02 reads the same)");
        return used;
    }
    if (result == status_byte_bus_off_value) {
        append(out, size, used, "bus off; the driver re-initialised the adapter to recover");
        return used;
    }
    append(out, size, used, "adapter status byte 0x%02X:", result);
    const struct {
        uint8_t bit;
        const char* words;
    } bits[] = {{0x04, "light bus errors (error warning)"},
                {0x08, "heavy bus errors (error passive)"},
                {0x10, "bus off"},
                {0x20, "receive queue empty"}};
    const char* separator = " ";
    uint8_t rest = result;
    for (const auto& b : bits) {
        if ((result & b.bit) == 0) continue;
        append(out, size, used, "%s%s", separator, b.words);
        separator = ", ";
        rest = static_cast<uint8_t>(rest & ~b.bit);
    }
    if (rest != 0) append(out, size, used, "%sbits 0x%02X the driver gives no meaning", separator, rest);
    return used;
}

