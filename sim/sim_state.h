// State of the virtual adapter shared by its files, private to sim/. Every function and table
// declared here is used only while the caller holds g_state.lock: the lock is what makes the
// five operations and the control API safe to call from many threads at once. The receive FIFO
// and the registered event are the exception: the shared bus's receiving thread fills the FIFO
// too, so they are guarded by g_state.rx_lock, which is taken after g_state.lock (and after the
// connection's lock) and held only briefly. The receiving thread never takes g_state.lock, so a
// detach can join it while holding g_state.lock.
#pragma once

#include <cstdint>

#include "adapter/pcan_usb.h"
#include "sim/wire.h"
#include "sim/sim_control.h"

// Natively the virtual adapter is a shared library that exports every default-visible symbol;
// its internals stay hidden so they can never bind to a same-named symbol of another module. On
// Windows the .def file alone decides what is exported.
#if !defined(_WIN32)
#pragma GCC visibility push(hidden)
#endif

namespace sim {

// The answer to a null record pointer. It carries a bit of status_fatal_mask, so a caller that
// passes one by mistake sees its receive loop end instead of spinning on it.
inline constexpr AdapterStatus status_bad_pointer = 0x0400;
static_assert((status_bad_pointer & status_fatal_mask) != 0);

struct State {
    PlatLock lock;     // serialises every operation and control call; zero-filled is unlocked
    PlatLock rx_lock;  // protects the receive FIFO and `registered`
    int64_t close_calls;
    int64_t init_calls;
    int64_t read_calls;
    int64_t write_calls;
    int64_t set_event_calls;
    int32_t initialised;
    uint16_t last_init_code;
    int32_t init_codes_kept;  // entries of init_codes filled since the reset
    uint16_t init_codes[sim_init_history];
    PlatEvent registered;  // signalled on every inject and bus delivery; plat_no_event for none
};

extern State g_state;

// Zeroes the counters, init state and registration of g_state; leaves the locks alone. The
// caller holds both locks.
void state_clear();

// The receive FIFO (rx_fifo.cpp), used under g_state.rx_lock. fifo_push returns false when the
// FIFO is full; fifo_pop false when it is empty, leaving *out untouched.
bool fifo_push(const AdapterMessage& message);
bool fifo_pop(AdapterMessage* out);
int64_t fifo_depth();
int64_t fifo_room();
void fifo_clear();

// Scripted answers (script.cpp). script_take consumes one use of op's head entry and stores its
// status; false when no entry applies, which means the call does its normal work.
void script_add(SimOp op, AdapterStatus status, int32_t times);
bool script_take(SimOp op, AdapterStatus* status);
void script_clear();  // drops the pauses of delay_set too
// The pause the next call of op takes before it answers (delay_set), in ms; 0 for none.
void delay_set(SimOp op, uint32_t ms, int32_t times);
uint32_t delay_take(SimOp op);

// The write log of written messages (write_log.cpp): a ring keeping the newest sim_log_capacity
// messages. write_log_written counts every message ever appended since the last clear.
void write_log_append(const AdapterMessage& message);
int64_t write_log_written();
bool write_log_get(int64_t index, AdapterMessage* out);
void write_log_clear();

}  // namespace sim

#if !defined(_WIN32)
#pragma GCC visibility pop
#endif
