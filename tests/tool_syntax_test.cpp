// The host tool's text forms as tables: cansend frames, candump log lines, numbers and bit-rate
// words, each accepted case with the record it yields and each refused case with the part of
// the message that names what is wrong. Linked against the tool's text library alone.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "tools/text/arg_syntax.h"
#include "tools/text/error_frames.h"
#include "tools/text/fault_syntax.h"
#include "tools/text/frame_filter.h"
#include "tools/text/frame_syntax.h"
#include "tools/text/options.h"
#include "tools/text/result_words.h"
#include "tools/view/view_model.h"

namespace {

struct ValidFrame {
    const char* text;
    uint16_t identifier;
    uint8_t remote;
    uint8_t length;
    uint8_t data[8];
};

constexpr ValidFrame valid_frames[] = {
    {"123#11223344", 0x123, 0, 4, {0x11, 0x22, 0x33, 0x44}},
    {"123#11.22.33", 0x123, 0, 3, {0x11, 0x22, 0x33}},
    {"123#", 0x123, 0, 0, {}},
    {"123#R", 0x123, 1, 0, {}},
    {"7ff#r", 0x7FF, 1, 0, {}},
    {"0#00", 0x000, 0, 1, {0x00}},
    {"abc#deadBEEF", 0xABC, 0, 4, {0xDE, 0xAD, 0xBE, 0xEF}},
    {"FFFF#0102030405060708", 0xFFFF, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"1234#01.02.03.04.05.06.07.08", 0x1234, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"0000FFFF#A5", 0xFFFF, 0, 1, {0xA5}},  // candump's eight-digit extended form
    {"00000800#", 0x800, 0, 0, {}},
    {"123#R4", 0x123, 1, 4, {}},  // a remote request of length 4, as cansend and candump write it
    {"123#R0", 0x123, 1, 0, {}},
    {"7FF#r8", 0x7FF, 1, 8, {}},
};

TEST(ToolFrameSyntax, ValidFramesYieldTheirRecords) {
    for (const ValidFrame& c : valid_frames) {
        SCOPED_TRACE(c.text);
        CanFrame frame{};
        SyntaxError error{};
        ASSERT_TRUE(parse_frame(c.text, &frame, &error)) << error.text;
        EXPECT_STREQ(error.text, "");
        EXPECT_EQ(frame.identifier, c.identifier);
        EXPECT_EQ(frame.remote, c.remote);
        EXPECT_EQ(frame.length, c.length);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(frame.data[i], i < c.length ? c.data[i] : 0) << "byte " << i;
    }
}

struct InvalidCase {
    const char* text;
    const char* message_part;  // the key part of the refusal
};

constexpr InvalidCase invalid_frames[] = {
    {"", "empty frame"},
    {"123", "no '#'"},
    {"12311223344", "no '#'"},
    {"#11", "missing identifier"},
    {"12G#11", "identifier '12G' is not hex"},
    {"12.34#5678", "identifier '12.34' is not hex"},
    {" 123#11", "identifier ' 123' is not hex"},
    {"000000123#11", "more than 8 digits"},
    {"123#1", "data byte '1' has a single digit"},
    {"123#112", "data byte '2' has a single digit"},
    {"123#1.22", "data byte '1' has a single digit"},
    {"123#1G", "data byte '1G' is not hex"},
    {"123#G1", "data byte 'G1' is not hex"},
    {"123#11 22", "data byte ' 2' is not hex"},
    {"123#010203040506070809", "more than 8 data bytes"},
    {"123#01.02.03.04.05.06.07.08.09", "more than 8 data bytes"},
    {"123#.11", "stray '.'"},
    {"123#11.", "stray '.'"},
    {"123#11..22", "stray '.'"},
    {"123#R9", "remote request takes at most a length digit"},
    {"123#R11", "remote request takes at most a length digit"},
    {"123#R4.", "remote request takes at most a length digit"},
    {"123##G11", "one hex digit of flags"},
    {"123##11G", "not a CAN FD frame"},
    {"80000123#11", "above 1FFFFFFF"},
    {"123#11#22", "data byte '#2' is not hex"},
};

TEST(ToolFrameSyntax, InvalidFramesNameTheBadPart) {
    for (const InvalidCase& c : invalid_frames) {
        SCOPED_TRACE(c.text);
        CanFrame frame{};
        std::memset(&frame, 0xAA, sizeof frame);
        SyntaxError error{};
        EXPECT_FALSE(parse_frame(c.text, &frame, &error));
        EXPECT_NE(std::string(error.text).find(c.message_part), std::string::npos)
            << "message: " << error.text;
        EXPECT_EQ(frame.identifier, 0) << "a refused frame leaves a zeroed record";
        EXPECT_EQ(frame.length, 0);
    }
}

// Frames written correctly that the 12-byte host frame cannot carry with their meaning: refused,
// with the reason a replay counts them under, and never turned into another frame.
struct UncarriedCase {
    const char* text;
    FrameLimit limit;
    const char* message_part;
};

constexpr UncarriedCase uncarried_frames[] = {
    {"123##1112233", limit_fd, "CAN FD"},
    {"12345678##0", limit_fd, "CAN FD"},
    {"10000#11", limit_wide_identifier, "identifier 10000 is above FFFF"},
    {"1FFFFFFF#11", limit_wide_identifier, "above FFFF"},
    {"20000080#0000000000000000", limit_error_frame, "error frame 20000080"},
    {"00000123#AA", limit_low_extended, "carries only as the standard 123"},
    {"000007FF#", limit_low_extended, "at or below 7FF"},
    {"800#R", limit_remote_extended, "remote request 800#R is above 7FF"},
    {"00001234#R2", limit_remote_extended, "standard frames"},
};

TEST(ToolFrameSyntax, FramesTheHostFrameCannotCarryAreRefusedWithTheirReason) {
    for (const UncarriedCase& c : uncarried_frames) {
        SCOPED_TRACE(c.text);
        CanFrame frame{};
        SyntaxError error{};
        EXPECT_FALSE(parse_frame(c.text, &frame, &error));
        EXPECT_EQ(error.limit, c.limit) << error.text;
        EXPECT_NE(std::string(error.text).find(c.message_part), std::string::npos)
            << "message: " << error.text;
        EXPECT_STRNE(frame_limit_name(error.limit), "carried");
    }
    for (const InvalidCase& c : invalid_frames) {
        CanFrame frame{};
        SyntaxError error{};
        EXPECT_FALSE(parse_frame(c.text, &frame, &error));
        EXPECT_EQ(error.limit, frame_carried) << c.text << " is malformed, not merely uncarried";
    }
}

TEST(ToolFrameSyntax, LongInputIsQuotedShortAndNeverOverflowsTheMessage) {
    std::string text(5000, 'Z');
    text += "#11";
    CanFrame frame{};
    SyntaxError error{};
    EXPECT_FALSE(parse_frame(text.c_str(), &frame, &error));
    EXPECT_LT(std::strlen(error.text), sizeof error.text);
    EXPECT_NE(std::string(error.text).find("is not hex"), std::string::npos) << error.text;
}

struct ValidLogLine {
    const char* line;
    int64_t seconds;
    int32_t microseconds;
    uint16_t identifier;
    uint8_t remote;
    uint8_t length;
};

constexpr ValidLogLine valid_log_lines[] = {
    {"(1700000000.123456) port0 123#11223344\n", 1700000000, 123456, 0x123, 0, 4},
    {"(1700000000.123456) port0 123#11223344", 1700000000, 123456, 0x123, 0, 4},
    {"(1700000000.123456) port0 123#11223344\r\n", 1700000000, 123456, 0x123, 0, 4},
    {"(0.000001) vcan0 7FF#R\n", 0, 1, 0x7FF, 1, 0},
    {"(12.5) can1 1#", 12, 500000, 0x001, 0, 0},
    {"(12.000500)  port15\t00001234#AA.BB  \n", 12, 500, 0x1234, 0, 2},
    // python-can's and asc2log's direction flags, and candump's remote request with a length.
    {"(1700000000.000000) vcan0 123#11223344 R\n", 1700000000, 0, 0x123, 0, 4},
    {"(1700000000.000000) can0 7FF#R T\r\n", 1700000000, 0, 0x7FF, 1, 0},
    {"(1700000000.000000) can0 123#R3 R", 1700000000, 0, 0x123, 1, 3},
};

TEST(ToolLogSyntax, ValidLinesYieldTimestampAndFrame) {
    for (const ValidLogLine& c : valid_log_lines) {
        SCOPED_TRACE(c.line);
        LogRecord record{};
        SyntaxError error{};
        ASSERT_TRUE(parse_log_line(c.line, &record, &error)) << error.text;
        EXPECT_EQ(record.seconds, c.seconds);
        EXPECT_EQ(record.microseconds, c.microseconds);
        EXPECT_EQ(record.frame.identifier, c.identifier);
        EXPECT_EQ(record.frame.remote, c.remote);
        EXPECT_EQ(record.frame.length, c.length);
    }
}

TEST(ToolLogSyntax, InterfaceAndDirectionAreKept) {
    LogRecord record{};
    SyntaxError error{};
    ASSERT_TRUE(parse_log_line("(1.000000) vcan0 123#11 T\n", &record, &error)) << error.text;
    EXPECT_STREQ(record.interface_name, "vcan0");
    EXPECT_EQ(record.direction, 'T');
    ASSERT_TRUE(parse_log_line("(1.000000) port12 123#11\n", &record, &error)) << error.text;
    EXPECT_STREQ(record.interface_name, "port12");
    EXPECT_EQ(record.direction, 0);
    // A line the host cannot carry still says which interface it belongs to.
    EXPECT_FALSE(parse_log_line("(1.000000) can3 123##0112233 R\n", &record, &error));
    EXPECT_EQ(error.limit, limit_fd);
    EXPECT_STREQ(record.interface_name, "can3");
    const std::string long_name(max_interface_name + 1, 'n');
    EXPECT_FALSE(parse_log_line(("(1.000000) " + long_name + " 123#11").c_str(), &record, &error));
    EXPECT_NE(std::string(error.text).find("longer than 32"), std::string::npos) << error.text;
}

constexpr InvalidCase invalid_log_lines[] = {
    {"", "no timestamp"},
    {"1700000000.123456 port0 123#11", "no timestamp"},
    {" (1.000000) port0 123#11", "no timestamp"},
    {"(1700000000) port0 123#11", "timestamp is not (seconds.microseconds)"},
    {"(.123456) port0 123#11", "timestamp is not (seconds.microseconds)"},
    {"(1.) port0 123#11", "timestamp is not (seconds.microseconds)"},
    {"(1.1234567) port0 123#11", "more than 6 fractional digits"},
    {"(1.12a456) port0 123#11", "timestamp is not (seconds.microseconds)"},
    {"(1.123456 port0 123#11", "timestamp is not (seconds.microseconds)"},
    {"(1234567890123456789.0) port0 123#11", "more than 18 digits"},
    {"(1.123456)port0 123#11", "no space after the timestamp"},
    {"(1.123456)", "no space after the timestamp"},
    {"(1.123456) ", "no interface name"},
    {"(1.123456) port0", "no frame after the interface name"},
    {"(1.123456) port0 \n", "no frame after the interface name"},
    {"(1.123456) port0 123#11 X", "unexpected 'X' after the frame"},
    {"(1.123456) port0 123#11 R R", "unexpected 'R' after the frame"},
    {"(1.123456) port0 123#11 RX\n", "unexpected 'RX' after the frame"},
    {"(1.123456) port0 123#112", "data byte '2' has a single digit"},
    {"(1.123456) port0 12345#11", "identifier 12345 is above FFFF"},
    {"(1.123456) port0 123#R44", "remote request takes at most a length digit"},
    {"(1.123456) port0 123#0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F2021",
     "more than 8 data bytes"},
    // An interface word is a name: a control character in it (found by the fuzz target) would
    // otherwise reach replay's routing and its messages.
    {"(1.123456) can\x05"
     "1 123#11",
     "interface name 'can?1' holds a control character"},
    {"(1.123456) \x1b[2J 123#11", "holds a control character"},
    {"(1.123456) port0\x7f 123#11", "interface name 'port0?' holds a control character"},
};

TEST(ToolLogSyntax, InvalidLinesNameTheBadPart) {
    for (const InvalidCase& c : invalid_log_lines) {
        SCOPED_TRACE(c.text);
        LogRecord record{};
        SyntaxError error{};
        EXPECT_FALSE(parse_log_line(c.text, &record, &error));
        EXPECT_NE(std::string(error.text).find(c.message_part), std::string::npos)
            << "message: " << error.text;
    }
}

TEST(ToolLogSyntax, OverlongFramesAreRefusedWhole) {
    const std::string line = "(1.123456) port0 123#" + std::string(300, 'A');
    LogRecord record{};
    SyntaxError error{};
    EXPECT_FALSE(parse_log_line(line.c_str(), &record, &error));
    EXPECT_NE(std::string(error.text).find("too long"), std::string::npos) << error.text;
}

// A refusal is printed as one line: nothing of the input's newlines, carriage returns or other
// control characters gets into the message.
TEST(ToolLogSyntax, MessagesHoldNoControlCharacters) {
    const char* lines[] = {"(1.000000) port0 123#11 R\x1b[2J\n", "(1.000000) port0 123#1\r\x07\n",
                           "(1.000000) port0 12\x01#11\n", "(1.000000) port0 123#11 \x7f\n",
                           // A byte above 7F (found by the stats fuzz target): 9B is a terminal's CSI.
                           "(1.000000) port0 123#10\xb0"
                           "0\n",
                           "(1.000000) port0 123#11 \x9b"
                           "2J\n"};
    for (const char* line : lines) {
        LogRecord record{};
        SyntaxError error{};
        EXPECT_FALSE(parse_log_line(line, &record, &error));
        for (const char* p = error.text; *p != '\0'; ++p) {
            EXPECT_TRUE(*p >= 0x20 && *p < 0x7F) << "not printable ASCII in: " << error.text;
        }
    }
}

TEST(ToolLogSyntax, BlankLinesAreRecognised) {
    EXPECT_TRUE(is_blank_line(""));
    EXPECT_TRUE(is_blank_line("\n"));
    EXPECT_TRUE(is_blank_line("  \t\r\n"));
    EXPECT_FALSE(is_blank_line(" x \n"));
}

TEST(ToolLogSyntax, CommentLinesAreRecognised) {
    EXPECT_TRUE(is_comment_line("# recorded on the bench\n"));
    EXPECT_TRUE(is_comment_line("  #\n"));
    EXPECT_FALSE(is_comment_line("(1.000000) port0 123#11\n"));
    EXPECT_FALSE(is_comment_line("\n"));
}

// What the tool writes, the tool (and candump-style readers) can read back.
TEST(ToolLogSyntax, WrittenLogLinesReadBackToTheSameFrame) {
    const CanFrame frames[] = {
        {0x123, 0, 4, {0x11, 0x22, 0x33, 0x44}}, {0x7FF, 1, 0, {}},      {0x123, 1, 4, {}}, {0x000, 0, 0, {}},
        {0x800, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}}, {0xFFFF, 0, 1, {0xFF}},
    };
    for (const CanFrame& f : frames) {
        char line[96];
        const int n = format_log_line(1700000000, 42, 3, f, line, sizeof line);
        EXPECT_EQ(n, static_cast<int>(std::strlen(line)));
        SCOPED_TRACE(line);
        LogRecord record{};
        SyntaxError error{};
        ASSERT_TRUE(parse_log_line(line, &record, &error)) << error.text;
        EXPECT_EQ(record.seconds, 1700000000);
        EXPECT_EQ(record.microseconds, 42);
        EXPECT_EQ(std::memcmp(&record.frame, &f, sizeof f), 0);
    }
}

struct Written {
    CanFrame frame;
    int port;
    int width;
    const char* frame_text;
    const char* dump_line;
    const char* log_line;  // at (1700000000.000042)
};

const Written written[] = {
    {{0x123, 0, 4, {0x11, 0x22, 0x33, 0x44}},
     0,
     5,
     "123#11223344",
     "  port0  123   [4]  11 22 33 44",
     "(1700000000.000042) port0 123#11223344"},
    {{0x7FF, 1, 0, {}},
     1,
     5,
     "7FF#R",
     "  port1  7FF   [0]  remote request",
     "(1700000000.000042) port1 7FF#R"},
    {{0x005, 0, 0, {}}, 2, 6, "005#", "  port2   005   [0] ", "(1700000000.000042) port2 005#"},
    {{0x123, 1, 4, {}},
     3,
     5,
     "123#R4",
     "  port3  123   [4]  remote request",
     "(1700000000.000042) port3 123#R4"},
    {{0x1234, 0, 2, {0xAB, 0xCD}},
     12,
     6,
     "00001234#ABCD",
     "  port12  00001234   [2]  AB CD",
     "(1700000000.000042) port12 00001234#ABCD"},
    // A received length above 8 is shown as it is, but never reads past the data.
    {{0x100, 0, 9, {1, 2, 3, 4, 5, 6, 7, 8}},
     0,
     5,
     "100#0102030405060708",
     "  port0  100   [9]  01 02 03 04 05 06 07 08",
     "(1700000000.000042) port0 100#0102030405060708"},
};

TEST(ToolOutput, FramesDumpLinesAndLogLinesAreWrittenLikeCanUtils) {
    for (const Written& w : written) {
        SCOPED_TRACE(w.frame_text);
        char text[96];
        format_frame(w.frame, text, sizeof text);
        EXPECT_STREQ(text, w.frame_text);
        format_dump_line(w.port, w.width, w.frame, text, sizeof text);
        EXPECT_STREQ(text, w.dump_line);
        format_log_line(1700000000, 42, w.port, w.frame, text, sizeof text);
        EXPECT_STREQ(text, w.log_line);
    }
}

TEST(ToolOutput, SmallBuffersAreCutAndTerminated) {
    const CanFrame f{0x123, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}};
    for (size_t size = 1; size < 48; ++size) {
        char text[48];
        std::memset(text, 'X', sizeof text);
        const int n = format_dump_line(0, 5, f, text, size);
        EXPECT_LT(static_cast<size_t>(n), size);
        EXPECT_EQ(std::strlen(text), static_cast<size_t>(n));
        EXPECT_EQ(text[size], 'X') << "wrote past the buffer of " << size;
    }
}

TEST(ToolArguments, BitrateWordsAreExactAndTheRefusalListsThem) {
    const char* valid[] = {"1M", "500K", "250K", "125K", "100K", "50K", "20K", "10K", "5K", "none"};
    for (const char* word : valid) {
        const char* got = nullptr;
        SyntaxError error{};
        EXPECT_TRUE(parse_bitrate(word, &got, &error)) << word;
        EXPECT_STREQ(got, word);
    }
    const char* invalid[] = {"500k", "500", "1m", "NONE", "", "500K ", "800K"};
    for (const char* word : invalid) {
        const char* got = nullptr;
        SyntaxError error{};
        EXPECT_FALSE(parse_bitrate(word, &got, &error)) << word;
        EXPECT_NE(std::string(error.text).find("unknown bit rate"), std::string::npos) << error.text;
        EXPECT_NE(std::string(error.text).find(bitrate_words), std::string::npos) << error.text;
    }
}

TEST(ToolArguments, PortsAreDecimalZeroToFifteen) {
    const struct {
        const char* text;
        int port;  // -1: refused
    } cases[] = {{"0", 0},    {"7", 7}, {"15", 15}, {"16", -1}, {"-1", -1},
                 {"0x1", -1}, {"", -1}, {"1a", -1}, {" 1", -1}};
    for (const auto& c : cases) {
        int port = -2;
        SyntaxError error{};
        const bool ok = parse_port(c.text, &port, &error);
        EXPECT_EQ(ok, c.port >= 0) << "'" << c.text << "'";
        if (ok) {
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_NE(std::string(error.text).find("is not a number from 0 to 15"), std::string::npos)
                << error.text;
        }
    }
}

// The port range is the public header's: the last port is taken, the one after refused, and the
// message names the range from the same count.
TEST(ToolArguments, PortRangeIsThePublicHeaders) {
    static_assert(max_port + 1 == CANHUB_PORT_COUNT);
    static_assert(view_ports == CANHUB_PORT_COUNT);
    const std::string last = std::to_string(CANHUB_PORT_COUNT - 1);
    const std::string beyond = std::to_string(CANHUB_PORT_COUNT);
    int port = -1;
    SyntaxError error{};
    EXPECT_TRUE(parse_port(last.c_str(), &port, &error)) << error.text;
    EXPECT_EQ(port, CANHUB_PORT_COUNT - 1);
    EXPECT_FALSE(parse_port(beyond.c_str(), &port, &error));
    EXPECT_NE(std::string(error.text).find("from 0 to " + last), std::string::npos) << error.text;
    PortSpec selection{};
    EXPECT_FALSE(parse_port_spec(beyond.c_str(), &selection, &error));
    EXPECT_NE(std::string(error.text).find("from 0 to " + last + " or any"), std::string::npos) << error.text;
}

TEST(ToolArguments, NumbersAndDecimalsAreCheckedWhole) {
    const struct {
        const char* text;
        int64_t value;
        const char* message_part;  // nullptr when accepted
    } whole[] = {{"1", 1, nullptr},         {"100", 100, nullptr},
                 {"0", 0, "below 1"},       {"101", 0, "above 100"},
                 {"1.5", 0, "not a whole"}, {"-3", 0, "not a whole"},
                 {"", 0, "empty count"},    {"99999999999999999999", 0, "too large"}};
    for (const auto& c : whole) {
        int64_t value = -1;
        SyntaxError error{};
        const bool ok = parse_number(c.text, "count", 1, 100, &value, &error);
        EXPECT_EQ(ok, c.message_part == nullptr) << c.text;
        if (ok) {
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_NE(std::string(error.text).find(c.message_part), std::string::npos) << error.text;
        }
    }
    const struct {
        const char* text;
        double value;
        const char* message_part;
    } decimals[] = {{"2", 2.0, nullptr},       {"2.5", 2.5, nullptr},       {".5", 0.5, nullptr},
                    {"10.", 10.0, nullptr},    {"0", 0, "out of range"},    {"0.0", 0, "out of range"},
                    {"11", 0, "out of range"}, {"1e3", 0, "not a decimal"}, {"1.2.3", 0, "not a decimal"},
                    {".", 0, "not a decimal"}, {"-1", 0, "not a decimal"},  {"", 0, "empty timeout"}};
    for (const auto& c : decimals) {
        double value = -1;
        SyntaxError error{};
        const bool ok = parse_positive_decimal(c.text, "timeout", 10, &value, &error);
        EXPECT_EQ(ok, c.message_part == nullptr) << c.text;
        if (ok) {
            EXPECT_DOUBLE_EQ(value, c.value);
        } else {
            EXPECT_NE(std::string(error.text).find(c.message_part), std::string::npos) << error.text;
        }
    }
}

TEST(ToolArguments, IdentifiersAloneFollowTheFrameRules) {
    uint16_t id = 0;
    SyntaxError error{};
    EXPECT_TRUE(parse_identifier("7ff", &id, &error));
    EXPECT_EQ(id, 0x7FF);
    EXPECT_TRUE(parse_identifier("FFFF", &id, &error));
    EXPECT_EQ(id, 0xFFFF);
    EXPECT_FALSE(parse_identifier("10000", &id, &error));
    EXPECT_NE(std::string(error.text).find("above FFFF"), std::string::npos) << error.text;
    EXPECT_FALSE(parse_identifier("", &id, &error));
    EXPECT_FALSE(parse_identifier("12#", &id, &error));
    EXPECT_NE(std::string(error.text).find("is not hex"), std::string::npos) << error.text;
}

// dump's port arguments in candump's syntax, and which frames their filters let through.
TEST(ToolDumpFilters, PortSpecsReadCandumpFilters) {
    const struct {
        const char* text;
        int port;
        int filters;
        bool join;
        const char* message_part;  // nullptr when accepted
    } cases[] = {
        {"0", 0, 0, false, nullptr},
        {"any", -1, 0, false, nullptr},
        {"15,123:7FF", 15, 1, false, nullptr},
        {"3,100:700,200~7F0,j", 3, 2, true, nullptr},
        {"any,0:0", -1, 1, false, nullptr},
        {"16", 0, 0, false, "port '16' is not a number from 0 to 15 or any"},
        {"all", 0, 0, false, "or any"},
        {"0,123", 0, 0, false, "filter '123' is not ID:MASK or ID~MASK"},
        {"0,", 0, 0, false, "filter '' is not ID:MASK"},
        {"0,12G:7FF", 0, 0, false, "filter identifier '12G' is not hex"},
        {"0,123:", 0, 0, false, "missing filter mask"},
        {"0,123:123456789", 0, 0, false, "more than 8 digits"},
        {"0,#FFFFFFFF", 0, 0, false, nullptr},  // candump's error mask
        {"0,123:7FF,#40", 0, 1, false, nullptr},
        {"0,#", 0, 0, false, "missing error mask"},
        {"0,#4X", 0, 0, false, "error mask '4X' is not hex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PortSpec selection{};
        SyntaxError error{};
        const bool ok = parse_port_spec(c.text, &selection, &error);
        EXPECT_EQ(ok, c.message_part == nullptr) << error.text;
        if (ok) {
            EXPECT_EQ(selection.port, c.port);
            EXPECT_EQ(selection.filter_count, c.filters);
            EXPECT_EQ(selection.join, c.join);
        } else {
            EXPECT_NE(std::string(error.text).find(c.message_part), std::string::npos) << error.text;
        }
    }
}

TEST(ToolDumpFilters, FramesPassAsCandumpPassesThem) {
    const struct {
        const char* selection;
        uint16_t identifier;
        bool passes;
    } cases[] = {
        {"0", 0x123, true},
        {"0,123:7FF", 0x123, true},
        {"0,123:7FF", 0x124, false},
        {"0,100:700", 0x1FF, true},
        {"0,100:700", 0x200, false},
        {"0,123~7FF", 0x123, false},
        {"0,123~7FF", 0x124, true},
        {"0,100:700,300:700", 0x3AB, true},  // any filter
        {"0,100:700,300:700", 0x2AB, false},
        {"0,100:700,7~F,j", 0x107, false},  // every filter
        {"0,100:700,7~F,j", 0x108, true},
        {"0,1234:FFFF", 0x1234, true},  // extended identifiers compare the same way
    };
    for (const auto& c : cases) {
        PortSpec selection{};
        SyntaxError error{};
        ASSERT_TRUE(parse_port_spec(c.selection, &selection, &error)) << c.selection << ": " << error.text;
        const CanFrame frame{c.identifier, 0, 0, {}};
        EXPECT_EQ(filter_passes(selection, frame), c.passes)
            << c.selection << " on " << std::hex << c.identifier;
    }
}

// candump's flag bits: the frame's identifier carries the extended flag (above 7FF) and the
// remote flag, an 8-digit filter identifier is extended, the inverse flag inverts.
TEST(ToolDumpFilters, CandumpFlagBitsAreCompared) {
    const struct {
        const char* selection;
        uint16_t identifier;
        bool remote;
        bool passes;
    } cases[] = {
        {"0,123:C00007FF", 0x123, false, true},      // a standard data frame 123
        {"0,123:C00007FF", 0x123, true, false},      // not its remote request
        {"0,123:7FF", 0x123, true, true},            // without the flags in the mask, both
        {"0,40000000:40000000", 0x123, true, true},  // remote requests only
        {"0,40000000:40000000", 0x123, false, false},
        {"0,80000000:80000000", 0x1234, false, true},  // extended frames only
        {"0,80000000:80000000", 0x7FF, false, false},
        {"0,00000923:9FFFFFFF", 0x923, false, true},   // 8 digits: extended 923 only
        {"0,00000123:9FFFFFFF", 0x123, false, false},  // extended 123, which the host frame cannot carry
        {"0,00000123:1FFFFFFF", 0x123, false, true},   // as in candump: the flag is compared only when masked
        {"0,123:FFFFFFFF", 0x123, false, true},  // a standard-only filter compares 11 bits and the flags
        {"0,123:FFFFFFFF", 0x923, false, false},
        {"0,20000123:7FF", 0x123, false, false},  // the inverse flag in the identifier
        {"0,20000123:7FF", 0x124, false, true},
        {"0,123:200007FF", 0x123, false, true},  // the error flag in the mask is not compared
        {"0,123~C00007FF", 0x123, true, true},   // '~' inverts the flagged comparison too
    };
    for (const auto& c : cases) {
        PortSpec selection{};
        SyntaxError error{};
        ASSERT_TRUE(parse_port_spec(c.selection, &selection, &error)) << c.selection << ": " << error.text;
        const CanFrame frame{c.identifier, static_cast<uint8_t>(c.remote ? 1 : 0), 0, {}};
        EXPECT_EQ(filter_passes(selection, frame), c.passes)
            << c.selection << " on " << std::hex << c.identifier << (c.remote ? " remote" : "");
    }
}

TEST(ToolDumpFilters, ErrorMasksSelectErrorClasses) {
    const struct {
        const char* selection;
        uint8_t result;
        bool passes;
    } cases[] = {
        {"0", 16, true},                              // without a mask every condition is shown
        {"0,123:7FF", 8, true},                       // frame filters leave conditions alone
        {"0,#40", 16, true},                          // bus off
        {"0,#40", 8, false},      {"0,#4", 8, true},  // controller problems
        {"0,#0", 16, false},                          // none
        {"0,#FFFFFFFF", 4, true},
    };
    for (const auto& c : cases) {
        PortSpec selection{};
        SyntaxError error{};
        ASSERT_TRUE(parse_port_spec(c.selection, &selection, &error)) << c.selection << ": " << error.text;
        const uint32_t classes = error_frame_of_result(c.result).id & CAN_ERR_MASK;
        EXPECT_EQ(error_filter_passes(selection, classes), c.passes)
            << c.selection << " on result " << int(c.result);
    }
}

// The receive results as candump's error frames, and back: each row is the result, the frame
// dump writes for it, and the status a replay gives back.
TEST(ToolErrorFrames, ResultsBecomeErrorFramesAndBack) {
    const struct {
        uint8_t result;
        const char* written;
        uint8_t replayed;
    } cases[] = {
        {16, "200001C0#0000000000100000", 0x10},    // bus off, the adapter re-initialised
        {0x04, "20000084#000C000000040000", 0x04},  // light errors: warning
        {0x08, "20000084#0030000000080000", 0x08},  // heavy errors: passive
        {0x0C, "20000084#003C0000000C0000", 0x0C},
        {0x14, "200000C4#000C000000140000", 0x14},  // bus off bit with a warning, not a bus-off result
        {0x20, "20000084#0000000000200000", 0x20},  // receive queue empty: a controller problem
        {0x41, "20000084#0000000000410000", 0},     // bits the driver gives no meaning: logged only
        {2, "20000084#0000000000020000", 0},        // the unknown type: logged only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.result));
        const ErrorFrame frame = error_frame_of_result(c.result);
        char text[48];
        format_error_frame(frame, text, sizeof text);
        EXPECT_STREQ(text, c.written);
        ErrorFrame read{};
        SyntaxError error{};
        ASSERT_TRUE(parse_error_frame(text, &read, &error)) << error.text;
        EXPECT_EQ(status_of_error_frame(read), c.replayed);
    }
}

// Error frames of other controllers, as candump writes them on Linux, and python-can's.
TEST(ToolErrorFrames, ForeignErrorFramesStandForTheirClasses) {
    const struct {
        const char* text;
        uint8_t status;
    } cases[] = {
        {"20000040#0000000000000000", 0x10},  // bus off
        {"20000004#0004000000000000", 0x04},  // controller: receive warning
        {"20000004#0020000000000000", 0x08},  // controller: transmit passive
        {"20000004#0030000000AA0000", 0x08},  // another controller's own detail is not a status
        {"20000080#0000000000000000", 0},     // python-can's error frame: a bus error only
        {"20000008#0000020000000000", 0},     // a protocol violation
        {"20000100#0000000000000000", 0},     // restarted
        {"20000004#0040000000000000", 0},     // back to error active
        {"20000002#0000000000000000", 0},     // lost arbitration
    };
    for (const auto& c : cases) {
        ErrorFrame frame{};
        SyntaxError error{};
        ASSERT_TRUE(parse_error_frame(c.text, &frame, &error)) << c.text << ": " << error.text;
        EXPECT_EQ(status_of_error_frame(frame), c.status) << c.text;
    }
}

TEST(ToolErrorFrames, LogLinesKeepTheirErrorFrame) {
    LogRecord record{};
    SyntaxError error{};
    EXPECT_FALSE(parse_log_line("(1700000000.250000) port3 200001C0#0000000000100000", &record, &error));
    EXPECT_EQ(error.limit, limit_error_frame);
    EXPECT_EQ(record.seconds, 1700000000);
    EXPECT_EQ(record.microseconds, 250000);
    EXPECT_STREQ(record.interface_name, "port3");
    EXPECT_EQ(record.error.id, 0x200001C0u);
    EXPECT_EQ(record.error.length, 8);
    EXPECT_EQ(record.error.data[5], 0x10);
    char line[96];
    format_error_log_line(record.seconds, record.microseconds, 3, record.error, line, sizeof line);
    EXPECT_STREQ(line, "(1700000000.250000) port3 200001C0#0000000000100000");

    const char* refused[][2] = {
        {"(1.0) can0 20000040#R", "no remote request"},
        {"(1.0) can0 20000040#00112233445566778899", "more than 8 data bytes"},
        {"(1.0) can0 20000040#0G", "not hex"},
    };
    for (const auto& r : refused) {
        EXPECT_FALSE(parse_log_line(r[0], &record, &error)) << r[0];
        EXPECT_EQ(error.limit, frame_carried) << r[0];
        EXPECT_NE(std::string(error.text).find(r[1]), std::string::npos) << r[0] << ": " << error.text;
    }
}

TEST(ToolOutput, ReceiveResultsAreSaidInWords) {
    const struct {
        uint8_t result;
        const char* words;
    } cases[] = {
        {2, "a type the driver does not know"},
        {16, "bus off; the driver re-initialised the adapter"},
        {0x04, "adapter status byte 0x04: light bus errors"},
        {0x08, "adapter status byte 0x08: heavy bus errors"},
        {0x0C, "light bus errors (error warning), heavy bus errors"},
        {0x28, "heavy bus errors (error passive), receive queue empty"},
        {0x41, "bits 0x41 the driver gives no meaning"},
    };
    for (const auto& c : cases) {
        char text[200];
        describe_receive_result(c.result, text, sizeof text);
        EXPECT_NE(std::string(text).find(c.words), std::string::npos) << text;
    }
}

TEST(ToolArguments, MappingsNameAnInterfaceAndAPort) {
    const struct {
        const char* text;
        const char* from;
        int to;
        const char* message_part;  // nullptr when accepted
    } cases[] = {
        {"port0=5", "port0", 5, nullptr},
        {"vcan0=15", "vcan0", 15, nullptr},
        {"a=b=1", "", 0, "port 'b=1' is not a number from 0 to 15"},
        {"=3", "", 0, "FROM is an interface name of 1 to 32 characters"},
        {"vcan0=", "", 0, "port '' is not a number"},
        {"vcan0=16", "", 0, "port '16' is not a number from 0 to 15"},
        {"abcdefghijabcdefghijabcdefghijabc=1", "", 0, "FROM is an interface name of 1 to 32 characters"},
        {"vcan 0=1", "", 0, "FROM holds white space or a control character"},
        {"vcan\n0=1", "", 0, "mapping 'vcan?0=1': FROM holds white space"},
        {"vcan0", "", 0, "is not FROM=TO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        InterfaceMapping mapping{};
        SyntaxError error{};
        const bool ok = parse_interface_mapping(c.text, &mapping, &error);
        EXPECT_EQ(ok, c.message_part == nullptr) << error.text;
        if (ok) {
            EXPECT_STREQ(mapping.from, c.from);
            EXPECT_EQ(mapping.to, c.to);
        } else {
            EXPECT_NE(std::string(error.text).find(c.message_part), std::string::npos) << error.text;
            EXPECT_STREQ(mapping.from, "");
        }
    }
}

// cangen's generation modes: r, i or a fixed value, each field with its own fixed grammar.
TEST(ToolArguments, GenerationModesReadCangenSpellings) {
    enum Field { id, length, data };
    const struct {
        Field field;
        const char* text;
        GenerationKind kind;       // when accepted
        const char* message_part;  // nullptr when accepted
    } cases[] = {
        {id, "r", generate_random, nullptr},
        {id, "i", generate_increment, nullptr},
        {id, "7FF", generate_fixed, nullptr},
        {id, "1234", generate_fixed, nullptr},
        {id, "12345", generate_fixed, "above FFFF"},
        {id, "00000123", generate_fixed, "at or below 7FF"},
        {id, "x", generate_fixed, "'x' is not hex (or i, r)"},
        {id, "", generate_fixed, "(or i, r)"},
        {length, "r", generate_random, nullptr},
        {length, "i", generate_increment, nullptr},
        {length, "8", generate_fixed, nullptr},
        {length, "9", generate_fixed, "length 9 is above 8 (or i, r)"},
        {data, "r", generate_random, nullptr},
        {data, "i", generate_increment, nullptr},
        {data, "11", generate_fixed, nullptr},
        {data, "1122334455667788", generate_fixed, nullptr},
        {data, "112233445566778899", generate_fixed, "not 1 to 8 bytes"},
        {data, "123", generate_fixed, "not 1 to 8 bytes"},
        {data, "11ZZ", generate_fixed, "is not hex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        GenerationMode mode{};
        SyntaxError error{};
        const bool ok = c.field == id       ? parse_identifier_mode(c.text, &mode, &error)
                        : c.field == length ? parse_length_mode(c.text, &mode, &error)
                                            : parse_data_mode(c.text, &mode, &error);
        EXPECT_EQ(ok, c.message_part == nullptr) << error.text;
        if (ok) {
            EXPECT_EQ(mode.kind, c.kind);
        } else {
            EXPECT_NE(std::string(error.text).find(c.message_part), std::string::npos) << error.text;
        }
    }
    GenerationMode mode{};
    ASSERT_TRUE(parse_identifier_mode("1234", &mode, nullptr));
    EXPECT_EQ(mode.identifier, 0x1234);
    ASSERT_TRUE(parse_length_mode("5", &mode, nullptr));
    EXPECT_EQ(mode.length, 5);
    ASSERT_TRUE(parse_data_mode("A1B2", &mode, nullptr));
    const uint8_t want[8] = {0xA1, 0xB2, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(mode.data, want, sizeof want), 0);
}

}  // namespace

namespace {

// A small table with one option of each kind, as a subcommand writes its own.
struct SampleArgs {
    bool verbose;
    int64_t count;
    double timeout;
    const char* out;
    const char* bitrate;
};

constexpr OptionRow sample_rows[] = {
    {"--verbose", 'v', option_flag, offsetof(SampleArgs, verbose), nullptr, nullptr, 0, 0, "more words",
     nullptr, nullptr},
    {"--count", 'n', option_integer, offsetof(SampleArgs, count), "N", "count", 1, 100, "at most {max}", "5",
     nullptr},
    {"--timeout", 0, option_decimal, offsetof(SampleArgs, timeout), "S", "timeout", 0, 1000000000,
     "at most {max} s", "2.5", nullptr},
    {nullptr, 'o', option_text, offsetof(SampleArgs, out), "OUT", "output", 0, 0, "where to", "x", nullptr},
    bitrate_option(offsetof(SampleArgs, bitrate), "{bitrates} (default {bitrate})"),
};
constexpr CommandOptions sample{"sample", sample_rows, 5, sizeof(SampleArgs), nullptr};

struct ParsedLine {
    OptionsResult result;
    SampleArgs args;
    std::vector<std::string> words;
    std::string out;  // args.out points into the line, which is gone after the parse
    std::string error;
};

ParsedLine parse_sample(std::vector<std::string> line) {
    line.insert(line.begin(), "sample");
    std::vector<char*> argv;
    for (std::string& word : line) argv.push_back(word.data());
    argv.push_back(nullptr);
    ParsedLine parsed{};
    int words = -1;
    SyntaxError error{};
    parsed.result =
        parse_options(sample, static_cast<int>(line.size()), argv.data(), &parsed.args, &words, &error);
    parsed.error = error.text;
    if (parsed.args.out != nullptr) parsed.out = parsed.args.out;
    parsed.args.out = nullptr;
    if (parsed.result == options_parsed) {
        for (int i = 1; i <= words; ++i) parsed.words.emplace_back(argv[static_cast<size_t>(i)]);
        EXPECT_EQ(argv[static_cast<size_t>(words) + 1], nullptr);
    }
    return parsed;
}

}  // namespace

TEST(ToolOptions, EveryFormOfAnOptionFillsItsField) {
    const ParsedLine spaced =
        parse_sample({"-v", "--count", "7", "--timeout", "1.5", "-o", "a.txt", "-b", "1M"});
    ASSERT_EQ(spaced.result, options_parsed) << spaced.error;
    EXPECT_TRUE(spaced.args.verbose);
    EXPECT_EQ(spaced.args.count, 7);
    EXPECT_DOUBLE_EQ(spaced.args.timeout, 1.5);
    EXPECT_EQ(spaced.out, "a.txt");
    EXPECT_STREQ(spaced.args.bitrate, "1M");
    // can-utils' attached short values and the long --name=value.
    const ParsedLine attached = parse_sample({"-n7", "--timeout=2", "-ob.txt", "--bitrate=250K"});
    ASSERT_EQ(attached.result, options_parsed) << attached.error;
    EXPECT_EQ(attached.args.count, 7);
    EXPECT_DOUBLE_EQ(attached.args.timeout, 2);
    EXPECT_EQ(attached.out, "b.txt");
    EXPECT_STREQ(attached.args.bitrate, "250K");
    // A value may itself start with '-': -o - is standard output, as replay's FILE - is.
    const ParsedLine dash = parse_sample({"-o", "-"});
    ASSERT_EQ(dash.result, options_parsed) << dash.error;
    EXPECT_EQ(dash.out, "-");
}

TEST(ToolOptions, ArgumentsKeepTheirOrderAroundTheOptions) {
    const ParsedLine parsed = parse_sample({"0", "-v", "1", "-", "--count", "3", "2", "--", "-n", "--count"});
    ASSERT_EQ(parsed.result, options_parsed) << parsed.error;
    EXPECT_EQ(parsed.words, (std::vector<std::string>{"0", "1", "-", "2", "-n", "--count"}));
    EXPECT_EQ(parsed.args.count, 3);
}

TEST(ToolOptions, HelpAndVersionAreEveryTablesAndComeInTheirPlace) {
    for (const char* help : {"--help", "-h", "-?"})
        EXPECT_EQ(parse_sample({"0", help}).result, options_help) << help;
    EXPECT_EQ(parse_sample({"--version", "0"}).result, options_version);
    // What comes before is read first: a bad option before --help is refused.
    EXPECT_EQ(parse_sample({"--count", "0", "--help"}).result, options_refused);
    // After "--" they are arguments.
    EXPECT_EQ(parse_sample({"--", "--help"}).result, options_parsed);
}

TEST(ToolOptions, RefusalsAreOneLineNamingTheOption) {
    const struct {
        std::vector<std::string> line;
        const char* message;
    } cases[] = {
        // A single option given twice, in any spelling: the last would silently win.
        {{"--count", "5", "--count", "6"}, "--count is given twice"},
        {{"-n5", "--count=6"}, "--count is given twice"},
        {{"--count", "5", "-n", "6"}, "-n is given twice"},
        {{"-v", "--verbose"}, "--verbose is given twice"},
        {{"-b", "1M", "-b", "1M"}, "-b is given twice"},
        {{"--count"}, "option --count needs a value"},
        {{"-o"}, "option -o needs a value"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--coun", "5"},
         "unknown option '--coun'"},  // no abbreviations: a later option could take the prefix
        {{"-x"}, "unknown option '-x'"},
        {{"-vx"}, "unknown option '-vx'"},
        {{"--verbose=yes"}, "option --verbose takes no value"},
        {{"--count", "0"}, "count 0 is below 1"},
        {{"--count", "101"}, "count 101 is above 100"},
        {{"--timeout", "0"}, "timeout 0 is out of range (above 0, at most 1000000000)"},
        {{"-b", "500k"}, "unknown bit rate '500k'"},
    };
    for (const auto& c : cases) {
        const ParsedLine parsed = parse_sample(c.line);
        EXPECT_EQ(parsed.result, options_refused) << c.line[0];
        EXPECT_NE(parsed.error.find(c.message), std::string::npos) << parsed.error;
        EXPECT_EQ(parsed.error.find('\n'), std::string::npos);
    }
}

TEST(ToolOptions, HelpRowsComeFromTheTableWithTheirBoundsAsTheyAreTaken) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    print_option_rows(sample, out);
    std::rewind(out);
    std::string text;
    for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) text.push_back(static_cast<char>(c));
    std::fclose(out);
    for (const char* row :
         {"  -v, --verbose       more words\n", "  -n, --count N       at most 100\n",
          "  --timeout S         at most 1000000000 s\n", "  -o OUT              where to\n",
          "  --version           the tool's version\n", "  -h, --help          this text\n"}) {
        EXPECT_NE(text.find(row), std::string::npos) << row << " in\n" << text;
    }
    EXPECT_NE(text.find(bitrate_words), std::string::npos) << text;
    EXPECT_EQ(text.find("e+"), std::string::npos) << text;
}

TEST(ToolOptions, BoundsAreWrittenInAFormTheOptionsTake) {
    const struct {
        double value;
        const char* text;
    } cases[] = {{1e9, "1000000000"}, {1e6, "1000000"}, {100000, "100000"},
                 {0.5, "0.5"},        {50, "50"},       {0, "0"}};
    for (const auto& c : cases) {
        char text[32];
        format_bound(c.value, text, sizeof text);
        EXPECT_STREQ(text, c.text);
        // What the help and the messages say is taken back as a value.
        if (c.value > 0) {
            double read = 0;
            SyntaxError error{};
            EXPECT_TRUE(parse_positive_decimal(text, "bound", c.value, &read, &error))
                << text << ": " << error.text;
        }
    }
}

TEST(ToolFaultSyntax, ScenarioLinesTakeEachOptionOnce) {
    const struct {
        const char* line;
        const char* message;  // nullptr when accepted
    } cases[] = {
        {"0 busoff --for 5", nullptr},
        {"10 write-fail 0x40 --count 3", nullptr},
        {"10 --count 3 write-fail 0x40", nullptr},  // options anywhere, as on the command line
        {"0 heavy --as-message --count 2", nullptr},
        {"0 busoff --for 5 --for 6", "--for is given twice"},
        {"0 write-fail 0x40 --count 3 --count 4", "--count is given twice"},
        {"0 heavy --as-message --as-message --count 2", "--as-message is given twice"},
        {"0 busoff --for", "option --for needs a value"},
        {"0 busoff --for 0", "--for 0 is out of range"},
        {"0 busoff --bus rig", "unknown option '--bus'"},
        {"0 --for 5", "no fault after AT_MS"},
        {"0 clear --for 5", "clear takes no arguments"},
        {"0 busoff --help", "no fault options"},
        // A bus off costs the driver's recovery about a second: over a minute of them takes
        // --force in a line as on the command line (a scenario once went round the check).
        {"0 status 0x10 --count 60", nullptr},
        {"0 status 0x10 --count 61", "give --force to post it anyway"},
        {"0 status 0x10 --count 1000", "keeps the bus off for about 1000 s"},
        {"0 status 0x10 --count 61 --force", nullptr},
        {"0 status 0x08 --count 1000", nullptr},  // heavy errors cost no recovery
        {"0 clear --force", "clear takes no arguments"},
    };
    for (const auto& c : cases) {
        ScenarioLine line{};
        SyntaxError error{};
        const bool ok = parse_scenario_line(c.line, &line, &error);
        EXPECT_EQ(ok, c.message == nullptr) << c.line << ": " << error.text;
        if (c.message != nullptr) {
            EXPECT_NE(std::string(error.text).find(c.message), std::string::npos) << error.text;
        }
    }
    ScenarioLine line{};
    SyntaxError error{};
    // Written back with --force, so what list shows posts again.
    ASSERT_TRUE(parse_scenario_line("0 status 0x10 --count 100 --force", &line, &error)) << error.text;
    char words[96];
    format_fault(line.fault, words, sizeof words);
    EXPECT_STREQ(words, "status 0x10 --count 100 --force");
    ASSERT_TRUE(parse_scenario_line("20 slow write 5 --for 200", &line, &error)) << error.text;
    EXPECT_EQ(line.at_ms, 20u);
    EXPECT_EQ(line.fault.kind, sim_fault_slow);
    EXPECT_EQ(line.fault.value, 5u);
    EXPECT_EQ(line.fault.for_ms, 200u);
}
