// Control API of the virtual adapter. The virtual adapter is our stand-in for the vendor library:
// it exports the same five operations, and these named functions let tests and tools feed it bus
// traffic, script its answers and read what the driver did to it. The driver never uses them.
// A host finds them by name (dlsym or GetProcAddress) in the adapter library that the driver
// loaded; see docs/c-host.md. It compiles as C99 or later and as C++11 or later, like canhub.h,
// which it needs on the include path, and ships with adapter/adapter_message.h beside it.
#ifndef CANHUB_SIM_CONTROL_H
#define CANHUB_SIM_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#include "adapter/adapter_message.h"
#include "canhub.h"

// A named constant of the control API: a typed constant in C++ (inline from C++17 on), an
// enumeration constant in C, where a const object would be a variable of every file that
// includes this one.
#if defined(__cplusplus) && __cplusplus >= 201703L
#define SIM_CONSTANT(type, name, value) inline constexpr type name = value
#define SIM_ENUM(name) enum name : int32_t
#elif defined(__cplusplus)
#define SIM_CONSTANT(type, name, value) constexpr type name = value
#define SIM_ENUM(name) enum name : int32_t
#else
#define SIM_CONSTANT(type, name, value) enum { name = (value) }
#define SIM_ENUM(name)    \
    typedef int32_t name; \
    enum
#endif

SIM_CONSTANT(int, sim_log_capacity, 4096);  // written messages kept, the newest ones
SIM_CONSTANT(int, sim_init_history, 32);    // bus-timing words of the latest inits kept
SIM_CONSTANT(int, sim_bus_name_max, 40);    // characters of a shared bus's name (see sim_bus_select)
SIM_CONSTANT(int, sim_bus_list_max, 1024);  // endpoints sim_bus_list looks at, so servers it lists
// Frames of one process that a paced shared bus holds waiting for the wire at once.
SIM_CONSTANT(int, sim_tx_queue_depth, 64);

// What adapter_write returns when the transmit queue of a paced shared bus is full: the frame
// was not taken, and a later write may succeed once the bus has carried the queue's oldest frame.
// It shares no bit with the statuses the driver treats specially (light and heavy errors, bus
// off, receive queue empty, the fatal bits), so the driver's write loop simply retries it.
SIM_CONSTANT(AdapterStatus, sim_status_tx_full, CANHUB_STATUS_TX_FULL);

// What adapter_write answers when the bus's server did not take the frame within the bounded
// wait (it is stopped, in a debugger for instance) or is being replaced after it ended: the frame
// was not taken, and a later write may succeed. adapter_init answers it too when the server did
// not answer an attach in time. Like sim_status_tx_full it is a plain failure to the driver, whose write loop
// retries it; a send that still fails after its retries returns 1 with this status in errno.
SIM_CONSTANT(AdapterStatus, sim_status_bus_busy, CANHUB_STATUS_BUS_BUSY);
// What the adapter answers while the selected shared bus is unusable: its name is no bus name,
// its endpoint is not this user's own, or its server refused this process. adapter_init returns it (so the
// driver's open fails), adapter_write returns it (a send returns 1 with it in errno) and adapter_read returns
// it once the FIFO is empty; it carries a bit of status_fatal_mask, so a receive call ends with 1 instead of
// waiting on a bus that can deliver nothing. The adapter never falls back to a private bus on its own.
SIM_CONSTANT(AdapterStatus, sim_status_bus_refused, CANHUB_STATUS_BUS_REFUSED);

SIM_ENUM(SimOp){
    sim_op_read = 0,
    sim_op_write = 1,
    sim_op_init = 2,
};

typedef struct SimCounters {
    int64_t close_calls;
    int64_t init_calls;
    int64_t read_calls;
    int64_t write_calls;
    int64_t set_event_calls;
    int64_t written;          // messages accepted by writes since the reset
    int64_t rx_pending;       // messages waiting in the receive FIFO
    int32_t initialised;      // 1 after a successful init, 0 after close or reset
    uint16_t last_init_code;  // bus-timing word of the latest init call
    uint16_t reserved;
    void* registered;                       // the event currently registered (a PlatEvent), null for none
    uint16_t init_codes[sim_init_history];  // the first sim_init_history init words since reset
    // Appended later; the fields above keep their offsets.
    int64_t bus_received;  // frames from other processes on the shared bus put in the FIFO
    int64_t bus_lost;      // frames of the shared bus this process did not get, whatever the cause:
                           // its reader fell too far behind, or a drop fault removed them
    int64_t bus_tx_full;   // writes refused with sim_status_tx_full
    int32_t bus_attached;  // 1 while attached to a shared bus
    int32_t bus_threads;   // receiving threads of the virtual adapter running: 0 or 1
    // Appended later still. The part of bus_lost that drop faults removed on purpose.
    int64_t bus_dropped_by_fault;
    // The part of bus_lost that was in flight in a bus server that ended under this process; the
    // rest of bus_lost (neither of these two) is what its reader lost by falling behind.
    int64_t bus_lost_server;
} SimCounters;
CANHUB_LAYOUT_CHECK(sim_counters_registered, offsetof(SimCounters, registered) == 64, "registered is at 64");
CANHUB_LAYOUT_CHECK(sim_counters_bus_received, offsetof(SimCounters, bus_received) == 136,
                    "the appended counters start at 136");
CANHUB_LAYOUT_CHECK(sim_counters_dropped_by_fault, offsetof(SimCounters, bus_dropped_by_fault) == 168,
                    "the drop faults' count is at 168");
CANHUB_LAYOUT_CHECK(sim_counters_lost_server, offsetof(SimCounters, bus_lost_server) == 176,
                    "the server's loss is at 176");
CANHUB_LAYOUT_CHECK(sim_counters_size, sizeof(SimCounters) == 184, "the counters are 184 bytes");

// ---- Faults on the shared bus (see sim_fault_post). What every attached process's adapter does
// while a fault is in force; the message faults are status messages every reader receives.
SIM_ENUM(SimFaultKind){
    sim_fault_none = 0,
    sim_fault_bus_off = 1,     // a bus-off status message; for for_ms, writes answer bus off
    sim_fault_heavy = 2,       // reads answer heavy bus errors (as_message: status messages)
    sim_fault_light = 3,       // reads answer light bus errors (as_message: status messages)
    sim_fault_status = 4,      // a status message with the status byte `value`
    sim_fault_write_fail = 5,  // writes answer the status `value` and take nothing
    sim_fault_silent = 6,      // writes are taken and lost: the bus carries nothing
    sim_fault_slow = 7,        // the operation `op` (a SimOp) takes `value` ms longer
    sim_fault_drop = 8,        // one frame in `value` is lost on the wire: bus_lost and bus_dropped_by_fault
};
SIM_CONSTANT(int, sim_fault_kinds, 9);
// Bounds of a fault's arguments; a fault outside them is refused when posted, and an entry in
// the shared table outside them is ignored and counted (it was not made by a post).
SIM_CONSTANT(uint32_t, sim_fault_for_max_ms, 3600000);  // an hour: far beyond any test
SIM_CONSTANT(uint32_t, sim_fault_count_max, 1000000);
SIM_CONSTANT(uint32_t, sim_fault_messages_max, 1000);  // status messages of one post
SIM_CONSTANT(uint32_t, sim_fault_slow_max_ms, 10000);
SIM_CONSTANT(uint32_t, sim_fault_drop_max, 1000000);
// How long a fault limited by count alone stays in force for processes that have not used it up.
SIM_CONSTANT(uint32_t, sim_fault_count_window_ms, 60000);
// Faults in force on one bus at once.
SIM_CONSTANT(int, sim_fault_capacity, 16);

typedef struct SimFault {
    int32_t kind;        // a SimFaultKind
    uint32_t value;      // the status byte, the status, the pause in ms, or N of drop
    int32_t op;          // slow: the SimOp it slows; 0 otherwise
    uint32_t for_ms;     // how long it lasts from its post; 0: not limited by time
    uint32_t count;      // uses in each process (reads, writes, operations, dropped frames), or
                         // status messages with as_message; 0: not limited by count
    int32_t as_message;  // heavy and light: 1 for status messages instead of read answers
} SimFault;
CANHUB_LAYOUT_CHECK(sim_fault_size, sizeof(SimFault) == 24, "a fault is 24 bytes");

// A fault in force on the bus, as sim_fault_list reports it; times on the bus's clock.
typedef struct SimFaultInForce {
    uint64_t id;  // the post's number on this bus
    int64_t start_ns;
    int64_t end_ns;
    int64_t now_ns;
    SimFault fault;  // for_ms is what is left of it
    int32_t users;   // processes that applied it, gone ones too (the first 16), with their pid and uses below
    uint32_t user_pid[16];
    uint32_t user_uses[16];
} SimFaultInForce;

// What this process's adapter did with faults since the reset.
typedef struct SimFaultCounters {
    int64_t applied;  // uses: answers, pauses, frames dropped, writes lost
    int64_t ignored;  // entries of the shared table that failed a check
    int64_t started;  // faults this process began to apply
    int64_t ended;
} SimFaultCounters;

// One start or end of a fault in this process, as sim_fault_note hands them out.
typedef struct SimFaultNote {
    uint64_t id;
    int64_t at_ns;   // on the bus's clock
    int64_t end_ns;  // when it ends at the latest (start notes)
    SimFault fault;
    int32_t started;  // 1: it started; 0: it ended
    int32_t reserved;
} SimFaultNote;

#ifdef __cplusplus
extern "C" {
#endif
// Back to a freshly loaded adapter: empty FIFO and log, no script, no event, counters at 0.
void sim_reset(void);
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
void sim_clear_scripts(void);
void sim_get_counters(SimCounters* out);
// Copies the index-th written message still in the log, 0 being the oldest kept; returns 0, or 1
// when there is no such message.
int32_t sim_get_written(int64_t index, AdapterMessage* out);

// The shared bus. Every process that loads the virtual adapter and names the same bus shares it:
// a frame one process writes is received by every other (never by the writer itself). The bus
// is named by the environment variable CANHUB_VIRTUAL_BUS: unset is the bus "canhub", "private"
// is no sharing at all, and any other name of letters, digits, '-' and '_' (at most 40) is that
// bus; anything else is refused: the operations fail with sim_status_bus_refused, said once on
// stderr. A process attaches at its first successful init (or first write) and detaches at
// close, reset and exit. A shared bus is paced at the bit rate of the latest init unless
// CANHUB_VIRTUAL_BUS_UNPACED=1 or sim_set_paced(0); a private bus is never paced. The bus is held
// by its server process, reached through an endpoint only this user can open
// (docs/virtual-adapter.md); a bus that cannot be used makes the operations fail with
// sim_status_bus_refused or sim_status_bus_busy (see above), never a silent private bus.

// Selects the bus for this process, detaching from the current one: NULL goes back to the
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

// ---- The bus's server. A shared bus is held by a server process of its own (the program
// canhub-bus-server beside this library, started by the first process that attaches); these
// calls run, list and stop servers of this user.

// One running bus server, as sim_bus_list reports it.
typedef struct SimBusInfo {
    char name[48];     // the bus's name, zero-terminated
    uint32_t pid;      // the server's process
    uint32_t clients;  // processes on the bus
} SimBusInfo;

// Serves the bus `bus` in this process until keep_running (NULL: none) returns 0, a bus
// stop, or (spawned != 0) a few seconds after its last client left with no fault in force.
// spawned != 0 is for the program canhub-bus-server alone: it detaches and logs to the bus's
// log file; otherwise the server says what it does on stderr and never ends by itself.
// Returns 0 once ended, 1 for a name that is not a bus name, 2 when another server holds the
// bus, 3 when it could not listen (said on stderr or in the log).
int32_t sim_bus_serve(const char* bus, int32_t spawned, int32_t (*keep_running)(void));
// Copies up to capacity running servers of this user into out; the number copied. It looks at
// no more than sim_bus_list_max endpoints, of servers that ended too.
int32_t sim_bus_list(SimBusInfo* out, int32_t capacity);
// The server of the bus `bus` into *out: 0; 1 for a name that is not a bus name or a null out;
// 2 when no server answers on it. It asks that one server alone, however many others run.
int32_t sim_bus_info(const char* bus, SimBusInfo* out);
// Asks the bus's server to end, and waits (at most 5 s) until it has: 0; 1 for a name that is
// not a bus name; 2 when no server runs on it; 3 when it did not end in time.
int32_t sim_bus_stop(const char* bus);

// Posts a fault on the shared bus `bus` (NULL: this process's selected bus), with its start
// and end on the bus's clock; every attached process applies it from then until it ends. The
// bus must be this process's selected one, or this process's adapter must be neither attached
// nor in service (it then selects and joins `bus`): a host's own bus, a private one included,
// is never changed under it. The message faults
// are put on the bus as status messages (as sim_bus_send), which this process receives too.
// Returns 0; 1 for a bad fault (an argument out of its bounds); 2 when the bus is not usable
// (private, or attaching failed); 3 when the table is full; 4 when this process is attached to
// another bus; 5 for a name that is not a bus name.
int32_t sim_fault_post(const char* bus, const SimFault* fault);
// Ends every fault on the bus at once; results as sim_fault_post.
int32_t sim_fault_clear(const char* bus);
// Copies up to capacity faults in force on the bus into out; the number copied, or minus the
// result of sim_fault_post for a bus that cannot be looked at.
int32_t sim_fault_list(const char* bus, SimFaultInForce* out, int32_t capacity);
void sim_fault_counters(SimFaultCounters* out);
// Takes this process's oldest start or end of a fault not handed out yet: 1, or 0 when there is
// none. It keeps the latest 64; older ones are dropped.
int32_t sim_fault_note(SimFaultNote* out);
#ifdef __cplusplus
}  // extern "C"
#endif

#undef SIM_CONSTANT
#undef SIM_ENUM

#endif  // CANHUB_SIM_CONTROL_H
