// The wording of the driver's receive results other than a frame, for the tool's messages.
#include "tools/text/result_words.h"

#include "adapter/pcan_usb.h"
#include "bus/records.h"
#include "tools/text/syntax_support.h"

using namespace syntax;

// Turns a result byte into one line of text in the caller's buffer. Two values get a fixed
// sentence and return early; any other is read as a set of flags, named through append in table
// order. The position `used` is carried from call to call and returned as the length of the text,
// after any cut to fit size.
int describe_receive_result(uint8_t result, char* out, size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    int used = 0;
    if (result == CANHUB_RECEIVE_UNKNOWN_TYPE) {
        append(out, size, used,
               "the adapter delivered a message of a type the driver does not know (the driver passes on no "
               "type value; a status message with byte 0x02 reads the same)");
        return used;
    }
    if (result == CANHUB_RECEIVE_BUS_OFF) {
        append(out, size, used, "bus off; the driver re-initialised the adapter to recover");
        return used;
    }
    append(out, size, used, "adapter status byte 0x%02X:", result);
    const struct {
        AdapterStatus bit;
        const char* words;
    } bits[] = {{status_light_errors, "light bus errors (error warning)"},
                {status_heavy_errors, "heavy bus errors (error passive)"},
                {status_bus_off, "bus off"},
                {status_rx_empty, "receive queue empty"}};
    // Only the first item follows the colon with a bare space; a result of 0 adds nothing after
    // it.
    const char* separator = " ";
    // Loses each bit as it is named, so what remains is printed as a number.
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
