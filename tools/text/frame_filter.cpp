// dump's port arguments and the frame filters that follow them, in candump's syntax.
#include "tools/text/frame_filter.h"

#include <cstring>

#include "tools/text/arg_syntax.h"
#include "tools/text/error_frames.h"
#include "tools/text/syntax_support.h"

using namespace syntax;

bool parse_port_spec(const char* text, PortSpec* selection, SyntaxError* error) {
    *selection = PortSpec{};
    clear(error);
    if (text == nullptr) text = "";
    const char* comma = std::strchr(text, ',');
    const size_t port_length = comma != nullptr ? static_cast<size_t>(comma - text) : std::strlen(text);
    char port_text[8] = "";
    if (port_length < sizeof port_text) {
        std::memcpy(port_text, text, port_length);
        port_text[port_length] = '\0';
    }
    PortSpec parsed{};
    if (std::strcmp(port_text, "any") == 0) {
        parsed.port = -1;
    } else if (port_length >= sizeof port_text || !parse_port(port_text, &parsed.port, nullptr)) {
        fail(error, "port '%.*s' is not a number from 0 to %d or any",
             static_cast<int>(port_length < quote_limit ? port_length : quote_limit), text, max_port);
        return false;
    }
    for (const char* p = comma; p != nullptr && *p == ',';) {
        const char* item = p + 1;
        const char* next = std::strchr(item, ',');
        const size_t length = next != nullptr ? static_cast<size_t>(next - item) : std::strlen(item);
        const int shown = static_cast<int>(length < quote_limit ? length : quote_limit);
        p = next;
        if (length == 1 && (item[0] == 'j' || item[0] == 'J')) {
            parsed.join = true;
            continue;
        }
        if (length > 0 && item[0] == '#') {
            // candump's error mask: the error classes whose error frames are shown.
            SyntaxError part{};
            if (!read_hex(item + 1, length - 1, "error mask", &parsed.error_mask, &part)) {
                fail(error, "filter '%.*s': %s", shown, item, part.text);
                return false;
            }
            parsed.error_mask &= CAN_ERR_MASK;
            parsed.error_mask_given = true;
            continue;
        }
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
        if (parsed.filter_count == max_filters) {
            fail(error, "more than %d filters on one port", max_filters);
            return false;
        }
        FrameFilter filter{};
        filter.inverted = *separator == '~';
        const size_t id_length = static_cast<size_t>(separator - item);
        const size_t mask_length = length - id_length - 1;
        SyntaxError part{};
        if (!read_hex(item, id_length, "filter identifier", &filter.identifier, &part) ||
            !read_hex(separator + 1, mask_length, "filter mask", &filter.mask, &part)) {
            fail(error, "filter '%.*s': %s", shown, item, part.text);
            return false;
        }
        // As candump reads them: an identifier of 8 digits is an extended one, the error flag
        // is never compared, and the inverse flag in the identifier inverts the filter as '~' does.
        if (id_length == extended_digits) filter.identifier |= can_extended_flag;
        if ((filter.identifier & can_inverse_flag) != 0) filter.inverted = !filter.inverted;
        filter.identifier &= ~can_inverse_flag;
        filter.mask &= ~CAN_ERR_FLAG;
        // A filter for standard frames only (the extended flag in the mask, not in the
        // identifier) compares the 11 bits a standard identifier has, as the CAN core does.
        if ((filter.mask & can_extended_flag) != 0 && (filter.identifier & can_extended_flag) == 0) {
            filter.mask &= max_standard_id | can_extended_flag | can_remote_flag;
        }
        parsed.filters[parsed.filter_count++] = filter;
    }
    *selection = parsed;
    return true;
}

bool filter_passes(const PortSpec& selection, const CanFrame& frame) {
    if (selection.filter_count == 0) return true;
    // The identifier as candump's filters see it, with the flags of the frame's kind: the host
    // frame is extended exactly when its identifier is above 7FF.
    uint32_t can_id = frame.identifier;
    if (frame.identifier > max_standard_id) can_id |= can_extended_flag;
    if (frame.remote) can_id |= can_remote_flag;
    for (int i = 0; i < selection.filter_count; ++i) {
        const FrameFilter& f = selection.filters[i];
        const bool equal = (can_id & f.mask) == (f.identifier & f.mask);
        const bool passes = f.inverted ? !equal : equal;
        if (selection.join && !passes) return false;
        if (!selection.join && passes) return true;
    }
    return selection.join;
}

bool error_filter_passes(const PortSpec& selection, uint32_t error_classes) {
    if (!selection.error_mask_given) return true;
    return (error_classes & selection.error_mask) != 0;
}
