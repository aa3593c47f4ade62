// The full-screen view and the plain summary lines of `canhub top` (tools/view/view_draw.h).
#include "tools/view/view_draw.h"

#include <cstdio>
#include <cstring>

namespace {

// A row is dimmed once it has been silent for this many of its mean periods (and at least a
// second), so an identifier that stopped stands out from those still coming.
constexpr double quiet_periods = 3.0;
constexpr double quiet_min_s = 1.0;

int identifiers_of(const ViewModel& model, int port) {
    int n = 0;
    for (int i = 0; i < model.row_count; ++i) n += model.rows[i].port == port ? 1 : 0;
    return n;
}

void condition_text(const ViewPort& p, int64_t now_ns, char* out, size_t size) {
    if (!p.has_condition) {
        std::snprintf(out, size, "none");
        return;
    }
    char words[200];
    view_condition_words(p.condition, words, sizeof words);
    const double age = static_cast<double>(now_ns - p.condition_ns) / 1e9;
    std::snprintf(out, size, "%s (%.1f s ago)", words, age < 0 ? 0.0 : age);
}

// The columns of a row, in their order. Where the screen is too narrow for all of them and
// the data, columns are dropped in the order of `drop` (1 first) before anything is cut:
// jitter, then mean period, rate, count and the seconds since the latest frame. Port,
// identifier, length and data always stay.
enum RowColumn {
    col_port,
    col_id,
    col_count,
    col_rate,
    col_period,
    col_jitter,
    col_last,
    col_length,
    row_columns
};

struct ColumnInfo {
    const char* header;  // as wide as the column's text, its leading blanks included
    int drop;            // 0: never dropped
};

constexpr ColumnInfo column_info[row_columns] = {
    {"port", 0},         {"  id        ", 0}, {"      count", 4}, {"   rate Hz", 3},
    {"   period ms", 2}, {"  jitter ms", 1},  {"   last s", 5},   {"  len", 0},
};
// What the data column needs at most: " XX" for each of 8 bytes ("  remote request" is less).
constexpr int data_width = 3 * 8;
constexpr int most_drops = 5;

int width_of(const bool* shown) {
    int width = 0;
    for (int c = 0; c < row_columns; ++c)
        width += shown[c] ? static_cast<int>(std::strlen(column_info[c].header)) : 0;
    return width;
}

// The columns shown on a screen this wide.
void choose_columns(int screen_width, bool* shown) {
    for (int c = 0; c < row_columns; ++c) shown[c] = true;
    for (int drop = 1; drop <= most_drops && width_of(shown) + data_width > screen_width; ++drop) {
        for (int c = 0; c < row_columns; ++c) {
            if (column_info[c].drop == drop) shown[c] = false;
        }
    }
}

void draw_header(Screen& screen, int line, const bool* shown) {
    char text[160] = "";
    for (int c = 0; c < row_columns; ++c) {
        if (shown[c]) std::strncat(text, column_info[c].header, sizeof text - std::strlen(text) - 1);
    }
    std::strncat(text, "  data", sizeof text - std::strlen(text) - 1);
    screen_put(screen, line, 0, text, style_bold);
}

void draw_row(Screen& screen, int line, const ViewRow& row, int64_t now_ns, const bool* shown) {
    const double since = static_cast<double>(now_ns - row.period.last_ns) / 1e9;
    const double mean_s = row.period.mean_ns / 1e9;
    const bool quiet = since > quiet_min_s && (row.period.intervals == 0 || since > quiet_periods * mean_s);
    const uint8_t style = quiet ? style_dim : style_plain;
    char id[16];
    if (row.extended) {
        std::snprintf(id, sizeof id, "%08X%s", row.identifier, row.remote ? " R" : "");
    } else {
        std::snprintf(id, sizeof id, "%03X%s", row.identifier, row.remote ? " R" : "");
    }
    char period[16] = "-";
    char jitter[16] = "-";
    if (row.period.intervals > 0) {
        std::snprintf(period, sizeof period, "%.3f", mean_s * 1e3);
        std::snprintf(jitter, sizeof jitter, "%.3f", period_jitter_ns(row.period) / 1e6);
    }
    char cells[row_columns][32];
    std::snprintf(cells[col_port], sizeof cells[0], "%4d", row.port);
    std::snprintf(cells[col_id], sizeof cells[0], "  %-10s", id);
    std::snprintf(cells[col_count], sizeof cells[0], " %10lld", static_cast<long long>(row.period.count));
    std::snprintf(cells[col_rate], sizeof cells[0], " %9.1f", row.rate_hz);
    std::snprintf(cells[col_period], sizeof cells[0], " %11s", period);
    std::snprintf(cells[col_jitter], sizeof cells[0], " %10s", jitter);
    std::snprintf(cells[col_last], sizeof cells[0], " %8.2f", since < 0 ? 0.0 : since);
    std::snprintf(cells[col_length], sizeof cells[0], "  [%d]", row.length);
    int column = 0;
    for (int c = 0; c < row_columns; ++c) {
        if (shown[c]) column = screen_put(screen, line, column, cells[c], style);
    }
    if (row.remote) {
        screen_put(screen, line, column, "  remote request", style);
        return;
    }
    for (int i = 0; i < row.length; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02X", row.data[i]);
        column = screen_put(screen, line, column, " ", style);
        const bool changed = (row.changed & (1u << i)) != 0;
        column =
            screen_put(screen, line, column, byte, changed ? static_cast<uint8_t>(style_reverse) : style);
    }
}

void draw_help(Screen& screen, int line) {
    const char* const lines[] = {
        "Keys:",
        "  q  quit (the ports are closed and the terminal restored; so does Ctrl-C)",
        "  s  sort the rows: by identifier, by rate (highest first), by last seen (latest first)",
        "  c  clear the counters, the rows and the conditions",
        "  p  pause the display; counting goes on",
        "  h  this help; h again goes back to the rows",
        "",
        "Columns: port, identifier (8 digits: extended; R: remote requests), frames since the",
        "counters were cleared, rate over the latest interval, mean period and its jitter",
        "(standard deviation), seconds since the latest frame, length and the latest data.",
        "Where the screen is too narrow for them all, jitter goes first, then the period,",
        "rate, count and last seen; the data are cut only after that.",
        "Bytes that changed since the frame before are shown reversed; rows silent for three",
        "periods are dimmed. Load counts 47 + 8n bits a frame (67 + 8n extended); the figure",
        "in brackets adds the most stuff bits those frames can carry.",
    };
    for (const char* text : lines) screen_put(screen, line++, 0, text, style_plain);
}

}  // namespace

void view_draw(const ViewModel& model, const ViewSettings& settings, int64_t now_ns, Screen& screen) {
    screen_clear(screen);
    char text[320];
    int line = 0;
    std::snprintf(text, sizeof text, "canhub top at %s   sort: %s   %.3g Hz%s   keys: q s c p h",
                  settings.bitrate, view_sort_name(settings.sort), settings.refresh_hz,
                  settings.paused ? "   PAUSED" : "");
    screen_put(screen, line++, 0, text, style_bold);
    for (int port = 0; port < view_ports; ++port) {
        const ViewPort& p = model.ports[port];
        if (!p.open) continue;
        char condition[260];
        condition_text(p, now_ns, condition, sizeof condition);
        char load[64] = "load -";
        if (p.bits_per_second > 0) {
            std::snprintf(load, sizeof load, "load %5.1f%% (%5.1f%%)", p.load_percent, p.load_worst_percent);
        }
        std::snprintf(text, sizeof text, "port%-2d %s  %8.1f frames/s  %lld frames", port, load,
                      p.frames_per_s, static_cast<long long>(p.frames));
        screen_put(screen, line++, 0, text, style_plain);
        std::snprintf(text, sizeof text, "       last condition: %s", condition);
        screen_put(screen, line++, 0, text, p.has_condition ? style_bold : style_plain);
        if (p.untracked > 0) {
            std::snprintf(text, sizeof text,
                          "       %lld frames of identifiers beyond the %d rows the view holds",
                          static_cast<long long>(p.untracked), view_max_rows);
            screen_put(screen, line++, 0, text, style_plain);
        }
    }
    std::snprintf(text, sizeof text, "lost %lld frames (view's buffer %lld, virtual bus %lld)",
                  static_cast<long long>(view_lost(model)),
                  static_cast<long long>(model.lost_buffer_total - model.lost_buffer_base),
                  static_cast<long long>(model.lost_bus_total - model.lost_bus_base));
    screen_put(screen, line++, 0, text, view_lost(model) > 0 ? style_reverse : style_plain);
    if (model.fault_note[0] != '\0') {
        std::snprintf(text, sizeof text, "%s (%.1f s ago)", model.fault_note,
                      static_cast<double>(now_ns - model.fault_note_ns) / 1e9);
        screen_put(screen, line++, 0, text, style_bold);
    }
    ++line;
    if (settings.help) {
        draw_help(screen, line);
        return;
    }
    bool shown[row_columns];
    choose_columns(screen_width(screen), shown);
    draw_header(screen, line++, shown);
    static int order[view_max_rows];
    const int rows = view_order(model, settings.sort, order, view_max_rows);
    const int room = screen.rows - line;
    for (int i = 0; i < rows && i < room; ++i) {
        if (i == room - 1 && rows > room) {
            std::snprintf(text, sizeof text, "... %d more rows", rows - i);
            screen_put(screen, line++, 0, text, style_dim);
            break;
        }
        draw_row(screen, line++, model.rows[order[i]], now_ns, shown);
    }
}

int view_summary_line(const ViewModel& model, int port, const char* bitrate, int64_t now_ns, char* out,
                      size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    if (port < 0 || port >= view_ports || !model.ports[port].open) return 0;
    const ViewPort& p = model.ports[port];
    char load[80] = "load -";
    if (p.bits_per_second > 0) {
        std::snprintf(load, sizeof load, "load %.1f%% (%.1f%% with worst-case stuffing)", p.load_percent,
                      p.load_worst_percent);
    }
    char condition[260];
    condition_text(p, now_ns, condition, sizeof condition);
    const int n = std::snprintf(
        out, size, "port%d %s: %.1f frames/s, %s, %lld frames, %d identifiers, lost %lld, condition %s", port,
        bitrate, p.frames_per_s, load, static_cast<long long>(p.frames), identifiers_of(model, port),
        static_cast<long long>(view_lost(model)), condition);
    if (n < 0) return 0;
    return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}
