// The figures of `canhub top`, kept apart from the drawing (tools/view/view_model.h).
#include "tools/view/view_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "tools/logs/bus_bits.h"
#include "tools/text/frame_syntax.h"
#include "tools/text/result_words.h"

namespace {

constexpr uint8_t result_failed = 1;  // a receive call that failed (port closed, adapter fault)

uint32_t row_key(int port, uint16_t identifier, bool remote) {
    return (static_cast<uint32_t>(port) << 17) | (static_cast<uint32_t>(identifier) << 1) |
           (remote ? 1u : 0u);
}

uint32_t key_of(const ViewRow& row) {
    return row_key(row.port, row.identifier, row.remote);
}

// Knuth's multiplicative hash; the key's low bits alone would crowd consecutive identifiers.
uint32_t slot_of(uint32_t key) {
    return (key * 2654435761u) & (view_index_size - 1);
}

// The row of the key, made when new; nullptr when the table is full.
ViewRow* find_row(ViewModel& model, int port, uint16_t identifier, bool remote) {
    const uint32_t key = row_key(port, identifier, remote);
    for (uint32_t slot = slot_of(key);; slot = (slot + 1) & (view_index_size - 1)) {
        const int16_t at = model.index[slot];
        if (at >= 0) {
            if (key_of(model.rows[at]) == key) return &model.rows[at];
            continue;
        }
        // The index is twice the rows, so an empty slot is always found.
        if (model.row_count == view_max_rows) return nullptr;
        const int number = model.row_count++;
        model.index[slot] = static_cast<int16_t>(number);
        ViewRow& row = model.rows[number];
        row = ViewRow{};
        row.port = port;
        row.identifier = identifier;
        row.extended = identifier > max_standard_id;
        row.remote = remote;
        return &row;
    }
}

bool identifier_before(const ViewRow& a, const ViewRow& b) {
    if (a.port != b.port) return a.port < b.port;
    if (a.identifier != b.identifier) return a.identifier < b.identifier;  // standard ones are the lower
    return !a.remote && b.remote;
}

}  // namespace

const char* view_sort_name(ViewSort sort) {
    switch (sort) {
        case sort_identifier: return "identifier";
        case sort_rate: return "rate";
        case sort_last_seen: return "last seen";
        default: return "?";
    }
}

void view_init(ViewModel& model, int64_t now_ns) {
    std::memset(&model, 0, sizeof model);
    std::fill(std::begin(model.index), std::end(model.index), static_cast<int16_t>(-1));
    model.cleared_ns = now_ns;
    model.tick_ns = now_ns;
}

void view_set_fault_note(ViewModel& model, const char* text, int64_t now_ns) {
    std::snprintf(model.fault_note, sizeof model.fault_note, "%s", text);
    model.fault_note_ns = now_ns;
}

void view_open_port(ViewModel& model, int port, int64_t bits_per_second) {
    if (port < 0 || port >= view_ports) return;
    model.ports[port].open = true;
    model.ports[port].bits_per_second = bits_per_second;
}

void view_clear(ViewModel& model, int64_t now_ns) {
    for (ViewPort& p : model.ports) {
        const bool open = p.open;
        const int64_t rate = p.bits_per_second;
        p = ViewPort{};
        p.open = open;
        p.bits_per_second = rate;
    }
    model.row_count = 0;
    std::fill(std::begin(model.index), std::end(model.index), static_cast<int16_t>(-1));
    model.cleared_ns = now_ns;
    model.tick_ns = now_ns;
    model.interval_s = 0;
    model.lost_buffer_base = model.lost_buffer_total;
    model.lost_bus_base = model.lost_bus_total;
}

void view_add_frame(ViewModel& model, int port, const CanFrame& frame, int64_t stamp_ns) {
    if (port < 0 || port >= view_ports) return;
    ViewPort& p = model.ports[port];
    const bool remote = frame.remote != 0;
    const int length = frame.length > 8 ? 8 : frame.length;
    const bool extended = frame.identifier > max_standard_id;
    ++p.frames;
    p.bits_nominal += frame_bits_nominal(extended, remote, length);
    p.bits_worst += frame_bits_worst(extended, remote, length);
    ViewRow* row = find_row(model, port, frame.identifier, remote);
    if (row == nullptr) {
        ++p.untracked;
        return;
    }
    uint8_t changed = 0;
    if (row->period.count > 0 && !remote) {
        for (int i = 0; i < length; ++i) {
            if (i >= row->length || row->data[i] != frame.data[i])
                changed = static_cast<uint8_t>(changed | (1u << i));
        }
    }
    period_add(row->period, stamp_ns);
    row->length = static_cast<uint8_t>(length);
    std::memset(row->data, 0, sizeof row->data);
    if (!remote) std::memcpy(row->data, frame.data, static_cast<size_t>(length));
    row->changed = changed;
}

void view_add_condition(ViewModel& model, int port, uint8_t result, int64_t stamp_ns) {
    if (port < 0 || port >= view_ports) return;
    ViewPort& p = model.ports[port];
    p.has_condition = true;
    p.condition = result;
    p.condition_ns = stamp_ns;
    ++p.conditions;
}

void view_set_loss(ViewModel& model, int64_t buffer_total, int64_t bus_total) {
    model.lost_buffer_total = buffer_total;
    model.lost_bus_total = bus_total;
}

int64_t view_lost(const ViewModel& model) {
    return (model.lost_buffer_total - model.lost_buffer_base) + (model.lost_bus_total - model.lost_bus_base);
}

void view_tick(ViewModel& model, int64_t now_ns) {
    if (now_ns <= model.tick_ns) return;
    const double seconds = static_cast<double>(now_ns - model.tick_ns) / 1e9;
    model.interval_s = seconds;
    model.tick_ns = now_ns;
    for (ViewPort& p : model.ports) {
        p.frames_per_s = static_cast<double>(p.frames - p.frames_at_tick) / seconds;
        if (p.bits_per_second > 0) {
            const double capacity = static_cast<double>(p.bits_per_second) * seconds;
            p.load_percent = 100.0 * static_cast<double>(p.bits_nominal - p.nominal_at_tick) / capacity;
            p.load_worst_percent = 100.0 * static_cast<double>(p.bits_worst - p.worst_at_tick) / capacity;
        }
        p.frames_at_tick = p.frames;
        p.nominal_at_tick = p.bits_nominal;
        p.worst_at_tick = p.bits_worst;
    }
    for (int i = 0; i < model.row_count; ++i) {
        ViewRow& row = model.rows[i];
        row.rate_hz = static_cast<double>(row.period.count - row.count_at_tick) / seconds;
        row.count_at_tick = row.period.count;
    }
}

int view_order(const ViewModel& model, ViewSort sort, int* order, int capacity) {
    const int n = std::min(model.row_count, capacity);
    for (int i = 0; i < model.row_count && i < n; ++i) order[i] = i;
    const ViewRow* rows = model.rows;
    auto by_identifier = [rows](int a, int b) { return identifier_before(rows[a], rows[b]); };
    auto by_rate = [rows](int a, int b) {
        if (rows[a].rate_hz != rows[b].rate_hz) return rows[a].rate_hz > rows[b].rate_hz;
        return identifier_before(rows[a], rows[b]);
    };
    auto by_last = [rows](int a, int b) {
        if (rows[a].period.last_ns != rows[b].period.last_ns)
            return rows[a].period.last_ns > rows[b].period.last_ns;
        return identifier_before(rows[a], rows[b]);
    };
    if (sort == sort_rate) {
        std::sort(order, order + n, by_rate);
    } else if (sort == sort_last_seen) {
        std::sort(order, order + n, by_last);
    } else {
        std::sort(order, order + n, by_identifier);
    }
    return n;
}

int view_condition_words(uint8_t result, char* out, int size) {
    if (size <= 0) return 0;
    if (result == result_failed) {
        const int n =
            std::snprintf(out, static_cast<size_t>(size), "receive failed (port closed or adapter fault)");
        return n < 0 ? 0 : std::min(n, size - 1);
    }
    return describe_receive_result(result, out, static_cast<size_t>(size));
}
