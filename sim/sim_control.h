// Control API of the virtual adapter. The virtual adapter is our stand-in for the vendor library:
// it exports the same five operations, and these named functions let tests and tools feed it bus
// traffic, script its answers and read what the driver did to it. The driver never uses them.
#pragma once

#include <cstdint>

#include "adapter/pcan_usb.h"

inline constexpr int sim_log_capacity = 4096;   // written messages kept, the newest ones
inline constexpr int sim_init_history = 32;     // bus-timing words of the latest inits kept

enum SimOp : int32_t {
    sim_op_read = 0,
    sim_op_write = 1,
    sim_op_init = 2,
};

struct SimCounters {
    int64_t close_calls;
    int64_t init_calls;
    int64_t read_calls;
    int64_t write_calls;
    int64_t set_event_calls;
    int64_t written;         // messages accepted by writes since the reset
    int64_t rx_pending;      // messages waiting in the receive FIFO
    int32_t initialised;     // 1 after a successful init, 0 after close or reset
    uint16_t last_init_code; // bus-timing word of the latest init call
    uint16_t reserved;
    PlatEvent registered;    // the event currently registered, plat_no_event for none
    uint16_t init_codes[sim_init_history];  // the first sim_init_history init words since reset
};

extern "C" {
// Back to a freshly loaded adapter: empty FIFO and log, no script, no event, counters at 0.
void sim_reset();
// Appends one message to the receive FIFO (status messages, type 0x80, included) and signals
// the registered event. Returns 0, or 1 when the FIFO is full.
int32_t sim_inject(const AdapterMessage* message);
// The next `times` calls of `op` return `status` instead of doing their work (a status of 0
// does the work normally). Scripts queue up in order; times < 0 repeats the entry until reset.
void sim_script(int32_t op, AdapterStatus status, int32_t times);
// Drops every scripted answer.
void sim_clear_scripts();
void sim_get_counters(SimCounters* out);
// Copies the index-th written message still in the log, 0 being the oldest kept; returns 0, or 1
// when there is no such message.
int32_t sim_get_written(int64_t index, AdapterMessage* out);
}
