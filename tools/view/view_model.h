// What `canhub top` knows about the bus, apart from any drawing: per port the frames, frames per
// second and bus load of the latest interval and the latest condition the driver reported; per
// identifier (a row) the count, rate, period and jitter, the latest data and which of its bytes
// changed since the frame before. Frames are added with the stamps the receive threads took, and
// view_tick closes an interval, so every figure follows from the frames and the tick times
// alone and the tests check them exactly, without a terminal or a clock.
#pragma once

#include <cstdint>

#include "bus/records.h"
#include "tools/logs/period_stats.h"

inline constexpr int view_ports = CANHUB_PORT_COUNT;
// Rows kept; frames of further identifiers are counted per port as untracked. A 16-bit host
// identifier space on one port fits, with the remote requests of the busiest ones.
inline constexpr int view_max_rows = 4096;
inline constexpr int view_index_size = 8192;  // a power of two, twice the rows: short probe runs

struct ViewRow {
    int port;
    uint16_t identifier;
    bool extended;  // above 7FF, as the host frame marks it
    bool remote;    // remote requests have a row of their own
    PeriodStats period;
    int64_t count_at_tick;  // period.count when the latest interval began
    double rate_hz;         // frames per second over the latest interval
    uint8_t length;
    uint8_t data[8];
    uint8_t changed;  // bit i: byte i differs from the frame before (or is new with the length)
};

struct ViewPort {
    bool open;
    int64_t bits_per_second;  // 0 for "none": no load is shown
    int64_t frames;           // since the counters were cleared
    int64_t bits_nominal;
    int64_t bits_worst;
    int64_t frames_at_tick;  // the totals when the latest interval began
    int64_t nominal_at_tick;
    int64_t worst_at_tick;
    double frames_per_s;  // over the latest interval
    double load_percent;  // nominal bits over the interval, in percent of the bit rate
    double load_worst_percent;
    int64_t untracked;  // frames of identifiers beyond the table's room
    bool has_condition;
    uint8_t condition;  // the latest receive result other than a frame
    int64_t condition_ns;
    int64_t conditions;  // how many were reported
};

struct ViewModel {
    ViewPort ports[view_ports];
    ViewRow rows[view_max_rows];
    int row_count;
    int16_t index[view_index_size];  // row numbers by key hash; -1 is empty
    int64_t cleared_ns;              // when the counters were last cleared (or began)
    int64_t tick_ns;                 // when the latest interval began
    double interval_s;               // the length of the interval closed last; 0 before any
    int64_t lost_buffer_total;       // as the caller last set them
    int64_t lost_bus_total;
    int64_t lost_buffer_base;  // their values when the counters were cleared
    int64_t lost_bus_base;
    // The latest start or end of a fault of the virtual bus in this process, in words (empty:
    // none yet), and when it was said.
    char fault_note[160];
    int64_t fault_note_ns;
};

enum ViewSort { sort_identifier, sort_rate, sort_last_seen, view_sort_count };
const char* view_sort_name(ViewSort sort);  // "identifier", "rate", "last seen"

// Starts empty at now_ns, with no port open.
void view_init(ViewModel& model, int64_t now_ns);
void view_open_port(ViewModel& model, int port, int64_t bits_per_second);
// Clears the counters, the rows and the conditions; the ports stay open and the loss totals
// count from their present values.
void view_clear(ViewModel& model, int64_t now_ns);
void view_add_frame(ViewModel& model, int port, const CanFrame& frame, int64_t stamp_ns);
// A receive result other than 0 (a frame): 1 for a failed call, 16 for bus-off, status bytes.
void view_add_condition(ViewModel& model, int port, uint8_t result, int64_t stamp_ns);
// The loss totals since the view began: frames the view's buffer had no room for, and frames
// the virtual adapter's bus dropped for this process.
void view_set_loss(ViewModel& model, int64_t buffer_total, int64_t bus_total);
// The latest fault start or end, as the caller got it from the virtual adapter.
void view_set_fault_note(ViewModel& model, const char* text, int64_t now_ns);
int64_t view_lost(const ViewModel& model);
// Closes the interval begun at the previous tick: each row's rate, each port's frames per
// second and load. A tick at or before the previous one changes nothing.
void view_tick(ViewModel& model, int64_t now_ns);
// Writes the row numbers in the order of `sort` into order[0, capacity); returns how many.
// Identifier order is port, then standard before extended, identifier, data before remote;
// rate is the highest first, last seen the most recent first, each then in identifier order.
int view_order(const ViewModel& model, ViewSort sort, int* order, int capacity);
// The latest condition in words ("bus off; ...", "receive failed ..."), or "none".
int view_condition_words(uint8_t result, char* out, int size);
