// What `canhub top` and `canhub stats` compute, without a terminal, a driver or a clock: the
// live view's model from frame sequences with known rates, periods, changes and loads; the
// screen layer's output for known frames; the drawn rows and summary lines; the whole-frame
// log reader against the replay's reader; and a log's figures. Linked against the pure
// libraries alone (tools/view_*.cpp, tools/view/screen.cpp, tools/log_*.cpp, tools/text/frame_syntax.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tools/logs/bus_bits.h"
#include "tools/logs/log_scan.h"
#include "tools/logs/log_stats.h"
#include "tools/view/screen.h"
#include "tools/view/view_draw.h"
#include "tools/view/view_model.h"

namespace {

constexpr int64_t ms = 1000000;  // nanoseconds

CanFrame frame_of(uint16_t identifier, std::vector<uint8_t> data, bool remote = false) {
    CanFrame f{};
    f.identifier = identifier;
    f.remote = remote ? 1 : 0;
    f.length = static_cast<uint8_t>(data.size());
    for (size_t i = 0; i < data.size() && i < 8; ++i) f.data[i] = data[i];
    return f;
}

const ViewRow* row_of(const ViewModel& model, int port, uint16_t identifier, bool remote = false) {
    for (int i = 0; i < model.row_count; ++i) {
        const ViewRow& r = model.rows[i];
        if (r.port == port && r.identifier == identifier && r.remote == remote) return &r;
    }
    return nullptr;
}

ViewModel& fresh_model(int64_t bits_per_second = 500000) {
    static ViewModel model;
    view_init(model, 0);
    view_open_port(model, 0, bits_per_second);
    return model;
}

TEST(BusBits, NominalAndWorstCaseLengths) {
    struct Case {
        bool extended, remote;
        int length;
        int64_t nominal, worst;
    } cases[] = {
        {false, false, 0, 47, 55},    // the 1 Mbit/s ceiling of 21,277 frames/s
        {false, false, 8, 111, 135},  // 98 stuffed bits: 24 stuff bits at worst
        {true, false, 0, 67, 80},    {true, false, 8, 131, 160},
        {false, true, 8, 47, 55},  // a remote request carries no data, whatever its length says
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frame_bits_nominal(c.extended, c.remote, c.length), c.nominal);
        EXPECT_EQ(frame_bits_worst(c.extended, c.remote, c.length), c.worst);
    }
    EXPECT_EQ(bitrate_bits_per_second("1M"), 1000000);
    EXPECT_EQ(bitrate_bits_per_second("none"), 0);
}

// Frame sequences with known periods: each row is one identifier's stamps (in ms) and what the
// model must say of them.
struct PeriodCase {
    const char* what;
    std::vector<int64_t> stamps_ms;
    double mean_ms, jitter_ms, gap_ms;
    int64_t backwards;
};

TEST(ViewModel, PeriodsJitterAndGapsOfKnownSequences) {
    const PeriodCase cases[] = {
        {"steady 10 ms", {0, 10, 20, 30, 40}, 10, 0, 10, 0},
        {"10 and 20 ms in turn", {0, 10, 30, 40, 60}, 15, 5, 20, 0},
        {"one gap of 500 ms", {0, 100, 200, 700, 800}, 200, 173.20508075688772, 500, 0},
        {"a stamp that went back is not a period", {0, 10, 5, 20}, 10, 0, 10, 1},
        {"a single frame has no period", {7}, 0, 0, 0, 0},
    };
    for (const PeriodCase& c : cases) {
        SCOPED_TRACE(c.what);
        ViewModel& model = fresh_model();
        for (int64_t t : c.stamps_ms) view_add_frame(model, 0, frame_of(0x123, {1}), t * ms);
        const ViewRow* row = row_of(model, 0, 0x123);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->period.count, static_cast<int64_t>(c.stamps_ms.size()));
        EXPECT_NEAR(row->period.mean_ns / ms, c.mean_ms, 1e-9);
        EXPECT_NEAR(period_jitter_ns(row->period) / ms, c.jitter_ms, 1e-6);
        EXPECT_EQ(row->period.max_gap_ns, static_cast<int64_t>(c.gap_ms * ms));
        EXPECT_EQ(row->period.backwards, c.backwards);
    }
}

TEST(ViewModel, RatesFramesPerSecondAndLoadOverAnInterval) {
    struct Case {
        const char* what;
        int64_t bits_per_second;
        uint16_t identifier;
        int length;
        int frames;  // in the second between the ticks, evenly spaced
        double load, worst;
    } cases[] = {
        {"100 Hz of 8 bytes at 500K", 500000, 0x123, 8, 100, 2.22, 2.70},
        {"the 1M ceiling: 21277 empty frames", 1000000, 0x001, 0, 21277, 100.0019, 117.0235},
        {"extended 1 kHz of 4 bytes at 250K", 250000, 0x1234, 4, 1000, 39.6, 48.0},
        {"no bit rate: no load", 0, 0x123, 8, 50, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ViewModel& model = fresh_model(c.bits_per_second);
        std::vector<uint8_t> data(static_cast<size_t>(c.length), 0xAA);
        for (int i = 0; i < c.frames; ++i) {
            view_add_frame(model, 0, frame_of(c.identifier, data),
                           static_cast<int64_t>(i) * 1000 * ms / c.frames);
        }
        view_tick(model, 1000 * ms);
        const ViewPort& p = model.ports[0];
        EXPECT_DOUBLE_EQ(p.frames_per_s, c.frames);
        EXPECT_NEAR(p.load_percent, c.load, 1e-3);
        EXPECT_NEAR(p.load_worst_percent, c.worst, 1e-3);
        const ViewRow* row = row_of(model, 0, c.identifier);
        ASSERT_NE(row, nullptr);
        EXPECT_DOUBLE_EQ(row->rate_hz, c.frames);
        EXPECT_EQ(row->extended, c.identifier > 0x7FF);
        // The next interval, half a second without frames, has rate and load 0.
        view_tick(model, 1500 * ms);
        EXPECT_DOUBLE_EQ(p.frames_per_s, 0);
        EXPECT_DOUBLE_EQ(p.load_percent, 0);
        EXPECT_DOUBLE_EQ(row->rate_hz, 0);
        EXPECT_NEAR(model.interval_s, 0.5, 1e-12);
    }
}

TEST(ViewModel, ChangedBytesAreThoseThatDifferFromTheFrameBefore) {
    struct Step {
        std::vector<uint8_t> data;
        uint8_t changed;
    } steps[] = {
        {{0x11, 0x22, 0x33}, 0x00},        // the first frame: nothing to compare with
        {{0x11, 0x22, 0x34}, 0x04},        // byte 2 changed
        {{0x11, 0x22, 0x34}, 0x00},        // the same again
        {{0x10, 0x22, 0x34, 0x44}, 0x09},  // byte 0 changed, byte 3 is new with the length
        {{0x10}, 0x00},                    // shorter: the bytes left are the same
        {{0xFF, 1, 2, 3, 4, 5, 6, 7}, 0xFF},
    };
    ViewModel& model = fresh_model();
    int64_t t = 0;
    for (const Step& s : steps) {
        view_add_frame(model, 0, frame_of(0x321, s.data), t += ms);
        const ViewRow* row = row_of(model, 0, 0x321);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->changed, s.changed) << "at " << t / ms << " ms";
        EXPECT_EQ(row->length, s.data.size());
        EXPECT_EQ(std::memcmp(row->data, s.data.data(), s.data.size()), 0);
    }
}

TEST(ViewModel, RowsKeepPortsRemoteRequestsAndExtendedIdentifiersApart) {
    ViewModel& model = fresh_model();
    view_open_port(model, 3, 500000);
    view_add_frame(model, 0, frame_of(0x123, {1}), 1 * ms);
    view_add_frame(model, 0, frame_of(0x123, {}, true), 2 * ms);
    view_add_frame(model, 3, frame_of(0x123, {1}), 3 * ms);
    view_add_frame(model, 0, frame_of(0x1234, {1}), 4 * ms);
    EXPECT_EQ(model.row_count, 4);
    ASSERT_NE(row_of(model, 0, 0x123, true), nullptr);
    EXPECT_TRUE(row_of(model, 0, 0x1234)->extended);
    EXPECT_EQ(model.ports[0].frames, 3);
    EXPECT_EQ(model.ports[3].frames, 1);
    EXPECT_EQ(model.ports[0].bits_nominal, (47 + 8) + 47 + (67 + 8));
}

TEST(ViewModel, OrdersClearingLossAndAFullTable) {
    ViewModel& model = fresh_model();
    view_add_frame(model, 0, frame_of(0x300, {}), 1 * ms);
    for (int i = 0; i < 3; ++i) view_add_frame(model, 0, frame_of(0x100, {}), (2 + i) * ms);
    view_add_frame(model, 0, frame_of(0x200, {}), 9 * ms);
    view_add_frame(model, 0, frame_of(0x200, {}), 10 * ms);
    view_tick(model, 1000 * ms);
    int order[8];
    auto ids = [&](ViewSort sort) {
        const int n = view_order(model, sort, order, 8);
        std::string text;
        for (int i = 0; i < n; ++i) text += std::to_string(model.rows[order[i]].identifier) + " ";
        return text;
    };
    EXPECT_EQ(ids(sort_identifier), "256 512 768 ");
    EXPECT_EQ(ids(sort_rate), "256 512 768 ");       // 3, 2 and 1 frames in the second
    EXPECT_EQ(ids(sort_last_seen), "512 256 768 ");  // latest at 10, 4 and 1 ms

    view_set_loss(model, 5, 2);
    view_add_condition(model, 0, 16, 500 * ms);
    EXPECT_EQ(view_lost(model), 7);
    view_clear(model, 2000 * ms);
    EXPECT_EQ(model.row_count, 0);
    EXPECT_EQ(model.ports[0].frames, 0);
    EXPECT_FALSE(model.ports[0].has_condition);
    EXPECT_TRUE(model.ports[0].open);
    EXPECT_EQ(view_lost(model), 0);
    view_set_loss(model, 6, 2);
    EXPECT_EQ(view_lost(model), 1);  // counted from the clear on

    // One row per identifier up to the table's room; further identifiers are counted.
    for (int id = 0; id <= view_max_rows; ++id)
        view_add_frame(model, 0, frame_of(static_cast<uint16_t>(id), {}), 3000 * ms);
    EXPECT_EQ(model.row_count, view_max_rows);
    EXPECT_EQ(model.ports[0].untracked, 1);
    EXPECT_EQ(model.ports[0].frames, view_max_rows + 1);
}

std::string output_of(const Screen& s) {
    return std::string(s.output, s.output_used);
}

TEST(Screen, DrawsTheWholeFrameOnceThenOnlyWhatChanged) {
    static Screen screen;
    screen_resize(screen, 3, 11);
    EXPECT_EQ(screen_width(screen), 10);
    screen_put(screen, 0, 0, "hello", style_plain);
    screen_put(screen, 1, 2, "AB", style_reverse);
    screen_render(screen);
    EXPECT_EQ(output_of(screen),
              "\x1b[0m\x1b[H\x1b[2J"  // the terminal's contents are unknown at first
              "\x1b[1;1Hhello"
              "\x1b[2;3H\x1b[0;7mAB\x1b[0m");

    // The same frame again: nothing to write.
    screen_render(screen);
    EXPECT_EQ(output_of(screen), "");

    // One cell: one move and one character.
    screen_put(screen, 0, 4, "!", style_plain);
    screen_render(screen);
    EXPECT_EQ(output_of(screen), "\x1b[1;5H!");

    // Two changes close together on a row: the cells between are rewritten instead of a move.
    screen_put(screen, 0, 0, "J", style_plain);
    screen_put(screen, 0, 3, "L", style_plain);
    screen_render(screen);
    EXPECT_EQ(output_of(screen), "\x1b[1;1HJelL");

    // Text is cut at the last column but one, and a control character is drawn as '?'.
    screen_clear(screen);
    EXPECT_EQ(screen_put(screen, 2, 8, "xyz", style_plain), 10);
    screen_put(screen, 2, 0, "\t", style_plain);
    screen_render(screen);
    EXPECT_EQ(output_of(screen), "\x1b[1;1H     \x1b[2;3H  \x1b[3;1H?\x1b[3;9Hxy");

    // A new size forgets what was shown: drawn whole again.
    screen_resize(screen, 3, 11);
    screen_render(screen);
    EXPECT_EQ(output_of(screen), "\x1b[0m\x1b[H\x1b[2J");
}

std::string row_text(const Screen& s, int row) {
    std::string text;
    for (int c = 0; c < screen_width(s); ++c) text += s.cells[row][c].ch;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

int find_row(const Screen& s, const std::string& part) {
    for (int r = 0; r < s.rows; ++r) {
        if (row_text(s, r).find(part) != std::string::npos) return r;
    }
    return -1;
}

TEST(ViewDraw, RowsHighlightTheChangedBytesAndTheSummaryLineSaysTheFigures) {
    ViewModel& model = fresh_model();
    for (int i = 0; i < 10; ++i) {
        view_add_frame(model, 0, frame_of(0x123, {0x11, 0x22, static_cast<uint8_t>(i)}), (900 + i * 10) * ms);
    }
    view_add_frame(model, 0, frame_of(0x7FF, {}, true), 50 * ms);
    view_add_condition(model, 0, 16, 100 * ms);
    view_tick(model, 1000 * ms);
    static Screen screen;
    screen_resize(screen, 20, 120);
    ViewSettings settings{sort_identifier, false, false, 4, "500K"};
    view_draw(model, settings, 1100 * ms, screen);

    EXPECT_NE(find_row(screen, "canhub top at 500K   sort: identifier   4 Hz"), -1);
    EXPECT_NE(find_row(screen, "port0  load   0.2% (  0.2%)      11.0 frames/s  11 frames"), -1);
    EXPECT_NE(
        find_row(screen,
                 "last condition: bus off; the driver re-initialised the adapter to recover (1.0 s ago)"),
        -1);
    const int r = find_row(screen, " 123 ");
    ASSERT_NE(r, -1);
    EXPECT_EQ(row_text(screen, r),
              "   0  123                10      10.0      10.000      0.000     0.11  [3] 11 22 09");
    const std::string text = row_text(screen, r);
    const size_t last = text.rfind("09");
    EXPECT_EQ(screen.cells[r][last].style, style_reverse);
    EXPECT_EQ(screen.cells[r][last + 1].style, style_reverse);
    EXPECT_EQ(screen.cells[r][text.rfind("22")].style, style_plain);
    EXPECT_NE(find_row(screen, "7FF R"), -1);
    EXPECT_NE(find_row(screen, "remote request"), -1);

    settings.help = true;
    view_draw(model, settings, 1100 * ms, screen);
    EXPECT_NE(find_row(screen, "  p  pause the display; counting goes on"), -1);
    EXPECT_EQ(find_row(screen, " 123 "), -1);

    char line[512];
    view_set_loss(model, 3, 0);
    view_summary_line(model, 0, "500K", 1100 * ms, line, sizeof line);
    EXPECT_STREQ(
        line,
        "port0 500K: 11.0 frames/s, load 0.2% (0.2% with worst-case stuffing), 11 frames, 2 identifiers, "
        "lost 3, condition bus off; the driver re-initialised the adapter to recover (1.0 s ago)");
}

// On a narrow screen the columns go in the stated order, jitter first, before a data byte is
// cut: at 80 columns (79 drawn) an 8-byte row keeps all its data (it was cut to "[8] CB A").
TEST(ViewDraw, ColumnsGoInTheirOrderBeforeTheDataIsCut) {
    ViewModel& model = fresh_model();
    view_add_frame(model, 0, frame_of(0x123, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0xCB}), 900 * ms);
    view_add_frame(model, 0, frame_of(0x123, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0xCB}), 910 * ms);
    view_tick(model, 1000 * ms);
    ViewSettings settings{sort_identifier, false, false, 4, "500K"};
    struct Width {
        int columns;
        const char* header;
    };
    const Width widths[] = {
        // All of them.
        {120, "port  id              count   rate Hz   period ms  jitter ms   last s  len  data"},
        {99, "port  id              count   rate Hz   period ms  jitter ms   last s  len  data"},
        // One short: the jitter goes, then the period.
        {98, "port  id              count   rate Hz   period ms   last s  len  data"},
        {80, "port  id              count   rate Hz   last s  len  data"},
        {70, "port  id              count   last s  len  data"},
        {60, "port  id           last s  len  data"},
        // Nothing more to drop: the data are cut at last.
        {40, "port  id          len  data"},
    };
    for (const Width& w : widths) {
        static Screen screen;
        screen_resize(screen, 20, w.columns);
        view_draw(model, settings, 1100 * ms, screen);
        const int header = find_row(screen, "port  id");
        ASSERT_NE(header, -1) << w.columns;
        EXPECT_EQ(row_text(screen, header), std::string(w.header).substr(0, screen_width(screen)))
            << w.columns;
        const int r = find_row(screen, " 123 ");
        ASSERT_NE(r, -1) << w.columns;
        if (w.columns >= 60) {
            EXPECT_NE(row_text(screen, r).find("[8] 11 22 33 44 55 66 77 CB"), std::string::npos)
                << w.columns << ": " << row_text(screen, r);
        }
        // Each value stands under its heading.
        EXPECT_EQ(row_text(screen, header).find("len"), row_text(screen, r).find("[8]")) << w.columns;
    }
}

// The latest fault of the virtual bus that started or ended in top's process is shown, with its
// age; none before the first.
TEST(ViewDraw, TheLatestFaultNoteIsShownWithItsAge) {
    ViewModel& model = fresh_model();
    static Screen screen;
    screen_resize(screen, 20, 120);
    ViewSettings settings{sort_identifier, false, false, 4, "500K"};
    view_draw(model, settings, 1100 * ms, screen);
    EXPECT_EQ(find_row(screen, "fault #"), -1);
    view_set_fault_note(model, "fault #2 heavy --count 12: applied from now, for at most 60000 ms", 600 * ms);
    view_draw(model, settings, 1100 * ms, screen);
    EXPECT_NE(
        find_row(screen, "fault #2 heavy --count 12: applied from now, for at most 60000 ms (0.5 s ago)"),
        -1);
}

// A candump log line that the replay's reader takes must read the same through the whole-frame
// reader; those it refuses for the host frame's limits are read whole.
TEST(LogScan, AgreesWithTheReplayReaderAndReadsWhatTheHostFrameCannotCarry) {
    const char* carried[] = {
        "(1700000000.123456) port0 123#11223344",
        "(1.5) vcan0 7FF#R4 R",
        "(0.000001) can1 00001234#0102030405060708 T",
        "(12.25) x 5#",
        "(3.000000) port9 1AB#11.22.33\r",
        // The direction flag in lower case, as python-can's reader takes it: replay sent these
        // lines while stats skipped them as malformed.
        "(1700000000.100000) can0 123#22 r",
        "(1700000000.200000) can0 123#R2 t",
        // Above 7FF with three digits: the driver's extended 800, for replay and stats alike.
        "(1.0) can0 800#11",
    };
    for (const char* text : carried) {
        SCOPED_TRACE(text);
        LogRecord record{};
        SyntaxError error{};
        ASSERT_TRUE(parse_log_line(text, &record, &error)) << error.text;
        LogEvent event{};
        ASSERT_TRUE(scan_log_line(text, &event, &error)) << error.text;
        EXPECT_EQ(event.stamp_us, record.seconds * 1000000 + record.microseconds);
        EXPECT_STREQ(event.interface_name, record.interface_name);
        EXPECT_EQ(event.direction, record.direction);
        EXPECT_EQ(event.identifier, record.frame.identifier);
        EXPECT_EQ(event.extended, record.frame.identifier > 0x7FF);
        EXPECT_EQ(event.remote, record.frame.remote != 0);
        EXPECT_EQ(event.length, record.frame.length);
        EXPECT_EQ(std::memcmp(event.data, record.frame.data, record.frame.remote ? 0 : record.frame.length),
                  0);
        EXPECT_FALSE(event.error);
    }
    struct Whole {
        const char* text;
        uint32_t identifier;
        bool extended, error, fd;
        int length;
    } whole[] = {
        {"(1.0) can0 20000040#0000000000000000", 0x40, true, true, false,
         8},  // bus off, as candump writes it
        {"(1.0) can0 20000004#0010000000000000", 0x04, true, true, false, 8},  // controller: error passive
        {"(1.0) can0 1FFFFFFF#11", 0x1FFFFFFF, true, false, false, 1},
        {"(1.0) can0 123##1"
         "00112233445566778899AABBCCDDEEFF",
         0x123, false, false, true, 16},
        {"(1.0) can0 00000123#R", 0x123, true, false, false, 0},
        {"(8999999999.999999) can0 123#", 0x123, false, false, false, 0},  // the latest stamp read
    };
    for (const Whole& w : whole) {
        SCOPED_TRACE(w.text);
        LogEvent event{};
        SyntaxError error{};
        ASSERT_TRUE(scan_log_line(w.text, &event, &error)) << error.text;
        EXPECT_EQ(event.identifier, w.identifier);
        EXPECT_EQ(event.extended, w.extended);
        EXPECT_EQ(event.error, w.error);
        EXPECT_EQ(event.fd, w.fd);
        EXPECT_EQ(event.length, w.length);
    }
    const char* refused[] = {
        "",
        "1.0 can0 123#11",
        "(1.0)can0 123#11",
        "(1.0) can0",
        "(1.0) can0 123",
        "(1.0) can0 4FFFFFFF#11",
        "(1.0) can0 123#112",
        "(1.0) can0 123#0102030405060708090A",
        "(1.1234567) can0 123#11",
        "(99999999999999999.0) can0 123#11",
        "(1.0) can0 123#11 X",
        "(1.0) can0 123##",
        "(1.0) can0 123#11 R extra",
        "(9000000000.000000) can0 123#11",  // its nanoseconds would not fit in 63 bits
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        LogEvent event{};
        SyntaxError error{};
        EXPECT_FALSE(scan_log_line(text, &event, &error));
        EXPECT_NE(error.text[0], '\0');
    }
}

TEST(LogStats, FiguresOfAKnownLog) {
    static LogStats stats;
    stats_init(stats, "500K", 500000);
    char line[128];
    // 123 every 10 ms for 1 s (100 frames of 8 bytes); 456 every 100 ms with one gap of 500 ms.
    for (int i = 0; i < 100; ++i) {
        std::snprintf(line, sizeof line, "(100.%06d) can0 123#0011223344556677", i * 10000);
        stats_add_line(stats, line);
    }
    const int at_456[] = {0, 100, 200, 700, 800, 900};
    for (int t : at_456) {
        std::snprintf(line, sizeof line, "(100.%06d) can0 456#11", t * 1000);
        stats_add_line(stats, line);
    }
    stats_add_line(stats, "(100.500000) can0 20000040#0000000000000000");
    stats_add_line(stats, "(100.600000) can0 20000004#0004000000000000");
    stats_add_line(stats, "# a comment");
    stats_add_line(stats, "");
    stats_add_line(stats, "not a log line");
    stats_add_line(stats, "(101.000000) can1 00012345#R");

    EXPECT_EQ(stats.lines, 112);
    EXPECT_EQ(stats.skipped, 1);
    EXPECT_EQ(stats.first_skip_line, 111);
    ASSERT_EQ(stats.interfaces.size(), 2u);
    const InterfaceStats& can0 = stats.interfaces[0];
    EXPECT_EQ(can0.frames, 106);
    EXPECT_EQ(can0.error_frames, 2);
    EXPECT_EQ(can0.errors[error_bus_off], 1);
    EXPECT_EQ(can0.errors[error_warning], 1);
    EXPECT_EQ(can0.first_us, 100000000);
    EXPECT_EQ(can0.last_us, 100990000);
    EXPECT_EQ(can0.bits_nominal, 100 * 111 + 6 * 55);
    // Each 100 ms window holds 10 frames of 123 and, but in the gap, one of 456.
    EXPECT_NEAR(stats_peak_load(stats, can0.bits), 100.0 * (10 * 111 + 55) / 50000.0, 1e-9);
    EXPECT_NEAR(stats_mean_load(stats, can0, can0.bits_nominal), 100.0 * (100 * 111 + 6 * 55) / 500000.0,
                1e-9);
    ASSERT_EQ(can0.identifiers.size(), 2u);
    const IdentifierStats& a = can0.identifiers[0];
    EXPECT_EQ(a.period.count, 100);
    EXPECT_NEAR(a.period.mean_ns, 10e6, 1e-3);
    EXPECT_NEAR(period_jitter_ns(a.period), 0, 1e-3);
    const IdentifierStats& b = can0.identifiers[1];
    EXPECT_EQ(b.period.count, 6);
    EXPECT_EQ(b.period.max_gap_ns, 500 * ms);
    EXPECT_NEAR(b.period.mean_ns, 180e6, 1e-3);
    EXPECT_EQ(b.frames.size(), 6u);  // six windows with a frame; the gap's four have none
    const InterfaceStats& can1 = stats.interfaces[1];
    EXPECT_EQ(can1.frames, 1);
    EXPECT_TRUE(can1.identifiers[0].remote);
    EXPECT_TRUE(can1.identifiers[0].extended);
    EXPECT_EQ(stats.first_us, 100000000);
    EXPECT_EQ(stats.last_us, 101000000);
}

TEST(LogStats, UntrustedStampsAndNamesStayBounded) {
    static LogStats stats;
    stats_init(stats, "1M", 1000000);
    // Time going back puts the frame in its own window, in order.
    stats_add_line(stats, "(10.0) a 100#");
    stats_add_line(stats, "(30.0) a 100#");
    stats_add_line(stats, "(20.0) a 100#");
    ASSERT_EQ(stats.interfaces[0].bits.size(), 3u);
    EXPECT_EQ(stats.interfaces[0].bits[1].window, 200);
    EXPECT_EQ(stats.interfaces[0].identifiers[0].period.backwards, 1);
    char line[64];
    for (int i = 0; i < stats_max_interfaces + 3; ++i) {
        std::snprintf(line, sizeof line, "(1.0) if%d 100#", i);
        stats_add_line(stats, line);
    }
    EXPECT_EQ(static_cast<int>(stats.interfaces.size()), stats_max_interfaces);
    EXPECT_EQ(stats.unlisted, 4);
}

}  // namespace
