// Reading the host tool's arguments: port numbers, counts, decimal seconds, bit-rate words and
// replay's FROM=TO mappings. Each refusal is one line naming the bad argument.
#include "tools/text/arg_syntax.h"

#include <cstring>

#include "adapter/bit_rates.h"
#include "tools/text/options.h"
#include "tools/text/syntax_support.h"

using namespace syntax;

const char* const bitrate_words = bit_rate_words_text;

bool parse_port(const char* text, int* port, SyntaxError* error) {
    clear(error);
    int64_t value = 0;
    SyntaxError ignored{};
    if (!parse_number(text, "port", 0, max_port, &value, &ignored)) {
        fail(error, "port '%.*s' is not a number from 0 to %d", quote_limit, text != nullptr ? text : "",
             max_port);
        return false;
    }
    *port = static_cast<int>(value);
    return true;
}

bool parse_number(const char* text, const char* what, int64_t min, int64_t max, int64_t* value,
                  SyntaxError* error) {
    clear(error);
    if (text == nullptr || text[0] == '\0') {
        fail(error, "empty %s", what);
        return false;
    }
    int64_t result = 0;
    int digits = 0;
    for (const char* p = text; *p != '\0'; ++p, ++digits) {
        if (!is_digit(*p)) {
            fail(error, "%s '%.*s' is not a whole decimal number", what, quote_limit, text);
            return false;
        }
        if (digits == 18) {
            fail(error, "%s '%.*s' is too large (at most %lld)", what, quote_limit, text,
                 static_cast<long long>(max));
            return false;
        }
        result = result * 10 + (*p - '0');
    }
    if (result < min) {
        fail(error, "%s %lld is below %lld", what, static_cast<long long>(result),
             static_cast<long long>(min));
        return false;
    }
    if (result > max) {
        fail(error, "%s %lld is above %lld", what, static_cast<long long>(result),
             static_cast<long long>(max));
        return false;
    }
    *value = result;
    return true;
}

bool parse_positive_decimal(const char* text, const char* what, double max, double* value,
                            SyntaxError* error) {
    clear(error);
    if (text == nullptr || text[0] == '\0') {
        fail(error, "empty %s", what);
        return false;
    }
    double whole = 0;
    double scale = 1;
    int digits = 0;
    bool point = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '.' && !point) {
            point = true;
            continue;
        }
        if (!is_digit(*p) || ++digits > 15) {
            fail(error, "%s '%.*s' is not a decimal number like 2 or 0.5", what, quote_limit, text);
            return false;
        }
        if (point) {
            scale /= 10;
            whole += (*p - '0') * scale;
        } else {
            whole = whole * 10 + (*p - '0');
        }
    }
    if (digits == 0) {
        fail(error, "%s '%.*s' is not a decimal number like 2 or 0.5", what, quote_limit, text);
        return false;
    }
    if (!(whole > 0) || whole > max) {
        char bound[32];
        format_bound(max, bound, sizeof bound);
        fail(error, "%s %.*s is out of range (above 0, at most %s)", what, quote_limit, text, bound);
        return false;
    }
    *value = whole;
    return true;
}

bool parse_bitrate(const char* text, const char** word, SyntaxError* error) {
    clear(error);
    if (const BitRate* rate = bit_rate_of_word(text); rate != nullptr) {
        *word = rate->word;
        return true;
    }
    fail(error, "unknown bit rate '%.*s' (valid: %s)", quote_limit, text != nullptr ? text : "",
         bitrate_words);
    return false;
}

bool parse_bus_name(const char* text, SyntaxError* error) {
    clear(error);
    size_t length = 0;
    for (; text[length] != '\0'; ++length) {
        const char c = text[length];
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_';
        if (!allowed || length == static_cast<size_t>(sim_bus_name_max)) break;
    }
    if (length > 0 && text[length] == '\0') return true;
    fail(error, "\"%.*s\" is not a bus name (letters, digits, '-' and '_', at most %d)", quote_limit, text,
         sim_bus_name_max);
    return false;
}

bool parse_interface_mapping(const char* text, InterfaceMapping* mapping, SyntaxError* error) {
    *mapping = InterfaceMapping{};
    clear(error);
    if (text == nullptr) text = "";
    const char* equals = std::strchr(text, '=');
    if (equals == nullptr) {
        fail(error, "mapping '%.*s' is not FROM=TO", quote_limit, text);
        return false;
    }
    const size_t from_length = static_cast<size_t>(equals - text);
    if (from_length == 0 || from_length > static_cast<size_t>(max_interface_name)) {
        fail(error, "mapping '%.*s': FROM is an interface name of 1 to %d characters", quote_limit, text,
             max_interface_name);
        return false;
    }
    // A log line's interface is one word, so a FROM with a blank or a control character in it
    // could never select a line.
    for (size_t i = 0; i < from_length; ++i) {
        if (is_space(text[i]) || is_control(text[i])) {
            fail(error, "mapping '%.*s': FROM holds white space or a control character", quote_limit, text);
            return false;
        }
    }
    InterfaceMapping parsed{};
    std::memcpy(parsed.from, text, from_length);
    SyntaxError port_error{};
    if (!parse_port(equals + 1, &parsed.to, &port_error)) {
        fail(error, "mapping '%.*s': %s", quote_limit, text, port_error.text);
        return false;
    }
    *mapping = parsed;
    return true;
}

namespace {

// "r" and "i", the modes every generated field has; false for a fixed value.
bool read_common_mode(const char* text, GenerationMode* mode) {
    *mode = GenerationMode{};
    if (std::strcmp(text, "r") == 0) return true;
    if (std::strcmp(text, "i") == 0) {
        mode->kind = generate_increment;
        return true;
    }
    mode->kind = generate_fixed;
    return false;
}

}  // namespace

bool parse_identifier_mode(const char* text, GenerationMode* mode, SyntaxError* error) {
    clear(error);
    if (text == nullptr) text = "";
    if (read_common_mode(text, mode)) return true;
    SyntaxError part{};
    if (!parse_identifier(text, &mode->identifier, &part)) {
        *mode = GenerationMode{};
        fail(error, part.limit, "%s (or i, r)", part.text);
        return false;
    }
    return true;
}

bool parse_length_mode(const char* text, GenerationMode* mode, SyntaxError* error) {
    clear(error);
    if (text == nullptr) text = "";
    if (read_common_mode(text, mode)) return true;
    int64_t length = 0;
    SyntaxError part{};
    if (!parse_number(text, "length", 0, max_data_bytes, &length, &part)) {
        *mode = GenerationMode{};
        fail(error, "%s (or i, r)", part.text);
        return false;
    }
    mode->length = static_cast<uint8_t>(length);
    return true;
}

bool parse_data_mode(const char* text, GenerationMode* mode, SyntaxError* error) {
    clear(error);
    if (text == nullptr) text = "";
    if (read_common_mode(text, mode)) return true;
    const size_t length = std::strlen(text);
    const int shown = static_cast<int>(length < quote_limit ? length : quote_limit);
    if (length == 0 || length % 2 != 0 || length > 2 * static_cast<size_t>(max_data_bytes)) {
        *mode = GenerationMode{};
        fail(error, "data '%.*s' is not 1 to 8 bytes as hex pairs (or i, r)", shown, text);
        return false;
    }
    for (size_t i = 0; i < length; i += 2) {
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) {
            *mode = GenerationMode{};
            fail(error, "data '%.*s' is not hex (or i, r)", shown, text);
            return false;
        }
        mode->data[i / 2] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}
