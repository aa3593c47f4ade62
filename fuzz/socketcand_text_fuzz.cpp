// Fuzz target: any byte stream a socketcand peer may send, read the way the server reads a
// connection: message by message with sc_scan under a line limit, each message read with
// sc_parse. Beyond not crashing: a scan never reaches past the bytes it was given and always
// moves on or stops; a message it finds starts with "<", ends with ">" and holds only printable
// text; what sc_parse accepts has a frame the protocol can carry (identifier within 29 bits,
// at most 7FF unless extended, length at most 8), is written by sc_format within its bound, and
// reads back to the same text when written again; a refusal is one line of printable text.
#include <cstring>

#include "fuzz_check.h"
#include "socketcand/protocol.h"

namespace {

constexpr size_t line_limit = 200;  // short, so the fuzzer reaches the limit often

bool printable(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (!(text[i] == '\t' || (text[i] >= 0x20 && text[i] <= 0x7E))) return false;
    }
    return true;
}

void check_message(const char* message, size_t length) {
    ScMessage m{};
    ScParseError error{};
    if (!sc_parse(message, length, &m, &error)) {
        const size_t n = strnlen(error.text, sizeof error.text);
        FUZZ_CHECK(n > 0 && n < sizeof error.text);
        FUZZ_CHECK(printable(error.text, n));
        return;
    }
    FUZZ_CHECK(m.frame.id <= sc_extended_max);
    FUZZ_CHECK(m.frame.extended || m.frame.id <= sc_standard_max);
    FUZZ_CHECK(m.frame.length <= sc_max_data);
    char first[sc_max_formatted + 1];
    const size_t n = sc_format(m, first, sizeof first);
    FUZZ_CHECK(n > 0 && n <= sc_max_formatted);
    FUZZ_CHECK(first[0] == '<' && first[n - 1] == '>' && printable(first, n));
    // Written again from what it reads as, the text is the same.
    ScMessage again{};
    FUZZ_CHECK(sc_parse(first, n, &again, &error));
    FUZZ_CHECK(again.kind == m.kind);
    char second[sc_max_formatted + 1];
    const size_t n2 = sc_format(again, second, sizeof second);
    FUZZ_CHECK(n2 == n && std::memcmp(first, second, n) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    size_t at = 0;
    while (at < size) {
        const ScScan scan = sc_scan(text + at, size - at, line_limit);
        FUZZ_CHECK(scan.consumed <= size - at);
        if (scan.kind == sc_scan_refused) {
            FUZZ_CHECK(scan.reason != nullptr);
            break;
        }
        if (scan.kind == sc_scan_partial) {
            FUZZ_CHECK(size - at - scan.consumed < line_limit);
            break;
        }
        FUZZ_CHECK(scan.begin + scan.length == scan.consumed && scan.length >= 2 &&
                   scan.length <= line_limit);
        const char* message = text + at + scan.begin;
        FUZZ_CHECK(message[0] == '<' && message[scan.length - 1] == '>' && printable(message, scan.length));
        check_message(message, scan.length);
        at += scan.consumed;
    }
    return 0;
}
