// The wire: this process's side of the virtual bus shared between processes. The bus itself is
// held by its server (bus_server.cpp), in a process of its own; here is the client that the
// five operations call (bus_client.cpp): which bus this process is on, its connection, its paced
// transmit queue, and the receiving thread that moves the bus's frames into the FIFO. And the
// faults in force in this process, as the server's table says (bus_faults.cpp).
#pragma once

#include <cstdint>

#include "adapter/pcan_usb.h"
#include "sim/bus_protocol.h"
#include "sim/sim_control.h"

#if !defined(_WIN32)
#pragma GCC visibility push(hidden)
#endif

namespace sim {

// The longest an operation waits for the server to take a message; beyond it the server is
// stopped or stuck, and the operation fails with sim_status_bus_busy.
inline constexpr uint32_t wire_send_bound_ms = 1000;
// Frames received from the bus that wait beyond the FIFO; more are lost, oldest first, counted.
inline constexpr int wire_backlog_capacity = 4096;

// ---- Process side (bus_client.cpp). Called with g_state.lock held unless said otherwise.

// Re-reads the environment on the next use, goes back to the environment's pacing and drops
// the counters; detaches first.
void wire_reset();
// Attaches to the selected bus if it is shared and not attached yet, starting its server when
// none runs. status_ok when attached or on a private bus; otherwise the bus is unusable for now
// and the status says so: sim_status_bus_busy when its server did not answer in time,
// sim_status_bus_refused when the bus cannot be used at all (a name that is no bus name, an
// endpoint that is not this user's own; said once on stderr). There is no falling back to a
// private bus. After a failure, writes and reads try again at most once per second.
AdapterStatus wire_attach_if_selected();
void wire_detach();
// Leaves the bus for adapter_close: detaches, and forgets a failed attach.
void wire_close();
// What adapter_read answers when its FIFO is empty: status_rx_empty, or sim_status_bus_refused
// while the selected bus is unusable.
AdapterStatus wire_read_status();
// Sets the bit time that pacing uses from a bus-timing word; unknown words leave writes unpaced.
void wire_set_timing(uint16_t bus_timing);
// Puts a written message on the shared bus: status_ok; sim_status_tx_full when this process
// already has sim_tx_queue_depth frames waiting for the wire; sim_status_bus_busy when the server
// did not take it in time (stopped) or is being replaced; sim_status_bus_refused when the bus
// cannot be used; a fault's answer. Attaches first when the bus is selected but not attached.
AdapterStatus wire_transmit(const AdapterMessage& message);
// Puts a message on the bus as if from a node that is no attachment: every attached process,
// this one included, receives it. False when not attached or the bus is unusable.
bool wire_send_foreign(const AdapterMessage& message);
// The selection: 0, or 1 for a name that is not a bus name (nothing changes then). nullptr
// goes back to the environment's choice.
int32_t wire_select(const char* name);
// Copies the selected bus name ("private" for none) into out; false when it does not fit or the
// environment names no bus.
bool wire_selected_name(char* out, int32_t size);
void wire_set_paced(bool on);
// Called with g_state.rx_lock held by adapter_read once it took a message: the backlog's oldest
// frame moves into the FIFO.
void wire_fifo_room();
// Fills the bus fields of the counters; g_state.lock held, takes g_state.rx_lock itself.
void wire_counters(SimCounters* out);
// Run once at process exit; takes no lock beyond what is safe then.
void wire_exit();
// The control API's faults (sim_fault_post, sim_fault_clear, sim_fault_list), with their
// results; on the bus `name` (nullptr: the selected one), as sim_control.h says.
int32_t wire_fault_post(const char* name, const SimFault& fault);
int32_t wire_fault_clear(const char* name);
int32_t wire_fault_list(const char* name, SimFaultInForce* out, int32_t capacity);

// ---- Faults in force in this process (bus_faults.cpp). They have a leaf lock of their own,
// so any caller may use them; nothing else is taken while it is held.

// Takes in the server's table (every fault in force), noting the faults that start and end
// here. Returns when the next one ends (INT64_MAX: none), on this process's clock.
int64_t faults_take_in(const BusMessage& table, int64_t now);
// Ends every fault held here (a detach). What each used is kept: the same fault found again by
// a later attach goes on from there.
void faults_forget();
// Drops the faults held, the counters and the notes (a reset).
void faults_reset();
// The answer a fault gives a write (status_ok: none, and *lose says whether the write is taken
// and lost), and a read; the pause a fault adds to an operation. Each counts as a use.
AdapterStatus faults_on_write(bool* lose);
AdapterStatus faults_on_read();
uint32_t faults_slow_ms(SimOp op);
// The receiving thread, for each frame it is about to deliver: whether a drop fault takes it.
bool faults_drop_frame();
void faults_counters(SimFaultCounters* out);
bool faults_take_note(SimFaultNote* out);
// The uses not yet told to the server: up to capacity (id, uses) pairs, marked told.
int faults_untold_uses(uint64_t* ids, uint32_t* uses, int capacity);

}  // namespace sim

#if !defined(_WIN32)
#pragma GCC visibility pop
#endif
