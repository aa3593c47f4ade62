// Fuzz target: any text the host tool reads from a file or an argument, fed to each of its
// parsers (log lines, cansend frames, ports, numbers, bit-rate words, dump's port specs,
// replay's FROM=TO mappings, gen's generation modes). Beyond not crashing: what a parser accepts is a frame
// the 12-byte record carries with its meaning (length at most 8, identifier within 16 bits, a remote request
// at most 7FF, no data past the length); a frame written by dump's log writer reads back
// identical, and so does an error frame; a refusal is one line with no control characters; and the output
// forms fit the line buffer the tool gives them. The bytes are also read as a received frame, so the writers
// see records the driver could hand them, lengths above 8 included.
#include "fuzz_check.h"
#include "tools/text/arg_syntax.h"
#include "tools/text/error_frames.h"
#include "tools/text/fault_syntax.h"
#include "tools/text/frame_filter.h"
#include "tools/text/frame_syntax.h"
#include "tools/text/result_words.h"

namespace {

// Long enough for the longest line replay reads (510 characters) and a little more, so the
// parsers' own length limits are reached.
constexpr size_t text_capacity = 600;
constexpr size_t line_buffer = 96;  // what the tool gives each written form

struct Text {
    char text[text_capacity + 1];
};

Text text_of(const uint8_t* data, size_t size) {
    Text t{};
    const size_t n = size < text_capacity ? size : text_capacity;
    if (n > 0) std::memcpy(t.text, data, n);
    t.text[n] = '\0';
    return t;
}

bool has_control(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return true;
    }
    return false;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A refusal says something, in one terminated line; an acceptance leaves no message behind.
void check_message(bool accepted, const SyntaxError& error) {
    const size_t length = strnlen(error.text, sizeof error.text);
    FUZZ_CHECK(length < sizeof error.text);
    FUZZ_CHECK(!has_control(error.text));
    FUZZ_CHECK(error.limit < frame_limit_count);
    if (accepted) {
        FUZZ_CHECK(length == 0);
        FUZZ_CHECK(error.limit == frame_carried);
    } else {
        FUZZ_CHECK(length > 0);
    }
}

bool all_zero(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// A frame the record carries without changing its meaning: the record marks a frame extended
// only by an identifier above 7FF, and the driver sends remote requests as standard frames.
bool carried(const CanFrame& frame) {
    if (frame.length > max_data_bytes || frame.remote > 1) return false;
    if (frame.remote != 0 && frame.identifier > max_standard_id) return false;
    for (int i = frame.remote != 0 ? 0 : frame.length; i < max_data_bytes; ++i) {
        if (frame.data[i] != 0) return false;
    }
    return true;
}

// Written by format_frame and by dump's log writer, a carried frame reads back identical.
void check_round_trip(const CanFrame& frame) {
    char text[line_buffer];
    const int n = format_frame(frame, text, sizeof text);
    FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) == std::strlen(text) &&
               static_cast<size_t>(n) + 1 < sizeof text);
    CanFrame again{};
    SyntaxError error{};
    const bool parsed = parse_frame(text, &again, &error);
    check_message(parsed, error);
    FUZZ_CHECK(parsed);
    FUZZ_CHECK(std::memcmp(&again, &frame, sizeof frame) == 0);

    char line[line_buffer];
    const int64_t seconds = 1700000000;
    const int32_t micros = 999999;
    const int written = format_log_line(seconds, micros, max_port, frame, line, sizeof line);
    FUZZ_CHECK(written >= 0 && static_cast<size_t>(written) == std::strlen(line) &&
               static_cast<size_t>(written) + 1 < sizeof line);
    LogRecord record{};
    const bool read_back = parse_log_line(line, &record, &error);
    check_message(read_back, error);
    FUZZ_CHECK(read_back);
    FUZZ_CHECK(record.seconds == seconds && record.microseconds == micros);
    FUZZ_CHECK(std::strcmp(record.interface_name, "port15") == 0);
    FUZZ_CHECK(record.direction == 0);
    FUZZ_CHECK(std::memcmp(&record.frame, &frame, sizeof frame) == 0);
}

void check_accepted_frame(const CanFrame& frame) {
    FUZZ_CHECK(frame.length <= max_data_bytes);
    FUZZ_CHECK(frame.identifier <= max_identifier);
    FUZZ_CHECK(carried(frame));
    check_round_trip(frame);
}

void check_frame_text(const char* text) {
    CanFrame frame{};
    SyntaxError error{};
    const bool parsed = parse_frame(text, &frame, &error);
    check_message(parsed, error);
    if (parsed) {
        check_accepted_frame(frame);
    } else {
        FUZZ_CHECK(all_zero(&frame, sizeof frame));
    }
}

void check_log_line(const char* text) {
    LogRecord record{};
    SyntaxError error{};
    const bool parsed = parse_log_line(text, &record, &error);
    check_message(parsed, error);
    const size_t name_length = strnlen(record.interface_name, sizeof record.interface_name);
    FUZZ_CHECK(name_length < sizeof record.interface_name);
    for (size_t i = 0; i < name_length; ++i) {
        FUZZ_CHECK(!is_blank(record.interface_name[i]) &&
                   static_cast<unsigned char>(record.interface_name[i]) >= 0x20);
    }
    if (!parsed && error.limit == limit_error_frame) {
        // An error frame is kept whole, for replay to send as an adapter status; as dump
        // writes it, it reads back identical.
        FUZZ_CHECK(all_zero(&record.frame, sizeof record.frame));
        FUZZ_CHECK((record.error.id & CAN_ERR_FLAG) != 0 && record.error.length <= max_data_bytes);
        FUZZ_CHECK(record.microseconds >= 0 && record.microseconds <= 999999 && name_length > 0);
        for (int i = record.error.length; i < max_data_bytes; ++i) FUZZ_CHECK(record.error.data[i] == 0);
        char line[line_buffer];
        const int written = format_error_log_line(1700000000, 5, 3, record.error, line, sizeof line);
        FUZZ_CHECK(written > 0 && static_cast<size_t>(written) + 1 < sizeof line);
        LogRecord again{};
        SyntaxError again_error{};
        FUZZ_CHECK(!parse_log_line(line, &again, &again_error) && again_error.limit == limit_error_frame);
        FUZZ_CHECK(std::memcmp(&again.error, &record.error, sizeof record.error) == 0);
        // Whatever it holds, it stands for a status byte or for none, never for a frame.
        (void)status_of_error_frame(record.error);
        return;
    }
    if (!parsed) {
        // A refused line keeps at most its interface, for replay's routing of skipped lines.
        FUZZ_CHECK(record.seconds == 0 && record.microseconds == 0 && record.direction == 0);
        FUZZ_CHECK(all_zero(&record.frame, sizeof record.frame));
        return;
    }
    // Replay skips blank and comment lines before it parses; neither may read as a frame.
    FUZZ_CHECK(!is_blank_line(text) && !is_comment_line(text));
    FUZZ_CHECK(record.seconds >= 0);
    FUZZ_CHECK(record.microseconds >= 0 && record.microseconds <= 999999);
    FUZZ_CHECK(name_length > 0);
    FUZZ_CHECK(record.direction == 0 || record.direction == 'R' || record.direction == 'T');
    check_accepted_frame(record.frame);
}

void check_arguments(const char* text) {
    SyntaxError error{};
    int port = -1;
    bool ok = parse_port(text, &port, &error);
    check_message(ok, error);
    if (ok) FUZZ_CHECK(port >= 0 && port <= max_port);

    int64_t number = -1;
    ok = parse_number(text, "count", 1, 1000000000000, &number, &error);
    check_message(ok, error);
    if (ok) FUZZ_CHECK(number >= 1 && number <= 1000000000000);

    double decimal = -1;
    ok = parse_positive_decimal(text, "rate", 1e6, &decimal, &error);
    check_message(ok, error);
    if (ok) FUZZ_CHECK(decimal > 0 && decimal <= 1e6);
    // The bound a refusal says is one the option takes, never 1e+06.
    if (!ok && std::strchr(text, 'e') == nullptr) FUZZ_CHECK(std::strstr(error.text, "e+") == nullptr);

    uint16_t identifier = 0;
    ok = parse_identifier(text, &identifier, &error);
    check_message(ok, error);
    if (ok) FUZZ_CHECK(identifier <= max_identifier);

    const char* word = nullptr;
    ok = parse_bitrate(text, &word, &error);
    check_message(ok, error);
    if (ok) FUZZ_CHECK(word != nullptr && std::strcmp(word, text) == 0);

    GenerationMode mode{};
    ok = parse_identifier_mode(text, &mode, &error);
    check_message(ok, error);
    if (ok) FUZZ_CHECK(mode.kind != generate_fixed || mode.identifier <= max_identifier);
    if (!ok) FUZZ_CHECK(all_zero(&mode, sizeof mode));
    ok = parse_length_mode(text, &mode, &error);
    check_message(ok, error);
    if (ok) FUZZ_CHECK(mode.length <= max_data_bytes);
    ok = parse_data_mode(text, &mode, &error);
    check_message(ok, error);

    InterfaceMapping mapping{};
    ok = parse_interface_mapping(text, &mapping, &error);
    check_message(ok, error);
    if (ok) {
        const size_t length = strnlen(mapping.from, sizeof mapping.from);
        FUZZ_CHECK(length > 0 && length < sizeof mapping.from);
        FUZZ_CHECK(std::strncmp(mapping.from, text, length) == 0 && text[length] == '=');
        for (size_t i = 0; i < length; ++i) {
            FUZZ_CHECK(!is_blank(mapping.from[i]) && static_cast<unsigned char>(mapping.from[i]) >= 0x20);
        }
        FUZZ_CHECK(mapping.to >= 0 && mapping.to <= max_port);
    } else {
        FUZZ_CHECK(all_zero(&mapping, sizeof mapping));
    }
}

// A scenario line of `canhub fault run`: an accepted fault is within the virtual adapter's
// bounds, and written back as its words (with each option once) reads back the same.
void check_scenario_line(const char* text) {
    ScenarioLine line{};
    SyntaxError error{};
    const bool ok = parse_scenario_line(text, &line, &error);
    check_message(ok, error);
    if (!ok || !line.is_fault) return;
    FUZZ_CHECK(line.at_ms <= sim_fault_for_max_ms);
    FUZZ_CHECK(line.fault.for_ms <= sim_fault_for_max_ms && line.fault.count <= sim_fault_count_max);
    char words[128];
    if (line.clear) {
        std::snprintf(words, sizeof words, "%u clear", line.at_ms);
    } else {
        char fault[96];
        format_fault(line.fault, fault, sizeof fault);
        std::snprintf(words, sizeof words, "%u %s", line.at_ms, fault);
    }
    ScenarioLine again{};
    FUZZ_CHECK(parse_scenario_line(words, &again, &error));
    FUZZ_CHECK(again.is_fault && again.clear == line.clear && again.at_ms == line.at_ms);
    FUZZ_CHECK(std::memcmp(&again.fault, &line.fault, sizeof line.fault) == 0);
}

void check_port_spec(const char* text, const CanFrame& frame) {
    PortSpec ports{};
    SyntaxError error{};
    const bool ok = parse_port_spec(text, &ports, &error);
    check_message(ok, error);
    if (!ok) {
        FUZZ_CHECK(all_zero(&ports, sizeof ports));
        return;
    }
    FUZZ_CHECK(ports.port >= -1 && ports.port <= max_port);
    FUZZ_CHECK(ports.filter_count >= 0 && ports.filter_count <= max_filters);
    const bool passes = filter_passes(ports, frame);
    if (ports.filter_count == 0) FUZZ_CHECK(passes);
}

// The writers on a frame the driver could deliver: any identifier, flag and length byte.
void check_writers(const uint8_t* data, size_t size) {
    CanFrame frame{};
    std::memcpy(&frame, data, size < sizeof frame ? size : sizeof frame);
    char line[line_buffer];
    const int dumped = format_dump_line(max_port, 6, frame, line, sizeof line);
    FUZZ_CHECK(dumped >= 0 && static_cast<size_t>(dumped) == std::strlen(line) &&
               static_cast<size_t>(dumped) + 1 < sizeof line);
    FUZZ_CHECK(!has_control(line));
    const int64_t seconds = size > sizeof frame ? static_cast<int64_t>(data[sizeof frame]) << 56 : 0;
    const int logged = format_log_line(seconds & INT64_MAX, 999999, max_port, frame, line, sizeof line);
    FUZZ_CHECK(logged >= 0 && static_cast<size_t>(logged) == std::strlen(line) &&
               static_cast<size_t>(logged) + 1 < sizeof line);
    FUZZ_CHECK(!has_control(line));
    char words[256];
    const int said = describe_receive_result(size > 0 ? data[0] : 0, words, sizeof words);
    FUZZ_CHECK(said >= 0 && static_cast<size_t>(said) == std::strlen(words) &&
               static_cast<size_t>(said) + 1 < sizeof words);
    FUZZ_CHECK(!has_control(words));
    if (carried(frame)) check_round_trip(frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Text input = text_of(data, size);
    check_frame_text(input.text);
    check_log_line(input.text);
    check_arguments(input.text);
    check_scenario_line(input.text);
    CanFrame frame{};
    std::memcpy(&frame, data, size < sizeof frame ? size : sizeof frame);
    check_port_spec(input.text, frame);
    check_writers(data, size);
    return 0;
}
