// The socketcand protocol's text (socketcand/protocol.h): finding messages in a stream, reading
// each command and event, writing them back, and the refusals, as tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "socketcand/protocol.h"

namespace {

// Each row of scan_cases runs raw stream text through sc_scan. Each row of parse_cases runs one
// whole message through sc_parse and, when it is accepted, back through sc_format, so a single row
// checks both reading and writing. The remaining tests cover what a row cannot hold: the line
// limit, fields outside the frame, and messages sc_format must refuse. The tests share nothing but
// the constant tables.
struct ScanCase {
    const char* input;
    ScScanKind kind;
    size_t begin;
    size_t length;
    size_t consumed;
    const char* reason;  // for sc_scan_refused
};

// Offsets count from the start of the input. In the second row the '<' is at 3 and "< ok >" takes
// 6 bytes, so 9 are consumed and the next scan would start at the second '<'. A partial result has
// length 0 and consumes only the leading white space, so the unfinished text stays for a later
// scan.
const ScanCase scan_cases[] = {
    {"< hi >", sc_scan_message, 0, 6, 6, nullptr},
    {"\n  < ok >< echo >", sc_scan_message, 3, 6, 9, nullptr},  // white space before, more after
    {"  \r\n", sc_scan_partial, 4, 0, 4, nullptr},              // only white space: dropped
    {" < send 123", sc_scan_partial, 1, 0, 1, nullptr},         // half a message: kept
    {"hello", sc_scan_refused, 0, 0, 0, "text outside a message"},
    {"< a < b >", sc_scan_refused, 0, 0, 0, "a '<' inside a message"},
    {"< \x01 >", sc_scan_refused, 0, 0, 0, "binary data"},
    {"< \xff", sc_scan_refused, 0, 0, 0, "binary data"},
    {"<\tok\t>", sc_scan_message, 0, 6, 6, nullptr},  // tabs are white space
};

TEST(SocketcandScan, Table) {
    for (const ScanCase& c : scan_cases) {
        SCOPED_TRACE(c.input);
        // Every row is shorter than 64 bytes, so the limit never decides a result here.
        const ScScan scan = sc_scan(c.input, std::strlen(c.input), 64);
        EXPECT_EQ(scan.kind, c.kind);
        if (c.kind == sc_scan_refused) {
            EXPECT_STREQ(scan.reason, c.reason);
            // The zero offsets in refused rows are fillers and are not compared.
            continue;
        }
        EXPECT_EQ(scan.begin, c.begin);
        EXPECT_EQ(scan.length, c.length);
        EXPECT_EQ(scan.consumed, c.consumed);
    }
}

TEST(SocketcandScan, LineLimitHoldsForWholeAndPartialMessages) {
    // 13 + 60 + 2 = 75 bytes: refused at a limit of 64, accepted at exactly 75, so the limit is
    // inclusive. The scan looks only at framing; a one-byte send with 60 digits still counts as a
    // message.
    const std::string whole = "< send 123 1 " + std::string(60, '1') + " >";
    EXPECT_EQ(sc_scan(whole.data(), whole.size(), 64).kind, sc_scan_refused);
    EXPECT_EQ(sc_scan(whole.data(), whole.size(), whole.size()).kind, sc_scan_message);
    // 107 bytes with no '>' yet. Without this refusal, a reader that keeps partial text would
    // buffer an endless message; the first 40 bytes alone are still within the limit.
    const std::string open = "< send " + std::string(100, '1');
    EXPECT_EQ(sc_scan(open.data(), open.size(), 64).kind, sc_scan_refused);
    EXPECT_EQ(sc_scan(open.data(), 40, 64).kind, sc_scan_partial);
}

// When ok is false only text and ok matter; the other fields are not compared.
struct ParseCase {
    const char* text;
    bool ok;
    ScKind kind;
    uint32_t id;
    bool extended;
    // For a remote frame this is the requested length, and data stays empty.
    int length;
    const char* data;       // hex pairs
    const char* rewritten;  // sc_format of what was read; nullptr: the text itself
};

// The refused rows sit at or just past an edge: 9 data bytes, 2 announced but 1 given, an
// identifier above 29 bits, a 17-character name, a time with no fraction or with seven digits of
// it, an odd number of hex digits.
const ParseCase parse_cases[] = {
    {"< hi >", true, sc_hi, 0, false, 0, "", nullptr},
    {"< open port0 >", true, sc_open, 0, false, 0, "", nullptr},
    {"< rawmode >", true, sc_rawmode, 0, false, 0, "", nullptr},
    // python-can's form of a send: one hex digit where it fits.
    {"< send 123 3 1 f2 33 >", true, sc_send, 0x123, false, 3, "01F233", "< send 123 3 01 F2 33 >"},
    {"< send 1AAAAAAA 2 1 F1 >", true, sc_send, 0x1AAAAAAA, true, 2, "01F1", "< send 1AAAAAAA 2 01 F1 >"},
    {"< send 00000123 0 >", true, sc_send, 0x123, true, 0, "", nullptr},             // 8 digits: extended
    {"< send 1234 0 >", true, sc_send, 0x1234, true, 0, "", "< send 00001234 0 >"},  // above 7FF
    {"< sendrtr 7FF 4 >", true, sc_sendrtr, 0x7FF, false, 4, "", nullptr},
    {"< add 1 500000 123 2 AA BB >", true, sc_add, 0x123, false, 2, "AABB", nullptr},
    {"< update 123 1 CC >", true, sc_update, 0x123, false, 1, "CC", nullptr},
    {"< delete 123 >", true, sc_delete, 0x123, false, 0, "", nullptr},
    {"< filter 0 0 200 1 FF >", true, sc_filter, 0x200, false, 1, "FF", nullptr},
    {"< subscribe 0 0 100 >", true, sc_subscribe, 0x100, false, 0, "", nullptr},
    {"< unsubscribe 100 >", true, sc_unsubscribe, 0x100, false, 0, "", nullptr},
    // socketcand's frames: data as one run of hex pairs, two spaces when there is none.
    {"< frame 123 23.424242 11223344 >", true, sc_frame, 0x123, false, 4, "11223344", nullptr},
    {"< frame 123 23.424242  >", true, sc_frame, 0x123, false, 0, "", nullptr},
    {"< frame 123 23.5 11 22 >", true, sc_frame, 0x123, false, 2, "1122", "< frame 123 23.500000 1122 >"},
    {"< rtr 123 1.000001 4 >", true, sc_rtr, 0x123, false, 4, "", nullptr},
    {"< error 0C0 12.000001 >", true, sc_error_frame, 0, false, 0, "", nullptr},
    {"< error unknown command >", true, sc_error, 0, false, 0, "", nullptr},
    {"< fdsend 123 0 0 >", true, sc_other, 0, false, 0, "", "< fdsend >"},
    // Refusals: each names what is wrong.
    {"< send 123 9 >", false, sc_send, 0, false, 0, "", nullptr},
    {"< send 123 2 11 >", false, sc_send, 0, false, 0, "", nullptr},
    {"< send 123 1 111 >", false, sc_send, 0, false, 0, "", nullptr},
    {"< send 123456789 0 >", false, sc_send, 0, false, 0, "", nullptr},
    {"< send 3FFFFFFF 0 >", false, sc_send, 0, false, 0, "", nullptr},
    {"< send G 0 >", false, sc_send, 0, false, 0, "", nullptr},
    {"< open 12345678901234567 >", false, sc_open, 0, false, 0, "", nullptr},
    {"< rawmode now >", false, sc_rawmode, 0, false, 0, "", nullptr},
    {"< frame 123 23 11 >", false, sc_frame, 0, false, 0, "", nullptr},
    {"< frame 123 1.1234567 11 >", false, sc_frame, 0, false, 0, "", nullptr},
    {"< frame 123 1.0 112 >", false, sc_frame, 0, false, 0, "", nullptr},
    {"< add 0 0 123 >", false, sc_add, 0, false, 0, "", nullptr},
    {"<  >", false, sc_other, 0, false, 0, "", nullptr},
};

std::string hex_of(const ScFrame& f) {
    std::string out;
    char pair[3];
    // A remote frame has a length but no bytes, so it gives an empty string whatever the length.
    for (int i = 0; i < f.length && !f.remote; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", f.data[i]);
        out += pair;
    }
    return out;
}

TEST(SocketcandParse, TableAndRewriting) {
    for (const ParseCase& c : parse_cases) {
        SCOPED_TRACE(c.text);
        // Fresh for each row, so a value left by the previous row cannot satisfy this one.
        ScMessage m{};
        ScParseError error{};
        const bool ok = sc_parse(c.text, std::strlen(c.text), &m, &error);
        // Fatal, because after a wrong outcome the message fields below mean nothing.
        ASSERT_EQ(ok, c.ok) << error.text;
        if (!ok) {
            EXPECT_NE(error.text[0], '\0');
            continue;
        }
        EXPECT_EQ(m.kind, c.kind);
        EXPECT_EQ(m.frame.id, c.id);
        EXPECT_EQ(m.frame.extended, c.extended);
        EXPECT_EQ(m.frame.length, c.length);
        EXPECT_EQ(hex_of(m.frame), c.data);
        char text[sc_max_formatted + 1];
        const size_t n = sc_format(m, text, sizeof text);
        // sc_format returns the number of characters written, or 0 when it refuses.
        ASSERT_GT(n, 0u);
        EXPECT_EQ(std::string(text, n), c.rewritten != nullptr ? c.rewritten : c.text);
    }
}

TEST(SocketcandParse, FieldsBeyondTheFrame) {
    ScMessage m{};
    ScParseError error{};
    const char* open = "< open can12 >";
    ASSERT_TRUE(sc_parse(open, std::strlen(open), &m, &error));
    EXPECT_STREQ(m.word, "can12");
    // Seconds and microseconds come before the identifier: an interval of 2.01 s for identifier 7.
    const char* add = "< add 2 10000 7 0 >";
    ASSERT_TRUE(sc_parse(add, std::strlen(add), &m, &error));
    EXPECT_EQ(m.seconds, 2);
    EXPECT_EQ(m.microseconds, 10000);
    const char* error_frame = "< error 040 1700000000.250000 >";
    ASSERT_TRUE(sc_parse(error_frame, std::strlen(error_frame), &m, &error));
    EXPECT_EQ(m.kind, sc_error_frame);
    EXPECT_EQ(m.error_class, 0x040u);
    EXPECT_EQ(m.seconds, 1700000000);
    EXPECT_EQ(m.microseconds, 250000);
    // The word after "error" is not a class followed by a time, so the rest is kept as free text,
    // inner spaces included.
    const char* refusal = "< error no channel port9 here >";
    ASSERT_TRUE(sc_parse(refusal, std::strlen(refusal), &m, &error));
    EXPECT_STREQ(m.text, "no channel port9 here");
}

// Each step breaks one rule and mends the one before, so every 0 has a single cause.
TEST(SocketcandFormat, RefusesWhatTheProtocolCannotSay) {
    char text[sc_max_formatted + 1];
    ScMessage m{};
    m.kind = sc_frame;
    m.frame.id = 0x800;  // above 7FF yet not extended
    EXPECT_EQ(sc_format(m, text, sizeof text), 0u);
    m.frame = ScFrame{0x123, false, false, 9, {}};
    EXPECT_EQ(sc_format(m, text, sizeof text), 0u);
    m.frame.length = 8;
    // One past 999999, the most that six fraction digits can hold.
    m.microseconds = 1000000;
    EXPECT_EQ(sc_format(m, text, sizeof text), 0u);
    m.microseconds = 0;
    // The message is valid again but needs 39 characters; the result is 0, not a cut-off text.
    EXPECT_EQ(sc_format(m, text, 10), 0u);  // does not fit
    // An error text is written with what could break the framing replaced.
    m = ScMessage{};
    m.kind = sc_error;
    std::snprintf(m.text, sizeof m.text, "bad <x>\n");
    const size_t n = sc_format(m, text, sizeof text);
    // '<', '>' and the newline each become one '?'. Left as it was, the '<' would make sc_scan
    // refuse the message.
    EXPECT_EQ(std::string(text, n), "< error bad ?x?? >");
}

}  // namespace
