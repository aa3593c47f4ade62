// dump's port arguments and the frame filters that follow them, in candump's syntax.
#include "tools/frame_filter.h"

#include <cstring>

#include "tools/arg_syntax.h"
#include "tools/syntax_support.h"

using namespace syntax;

// Parses into a local copy that reaches the caller only when the whole text is accepted; after a
// refusal *selection holds the defaults, never half a filter list.
bool parse_port_spec(const char* text, PortSpec* selection, SyntaxError* error) {
    *selection = PortSpec{};
    clear(error);
    if (text == nullptr) text = "";
    const char* comma = std::strchr(text, ',');
    const size_t port_length = comma != nullptr ? static_cast<size_t>(comma - text) : std::strlen(text);
    char port_text[8] = "";
    // A port word of eight characters or more is not copied; port_text then stays empty and the
    // length test below refuses it.
    if (port_length < sizeof port_text) {
        std::memcpy(port_text, text, port_length);
        port_text[port_length] = '\0';
    }
    PortSpec parsed{};
    if (std::strcmp(port_text, "any") == 0) {
        parsed.port = -1;
    } else if (port_length >= sizeof port_text || !parse_port(port_text, &parsed.port, nullptr)) {
        fail(error, "port '%.*s' is not a number from 0 to 15 or any", static_cast<int>(port_length < quote_limit ? port_length : quote_limit), text);
        return false;
    }
    // p stands on the comma before the next item and becomes null after the last one. A trailing
    // comma, as in "0,", yields an empty item, which is refused for having no separator.
    for (const char* p = comma; p != nullptr && *p == ',';) {
        const char* item = p + 1;
        const char* next = std::strchr(item, ',');
        const size_t length = next != nullptr ? static_cast<size_t>(next - item) : std::strlen(item);
        const int shown = static_cast<int>(length < quote_limit ? length : quote_limit);
        p = next;
        // A lone j may stand anywhere in the list, since it sets one flag for all filters of the
        // port.
        if (length == 1 && (item[0] == 'j' || item[0] == 'J')) {
            parsed.join = true;
            continue;
        }
        if (length > 0 && item[0] == '#') {
            fail(error, "filter '%.*s': error-frame masks have no use here, the host frame carries no error frames", shown, item);
            return false;
        }
        // The first ':' or '~' splits the item: "100:700" has length 7, giving an identifier of 3
        // characters and a mask of 7 - 3 - 1 = 3.
        const char* separator = nullptr;
        for (size_t i = 0; i < length; ++i) {
            if (item[i] == ':' || item[i] == '~') {
                separator = item + i;
                break;
            }
        }
        if (separator == nullptr) {
            fail(error, "filter '%.*s' is not ID:MASK or ID~MASK (hex)", shown, item);
            return false;
        }
        // Tested before the store below, so filter_count never indexes past the array.
        if (parsed.filter_count == max_filters) {
            fail(error, "more than %d filters on one port", max_filters);
            return false;
        }
        FrameFilter filter{};
        filter.inverted = *separator == '~';
        const size_t id_length = static_cast<size_t>(separator - item);
        const size_t mask_length = length - id_length - 1;
        // Holds the reason from read_hex, so the final message can quote the whole item in front
        // of it.
        SyntaxError part{};
        if (!read_hex(item, id_length, "filter identifier", &filter.identifier, &part) ||
            !read_hex(separator + 1, mask_length, "filter mask", &filter.mask, &part)) {
            fail(error, "filter '%.*s': %s", shown, item, part.text);
            return false;
        }
        parsed.filters[parsed.filter_count++] = filter;
    }
    *selection = parsed;
    return true;
}

bool filter_passes(const PortSpec& selection, const CanFrame& frame) {
    // Without filters every frame passes, also when j was given alone.
    if (selection.filter_count == 0) return true;
    for (int i = 0; i < selection.filter_count; ++i) {
        const FrameFilter& f = selection.filters[i];
        // Only bits set in the mask count, on both sides: with 100:700, 0x123 & 0x700 is 0x100 and
        // matches, while 0x200 does not.
        const bool equal = (frame.identifier & f.mask) == (f.identifier & f.mask);
        const bool passes = f.inverted ? !equal : equal;
        // With join all filters must pass, so the first miss decides; without it one pass is
        // enough.
        if (selection.join && !passes) return false;
        if (!selection.join && passes) return true;
    }
    // Reaching the end means no filter missed when joined, so true, or none passed otherwise, so
    // false.
    return selection.join;
}

