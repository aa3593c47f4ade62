// The figures and the picture of a candump log (tools/logs/log_stats.h).
#include "tools/logs/log_stats.h"

#include <algorithm>
#include <cstring>

#include "tools/logs/bus_bits.h"

namespace {

// The controller states of an error frame's data byte 1, in pairs: receive and transmit.
constexpr uint8_t controller_overflow = CAN_ERR_CRTL_RX_OVERFLOW | CAN_ERR_CRTL_TX_OVERFLOW;
constexpr uint8_t controller_warning = CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING;
// Warning and passive are separate masks because count_error_kinds counts them as separate kinds;
// either direction's bit is enough for a match.
constexpr uint8_t controller_passive = CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE;

// The picture's geometry, in pixels.
constexpr int svg_width = 1000;
// The space to the left holds the names, identifiers and scale labels, which are written from x =
// 10.
constexpr int plot_left = 130;
// 1000 - 130 - 20 gives 850 columns, the length of the per-column vectors in stats_write_svg.
constexpr int plot_width = svg_width - plot_left - 20;
constexpr int load_height = 120;
constexpr int strip_height = 12;
constexpr int max_strips = 200;  // identifiers drawn per interface; the rest are said in words

// Gives the index of a stamp's window: 250000 us is in window 2 and -1 us in window -1. Plain
// division would round -1 to 0 and make window 0 twice as wide.
int64_t window_of(int64_t stamp_us) {
    // Floor division, so windows stay 100 ms wide on either side of the epoch.
    return stamp_us >= 0 ? stamp_us / stats_window_us
                         : -((-stamp_us + stats_window_us - 1) / stats_window_us);
}

// Keeps the series in ascending order with one entry per window; both the quick append and the
// binary search rely on this. Windows in which nothing happened have no entry.
void add_to_window(WindowSeries& series, int64_t window, int64_t value) {
    if (series.empty() || series.back().window < window) {
        series.push_back(WindowCount{window, value});
        return;
    }
    // A stamp that went back: find its window, or insert it in order.
    auto at =
        std::lower_bound(series.begin(), series.end(), window,
                         [](const WindowCount& w, int64_t value_window) { return w.window < value_window; });
    // Serves the usual case too, a stamp in the same window as the last entry, as well as an older
    // window that already exists.
    if (at != series.end() && at->window == window) {
        at->value += value;
    } else {
        series.insert(at, WindowCount{window, value});
    }
}

// Looks an interface up by name and adds it when it is new. Returns null once stats_max_interfaces
// are listed, and the caller must handle that. Use the pointer before the next call, which may add
// an element.
InterfaceStats* find_interface(LogStats& stats, const char* name) {
    for (InterfaceStats& s : stats.interfaces) {
        if (std::strcmp(s.name, name) == 0) return &s;
    }
    if (static_cast<int>(stats.interfaces.size()) == stats_max_interfaces) return nullptr;
    stats.interfaces.emplace_back();
    InterfaceStats& s = stats.interfaces.back();
    std::snprintf(s.name, sizeof s.name, "%s", name);
    return &s;
}

// The classes are bits of the identifier, and one error frame can set several. It is then counted
// under each kind, so the sum of the kinds can exceed the number of error frames.
void count_error_kinds(InterfaceStats& s, const LogEvent& e) {
    const uint32_t classes = e.identifier;
    bool known = false;
    auto add = [&](ErrorKind kind) {
        ++s.errors[kind];
        known = true;
    };
    if ((classes & CAN_ERR_BUSOFF) != 0) add(error_bus_off);
    if ((classes & CAN_ERR_CRTL) != 0) {
        // The controller state is in the second data byte; a frame too short to have it is read as
        // having no state.
        const uint8_t state = e.length > 1 ? e.data[1] : 0;
        if ((state & controller_passive) != 0) add(error_passive);
        if ((state & controller_warning) != 0) add(error_warning);
        if ((state & CAN_ERR_CRTL_ACTIVE) != 0) add(error_active_again);
        if ((state & controller_overflow) != 0) add(error_overflow);
    }
    if ((classes & CAN_ERR_LOSTARB) != 0) add(error_lost_arbitration);
    if ((classes & CAN_ERR_PROT) != 0) add(error_protocol);
    if ((classes & CAN_ERR_TRX) != 0) add(error_transceiver);
    if ((classes & CAN_ERR_ACK) != 0) add(error_no_ack);
    if ((classes & CAN_ERR_BUSERROR) != 0) add(error_bus_error);
    if ((classes & CAN_ERR_RESTARTED) != 0) add(error_restarted);
    if ((classes & CAN_ERR_TX_TIMEOUT) != 0) add(error_tx_timeout);
    // Also reached by a controller error whose state matches none of the masks above, so every
    // error frame appears under at least one kind.
    if (!known) add(error_other);
}

// Interface names and identifiers come from the log: escaped for XML.
void put_escaped(std::FILE* out, const char* text) {
    for (; *text != '\0'; ++text) {
        switch (*text) {
            case '&': std::fputs("&amp;", out); break;
            case '<': std::fputs("&lt;", out); break;
            case '>': std::fputs("&gt;", out); break;
            // Quotes are escaped because the interface name is also written inside a double-quoted
            // attribute.
            case '"': std::fputs("&quot;", out); break;
            case '\'': std::fputs("&apos;", out); break;
            default: std::fputc(*text, out); break;
        }
    }
}

// Gives for example "123", "00000123 R" or "123 FD". The width keeps standard 123 and extended
// 123, which are separate entries, apart in the output.
void identifier_text(const IdentifierStats& id, char* out, size_t size) {
    std::snprintf(out, size, id.extended ? "%08X%s%s" : "%03X%s%s", id.identifier, id.remote ? " R" : "",
                  id.fd ? " FD" : "");
}

// Standard before extended, then by number, then data before remote and classic before FD. Two
// equal entries give false in both directions, as std::sort requires.
bool identifier_before(const IdentifierStats& a, const IdentifierStats& b) {
    if (a.extended != b.extended) return !a.extended;
    if (a.identifier != b.identifier) return a.identifier < b.identifier;
    if (a.remote != b.remote) return !a.remote;
    return !a.fd && b.fd;
}

// Sorts pointers rather than the entries, because the interface's index stores positions in
// identifiers and these must not move. The pointers hold as long as no identifier is added.
std::vector<const IdentifierStats*> sorted_identifiers(const InterfaceStats& s) {
    std::vector<const IdentifierStats*> order;
    order.reserve(s.identifiers.size());
    for (const IdentifierStats& id : s.identifiers) order.push_back(&id);
    std::sort(order.begin(), order.end(),
              [](const IdentifierStats* a, const IdentifierStats* b) { return identifier_before(*a, *b); });
    return order;
}

}  // namespace

// The default also covers error_kind_count, which is a count and not a kind.
const char* error_kind_name(ErrorKind kind) {
    switch (kind) {
        case error_bus_off: return "bus off";
        case error_passive: return "error passive";
        case error_warning: return "error warning";
        case error_active_again: return "back to error active";
        case error_overflow: return "controller overflow";
        case error_lost_arbitration: return "lost arbitration";
        case error_protocol: return "protocol violation";
        case error_transceiver: return "transceiver";
        case error_no_ack: return "no acknowledgement";
        case error_bus_error: return "bus error";
        case error_restarted: return "restarted";
        case error_tx_timeout: return "transmit timeout";
        case error_other: return "other";
        default: return "?";
    }
}

// Discards all earlier figures. The bitrate pointer is kept, not copied, so its text must outlive
// the stats. With bits_per_second at 0 the loads are 0 and the text report leaves out its load
// line.
void stats_init(LogStats& stats, const char* bitrate, int64_t bits_per_second) {
    stats = LogStats{};
    stats.bitrate = bitrate;
    stats.bits_per_second = bits_per_second;
}

// Takes one raw line of the log. Blank and comment lines count as lines, so the numbers match the
// file, but not as skipped.
void stats_add_line(LogStats& stats, const char* line) {
    ++stats.lines;
    if (is_blank_line(line) || is_comment_line(line)) return;
    LogEvent event{};
    SyntaxError error{};
    if (!scan_log_line(line, &event, &error)) {
        --stats.lines;  // stats_skip_line counts it
        stats_skip_line(stats, error.text);
        return;
    }
    stats_add_event(stats, event);
}

// Counts the line itself, so a caller must not have counted it already. The increment comes first,
// which makes first_skip_line start at 1. Later reasons are dropped; only their number is kept.
void stats_skip_line(LogStats& stats, const char* reason) {
    ++stats.lines;
    if (stats.skipped++ == 0) {
        stats.first_skip_line = stats.lines;
        std::snprintf(stats.first_skip_reason, sizeof stats.first_skip_reason, "%s", reason);
    }
}

// Updates, in this order, the time spans, the load windows and the entry of the identifier. Error
// frames leave after the spans, and frames of identifiers beyond the limit leave after the load.
void stats_add_event(LogStats& stats, const LogEvent& e) {
    InterfaceStats* s = find_interface(stats, e.interface_name);
    if (s == nullptr) {
        // An event of an interface beyond the limit changes nothing else, so the overall time span
        // does not include it either.
        ++stats.unlisted;
        return;
    }
    // The first event sets both ends, since the zeros from stats_init would win the min below. The
    // counters must still be unchanged at this point, so they are raised further down.
    if (stats.frames + stats.error_frames == 0) {
        stats.first_us = e.stamp_us;
        stats.last_us = e.stamp_us;
    }
    stats.first_us = std::min(stats.first_us, e.stamp_us);
    stats.last_us = std::max(stats.last_us, e.stamp_us);
    if (s->frames + s->error_frames == 0) {
        s->first_us = e.stamp_us;
        s->last_us = e.stamp_us;
    }
    s->first_us = std::min(s->first_us, e.stamp_us);
    s->last_us = std::max(s->last_us, e.stamp_us);
    if (e.error) {
        // An error frame is the adapter's report, not traffic: it carries no load, and is
        // counted apart from the frames everywhere the figures say "frames".
        ++stats.error_frames;
        ++s->error_frames;
        count_error_kinds(*s, e);
        add_to_window(s->error_windows, window_of(e.stamp_us), 1);
        return;
    }
    ++stats.frames;
    ++s->frames;
    // CAN FD frames are counted at their classical length's bits; their data phase runs at a
    // rate the log does not say.
    const int length = e.length > 8 ? 8 : e.length;
    // A standard frame with 8 data bytes takes 111 bits nominally; its stuffed span of 98 bits can
    // add (98 - 1) / 4 = 24 more, giving a worst case of 135.
    const int64_t nominal = frame_bits_nominal(e.extended, e.remote, length);
    const int64_t worst = frame_bits_worst(e.extended, e.remote, length);
    s->bits_nominal += nominal;
    s->bits_worst += worst;
    const int64_t window = window_of(e.stamp_us);
    add_to_window(s->bits, window, nominal);
    // Kept as its own series, because the window with the worst-case peak need not be the one with
    // the nominal peak.
    add_to_window(s->bits_worst_windows, window, worst);

    // The low three bits hold the kind, so frames with the same number but another kind get their
    // own entry: extended 123 is 0x123 << 3 | 4 = 0x91C, standard 123 is 0x918.
    const uint64_t key = (static_cast<uint64_t>(e.identifier) << 3) | (e.extended ? 4u : 0u) |
                         (e.remote ? 2u : 0u) | (e.fd ? 1u : 0u);
    auto found = s->index.find(key);
    IdentifierStats* id = nullptr;
    if (found != s->index.end()) {
        id = &s->identifiers[found->second];
    } else if (static_cast<int>(s->identifiers.size()) < stats_max_identifiers) {
        // The size is taken before the entry is added, so it is the position the new entry will
        // have.
        s->index.emplace(key, s->identifiers.size());
        s->identifiers.emplace_back();
        id = &s->identifiers.back();
        id->identifier = e.identifier;
        id->extended = e.extended;
        id->remote = e.remote;
        id->fd = e.fd;
        // Starts both ends at the first length; from a zeroed minimum the comparison below could
        // not rise to the real one.
        id->min_length = e.length;
        id->max_length = e.length;
    } else {
        // The frame is already in the interface's frames and load; only the figures per identifier
        // miss it.
        ++s->untracked;
        return;
    }
    // Periods are kept in nanoseconds, hence the factor. A new entry arrives here as well, so its
    // first frame is counted.
    period_add(id->period, e.stamp_us * 1000);
    id->min_length = std::min(id->min_length, e.length);
    id->max_length = std::max(id->max_length, e.length);
    add_to_window(id->frames, window, 1);
}

// The bits of one window as a percentage of what the bus can carry in that time. At 500000 bit/s a
// 100 ms window holds 50000 bits, so 25000 bits are a load of 50.
double stats_window_load(const LogStats& stats, int64_t bits) {
    if (stats.bits_per_second <= 0) return 0;
    return 100.0 * static_cast<double>(bits) * 1e6 /
           (static_cast<double>(stats.bits_per_second) * stats_window_us);
}

// Example: frames at 0.05 s and 0.25 s lie in windows 0 and 2, so the bits are spread over 3
// windows and not over the 0.2 s between the stamps.
double stats_mean_load(const LogStats& stats, const InterfaceStats& s, int64_t bits) {
    // Over the whole windows from the first frame's to the last frame's, so the mean never
    // exceeds the peak, also for a log shorter than one window.
    const int64_t windows = window_of(s.last_us) - window_of(s.first_us) + 1;
    if (stats.bits_per_second <= 0 || windows <= 0) return 0;
    return stats_window_load(stats, bits) / static_cast<double>(windows);
}

// An empty series, as for an interface with error frames alone, gives 0.
double stats_peak_load(const LogStats& stats, const WindowSeries& series) {
    int64_t peak = 0;
    for (const WindowCount& w : series) peak = std::max(peak, w.value);
    return stats_window_load(stats, peak);
}

// Writes one block per interface, in the order in which the log first named them, with the
// identifiers of each sorted.
void stats_write_text(const LogStats& stats, std::FILE* out) {
    for (const InterfaceStats& s : stats.interfaces) {
        // The distance between the first and last stamp, so it is 0 for a single frame. The loads
        // use whole windows instead.
        const double span = static_cast<double>(s.last_us - s.first_us) / 1e6;
        std::fprintf(
            out, "%s: %lld frames, %lld error frames, %.6f s (%lld.%06lld to %lld.%06lld)\n", s.name,
            static_cast<long long>(s.frames), static_cast<long long>(s.error_frames), span,
            static_cast<long long>(s.first_us / 1000000), static_cast<long long>(s.first_us % 1000000),
            static_cast<long long>(s.last_us / 1000000), static_cast<long long>(s.last_us % 1000000));
        if (stats.bits_per_second > 0) {
            std::fprintf(out,
                         "  load at %s: mean %.2f%%, peak %.2f%% per 100 ms (worst-case stuffing: mean "
                         "%.2f%%, peak %.2f%%)\n",
                         stats.bitrate, stats_mean_load(stats, s, s.bits_nominal),
                         stats_peak_load(stats, s.bits), stats_mean_load(stats, s, s.bits_worst),
                         stats_peak_load(stats, s.bits_worst_windows));
        }
        if (s.error_frames > 0) {
            std::fprintf(out, "  error frames:");
            const char* separator = " ";
            for (int k = 0; k < error_kind_count; ++k) {
                if (s.errors[k] == 0) continue;
                std::fprintf(out, "%s%s %lld", separator, error_kind_name(static_cast<ErrorKind>(k)),
                             static_cast<long long>(s.errors[k]));
                separator = ", ";
            }
            std::fprintf(out, "\n");
        }
        if (s.untracked > 0) {
            std::fprintf(out, "  %lld frames of identifiers beyond the %d listed\n",
                         static_cast<long long>(s.untracked), stats_max_identifiers);
        }
        // An interface that had nothing but error frames gets no table.
        if (s.identifiers.empty()) continue;
        std::fprintf(out, "  %-14s %10s %15s %11s %16s  %s\n", "id", "count", "mean period ms", "jitter ms",
                     "largest gap ms", "length");
        for (const IdentifierStats* id : sorted_identifiers(s)) {
            char name[24];
            identifier_text(*id, name, sizeof name);
            char period[24] = "-";
            char jitter[24] = "-";
            char gap[24] = "-";
            // A single frame has no interval to its neighbour, so its three period columns stay
            // "-" rather than showing a misleading 0.
            if (id->period.intervals > 0) {
                std::snprintf(period, sizeof period, "%.3f", id->period.mean_ns / 1e6);
                std::snprintf(jitter, sizeof jitter, "%.3f", period_jitter_ns(id->period) / 1e6);
                std::snprintf(gap, sizeof gap, "%.3f", static_cast<double>(id->period.max_gap_ns) / 1e6);
            }
            char length[16];
            if (id->min_length == id->max_length) {
                std::snprintf(length, sizeof length, "%d", id->min_length);
            } else {
                std::snprintf(length, sizeof length, "%d-%d", id->min_length, id->max_length);
            }
            std::fprintf(out, "  %-14s %10lld %15s %11s %16s  %s\n", name,
                         static_cast<long long>(id->period.count), period, jitter, gap, length);
        }
    }
}

namespace {

// The pixel columns [first, end) of the plot that a window covers: at least one.
struct Columns {
    // The end is exclusive, so the width is end - first.
    int first;
    int end;
};

// Maps windows to plot columns. With two windows in the log the first covers columns 0 to 424 and
// the second 425 to 849. With more than 850 windows, neighbours share columns.
struct TimeAxis {
    int64_t t0_us;    // the start of the first frame's window
    int64_t span_us;  // whole windows up to the end of the last frame's
    Columns of(int64_t window) const {
        auto column = [&](int64_t stamp_us) {
            // The clamp keeps the result within the plot even for a window outside the axis, so
            // the callers can index their column vectors without a check.
            const double at = static_cast<double>(stamp_us - t0_us) / static_cast<double>(span_us);
            return static_cast<int>(std::clamp(at, 0.0, 1.0) * plot_width);
        };
        // The very end of the axis maps to plot_width, one past the last column, so the start is
        // held back by one.
        const int first = std::min(column(window * stats_window_us), plot_width - 1);
        // A window narrower than a pixel would otherwise have no column and vanish from the
        // picture.
        const int end = std::max(first + 1, column((window + 1) * stats_window_us));
        return Columns{first, end};
    }
};

// Emits one rect per run of equal non-negative values; values < 0 are empty columns.
template <typename Emit>
void emit_runs(const std::vector<int64_t>& columns, Emit emit) {
    // The vector must have plot_width elements. Columns -1, 5, 5, 7 at the start give emit(1, 2,
    // 5) and emit(3, 1, 7). Merging equal neighbours keeps the number of rects small.
    for (int c = 0; c < plot_width;) {
        if (columns[c] < 0) {
            ++c;
            continue;
        }
        int end = c + 1;
        while (end < plot_width && columns[end] == columns[c]) ++end;
        emit(c, end - c, columns[c]);
        c = end;
    }
}

}  // namespace

// Draws all interfaces below each other on one shared time axis, so events on different buses line
// up. Works from finished stats and changes nothing in them.
bool stats_write_svg(const LogStats& stats, std::FILE* out) {
    TimeAxis axis{};
    axis.t0_us = window_of(stats.first_us) * stats_window_us;
    // The added window takes in the whole of the last one, so the span is at least one window and
    // the division in TimeAxis has no zero. Stamps 250000 and 420000 give a start of 200000 and a
    // span of 300000.
    axis.span_us = (window_of(stats.last_us) + 1) * stats_window_us - axis.t0_us;
    // Heights first, so the picture's size is known before it begins.
    int height = 40;
    for (const InterfaceStats& s : stats.interfaces) {
        const int strips = std::min<int>(static_cast<int>(s.identifiers.size()), max_strips);
        // Must add up exactly what the drawing loop below adds to y for one interface, or the
        // picture is cut or has a gap at the bottom. With 3 identifiers this is 30 + 120 + 34 + 36
        // + 20 = 240.
        height += 30 + load_height + 34 + strips * strip_height +
                  (static_cast<int>(s.identifiers.size()) > max_strips ? 16 : 0) + 20;
    }
    std::fprintf(
        out,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
        "font-family=\"monospace\" font-size=\"11\" data-bitrate=\"%s\" data-first-us=\"%lld\" "
        "data-span-us=\"%lld\" "
        "data-plot-left=\"%d\" data-plot-width=\"%d\">\n"
        "<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"white\"/>\n"
        "<text x=\"10\" y=\"20\" font-size=\"13\">canhub stats: %lld frames and %lld error frames over %.3f "
        "s; "
        "bus load at %s per 100 ms, when each identifier's frames came, error frames in red</text>\n",
        svg_width, height, svg_width, height, stats.bitrate, static_cast<long long>(axis.t0_us),
        static_cast<long long>(axis.span_us), plot_left, plot_width, svg_width, height,
        static_cast<long long>(stats.frames), static_cast<long long>(stats.error_frames),
        static_cast<double>(stats.last_us - stats.first_us) / 1e6, stats.bitrate);
    int y = 40;
    for (const InterfaceStats& s : stats.interfaces) {
        const double mean = stats_mean_load(stats, s, s.bits_nominal);
        const double peak = stats_peak_load(stats, s.bits);
        std::fprintf(out, "<g class=\"interface\" data-name=\"");
        put_escaped(out, s.name);
        std::fprintf(out,
                     "\" data-frames=\"%lld\" data-error-frames=\"%lld\" data-mean-load=\"%.2f\" "
                     "data-peak-load=\"%.2f\">\n",
                     static_cast<long long>(s.frames), static_cast<long long>(s.error_frames), mean, peak);
        std::fprintf(out, "<text x=\"10\" y=\"%d\" font-size=\"12\" font-weight=\"bold\">", y + 16);
        put_escaped(out, s.name);
        std::fprintf(out, ": %lld frames, %lld error frames, load mean %.2f%%, peak %.2f%%</text>\n",
                     static_cast<long long>(s.frames), static_cast<long long>(s.error_frames), mean, peak);
        y += 30;
        // The load chart: a bar over each window's columns, as high as the busiest window in
        // the column, on a scale of 1, 2 or 5 times a power of ten just above the peak, so a
        // light load is still seen.
        double top = 1;
        // The factors 2, 2.5, 2 repeat and give 1, 2, 5, 10, 20, 50. A peak of 37 stops at 50. The
        // step count bounds the loop.
        for (int step = 0; top < peak && step < 30; ++step) top *= (step % 3 == 1) ? 2.5 : 2;
        std::fprintf(
            out,
            "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#f4f4f4\" stroke=\"#999\"/>\n"
            "<text x=\"10\" y=\"%d\">%g%%</text><text x=\"10\" y=\"%d\">0%%</text>\n"
            "<text x=\"%d\" y=\"%d\">0 s</text><text x=\"%d\" y=\"%d\" text-anchor=\"end\">%.1f s</text>\n",
            plot_left, y, plot_width, load_height, y + 10, top, y + load_height, plot_left,
            y + load_height + 13, plot_left + plot_width, y + load_height + 13,
            static_cast<double>(axis.span_us) / 1e6);
        // -1 marks a column without a window, which emit_runs leaves blank.
        std::vector<int64_t> column_bits(plot_width, -1);
        for (const WindowCount& w : s.bits) {
            const Columns c = axis.of(w.window);
            // Several windows can fall in one column of a long log; the maximum keeps a short
            // burst visible where a mean would flatten it.
            for (int k = c.first; k < c.end; ++k) column_bits[k] = std::max(column_bits[k], w.value);
        }
        emit_runs(column_bits, [&](int column, int width, int64_t bits) {
            const double load = stats_window_load(stats, bits);
            // Rounded to whole pixels, and at least one, so a window with little traffic differs
            // from an empty one. A load of 25 on a scale of 50 is 60 pixels high.
            const int h = std::max(1, static_cast<int>(load / top * load_height + 0.5));
            std::fprintf(out,
                         "<rect class=\"load\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#2060c0\" "
                         "data-load=\"%.2f\"/>\n",
                         plot_left + column, y + load_height - h, width, h, load);
        });
        // Error frames: a red mark across the chart over each window that had one, so a
        // condition is seen where it happened in the traffic.
        std::vector<int64_t> error_columns(plot_width, -1);
        // Uses the same column mapping as the load, and is drawn after it, so that the
        // half-transparent marks lie over the bars they belong to.
        for (const WindowCount& w : s.error_windows) {
            const Columns c = axis.of(w.window);
            for (int k = c.first; k < c.end; ++k) error_columns[k] = std::max(error_columns[k], w.value);
        }
        emit_runs(error_columns, [&](int column, int width, int64_t count) {
            std::fprintf(
                out,
                "<rect class=\"error\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#d02020\" "
                "fill-opacity=\"0.6\" data-error-frames=\"%lld\"/>\n",
                plot_left + column, y, width, load_height, static_cast<long long>(count));
        });
        // The 34 pixels leave room for the time labels, which stand 13 below the chart.
        y += load_height + 34;
        // The strips: a tick over each window where the identifier had a frame, so gaps stand out.
        int drawn = 0;
        for (const IdentifierStats* id : sorted_identifiers(s)) {
            // The list is sorted, so the strips that are left out are those last in identifier
            // order, not the least frequent ones.
            if (drawn == max_strips) break;
            char name[24];
            identifier_text(*id, name, sizeof name);
            std::fprintf(
                out,
                "<g class=\"identifier\" data-id=\"%s\" data-count=\"%lld\" data-largest-gap-ms=\"%.3f\">\n",
                name, static_cast<long long>(id->period.count),
                static_cast<double>(id->period.max_gap_ns) / 1e6);
            std::fprintf(out, "<text x=\"10\" y=\"%d\">%s</text>\n", y + strip_height - 2, name);
            std::vector<int64_t> ticks(plot_width, -1);
            for (const WindowCount& w : id->frames) {
                const Columns c = axis.of(w.window);
                // A fixed 1 instead of the frame count: emit_runs splits where values differ, and
                // a steady identifier should become one long tick.
                for (int k = c.first; k < c.end; ++k) ticks[k] = 1;
            }
            emit_runs(ticks, [&](int column, int width, int64_t) {
                std::fprintf(
                    out,
                    "<rect class=\"tick\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#303030\"/>\n",
                    plot_left + column, y + 1, width, strip_height - 2);
            });
            std::fprintf(out, "</g>\n");
            y += strip_height;
            ++drawn;
        }
        // The same condition and the same 16 pixels as in the height calculation above.
        if (static_cast<int>(s.identifiers.size()) > max_strips) {
            std::fprintf(out, "<text x=\"10\" y=\"%d\">%d more identifiers not drawn</text>\n", y + 12,
                         static_cast<int>(s.identifiers.size()) - max_strips);
            y += 16;
        }
        y += 20;
        std::fprintf(out, "</g>\n");
    }
    std::fprintf(out, "</svg>\n");
    // Flushing first brings out errors of data still in the buffer, such as a full disk; ferror
    // then reports those of the earlier writes. False means that the picture is incomplete.
    return std::fflush(out) == 0 && std::ferror(out) == 0;
}
