// Control API of the virtual adapter. The virtual adapter is our stand-in for the vendor library:
// it exports the same five operations, and these named functions let tests and tools feed it bus
// traffic, script its answers and read what the driver did to it. The driver never uses them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "adapter/pcan_usb.h"

inline constexpr int sim_log_capacity = 4096;   // written messages kept, the newest ones
inline constexpr int sim_init_history = 32;     // bus-timing words of the latest inits kept
// Frames of one process that a paced shared bus holds waiting for the wire at once.
inline constexpr int sim_tx_queue_depth = 64;

// What adapter_write returns when the transmit queue of a paced shared bus is full: the frame
// was not taken, and a later write may succeed once the bus has carried the queue's oldest frame.
// It shares no bit with the statuses the driver treats specially (light and heavy errors, bus
// off, receive queue empty, the fatal bits), so the driver's write loop simply retries it.
inline constexpr AdapterStatus sim_status_tx_full = 0x0001;
static_assert((sim_status_tx_full & (status_light_errors | status_heavy_errors | status_bus_off |
                                     status_rx_empty | status_fatal_mask)) == 0);

// What adapter_write answers when the shared bus's lock stayed taken for the whole bounded wait
// (another process holding it is stopped, in a debugger for instance): the frame was not taken,
// and a later write may succeed. adapter_init answers it too when attaching waited so in vain. Like sim_status_tx_full it is a plain failure to the driver,
// whose write loop retries it; a send that still fails after its retries returns 1 with this
// status in errno.
inline constexpr AdapterStatus sim_status_bus_busy = 0x0040;
// What the adapter answers while the selected shared bus is unusable: its shared object is not
// this user's own private one of the right size, its contents failed a check, or its lock is
// broken. adapter_init returns it (so the driver's open fails), adapter_write returns it (a send
// returns 1 with it in errno) and adapter_read returns it once the FIFO is empty; it carries a
// bit of status_fatal_mask, so a receive call ends with 1 instead of waiting on a bus that can
// deliver nothing. The adapter never falls back to a private bus on its own.
inline constexpr AdapterStatus sim_status_bus_refused = 0x0800;
static_assert((sim_status_bus_busy & (status_light_errors | status_heavy_errors | status_bus_off |
                                      status_rx_empty | status_fatal_mask | sim_status_tx_full)) == 0);
static_assert((sim_status_bus_refused & status_fatal_mask) != 0);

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
    // Appended later; the fields above keep their offsets.
    int64_t bus_received;    // frames from other processes on the shared bus put in the FIFO
    int64_t bus_lost;        // frames of the shared bus this process's reader fell too far behind for
    int64_t bus_tx_full;     // writes refused with sim_status_tx_full
    int32_t bus_attached;    // 1 while attached to a shared bus
    int32_t bus_threads;     // receiving threads of the virtual adapter running: 0 or 1
};
static_assert(offsetof(SimCounters, registered) == 64);
static_assert(offsetof(SimCounters, bus_received) == 136);
static_assert(sizeof(SimCounters) == 168);

extern "C" {
// Back to a freshly loaded adapter: empty FIFO and log, no script, no event, counters at 0.
void sim_reset();
// Appends one message to the receive FIFO (status messages, type 0x80, included) and signals
// the registered event. Returns 0, or 1 when the FIFO is full.
int32_t sim_inject(const AdapterMessage* message);
// The next `times` calls of `op` return `status` instead of doing their work (a status of 0
// does the work normally). Scripts queue up in order; times < 0 repeats the entry until reset.
void sim_script(int32_t op, AdapterStatus status, int32_t times);
// The next `times` calls of `op` (times < 0: every call until reset) pause `ms` milliseconds
// before they answer, as a slow adapter would. The call is counted, and takes its scripted
// answer, when it starts; the pause is taken outside the adapter's lock, so other operations
// and the control API go on meanwhile. A later call replaces the setting; ms or times 0 ends it.
// This opens the windows where a driver call sits inside the adapter while its port changes.
void sim_delay(int32_t op, uint32_t ms, int32_t times);
// Drops every scripted answer and every pause.
void sim_clear_scripts();
void sim_get_counters(SimCounters* out);
// Copies the index-th written message still in the log, 0 being the oldest kept; returns 0, or 1
// when there is no such message.
int32_t sim_get_written(int64_t index, AdapterMessage* out);

// The shared bus. Every process that loads the virtual adapter and names the same bus shares it:
// a frame one process writes is received by every other (never by the writer itself). The bus
// is named by the environment variable CANHUB_VIRTUAL_BUS: unset is the bus "canhub", "private"
// is no sharing at all, and any other name of letters, digits, '-' and '_' (at most 40) is that
// bus; anything else is private, said once on stderr. A process attaches at its first successful
// init (or first write) and detaches at close, reset and exit. A shared bus is paced at the bit
// rate of the latest init unless CANHUB_VIRTUAL_BUS_UNPACED=1 or sim_set_paced(0); a private
// bus is never paced. The bus's shared object carries the user's id in its name and is used only
// when it is the user's own with no access for anyone else; a bus that cannot be used makes the
// operations fail with sim_status_bus_refused or sim_status_bus_busy (see above), never a
// silent private bus.

// Selects the bus for this process, detaching from the current one: nullptr goes back to the
// environment's choice, "private" is no sharing, anything else a bus name. An initialised
// adapter attaches at once, otherwise at the next init. Returns 0, or 1 (nothing changed) for
// a name that is not a bus name.
int32_t sim_bus_select(const char* name);
// Copies the selected bus's name, or "private", with its terminating zero into out. Returns 0,
// or 1 when out is null or smaller than the name.
int32_t sim_bus_name(char* out, int32_t size);
// 0 carries this process's writes on the shared bus without pacing (as fast as they come, no
// transmit queue limit): for benchmarks. 1 paces them again. Reset goes back to the environment.
void sim_set_paced(int32_t on);
// Puts a message on the shared bus as if another node had sent it: every attached process,
// this one included, receives it; it is not in this process's written log or counters. Paced
// like a write but never refused. Returns 0, 1 for a null message, 2 when not attached.
int32_t sim_bus_send(const AdapterMessage* message);
}
