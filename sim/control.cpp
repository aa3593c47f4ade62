// The control API of the virtual adapter: what tests and tools use to feed it received traffic,
// script its answers, choose its shared bus and read back what the driver did. Every call takes
// the adapter's lock.
#include "sim/sim_state.h"

using sim::g_state;

extern "C" {

void sim_reset() {
    plat_lock(g_state.lock);
    // First off the shared bus, so that no receiving thread fills the FIFO after it is cleared.
    sim::wire_reset();
    plat_lock(g_state.rx_lock);
    sim::state_clear();
    sim::fifo_clear();
    plat_unlock(g_state.rx_lock);
    sim::script_clear();
    sim::write_log_clear();
    plat_unlock(g_state.lock);
}

// ---- Faults on the shared bus.

int32_t sim_inject(const AdapterMessage* message) {
    if (message == nullptr) return 1;
    plat_lock(g_state.lock);
    plat_lock(g_state.rx_lock);
    const bool stored = sim::fifo_push(*message);
    // Signalled while rx_lock is held, so adapter_set_receive_event cannot return between the
    // read of the registration and the signal: an unregistered event is never touched again.
    if (stored && g_state.registered != plat_no_event) plat_event_signal(g_state.registered);
    plat_unlock(g_state.rx_lock);
    plat_unlock(g_state.lock);
    return stored ? 0 : 1;
}

void sim_script(int32_t op, AdapterStatus status, int32_t times) {
    plat_lock(g_state.lock);
    sim::script_add(static_cast<SimOp>(op), status, times);
    plat_unlock(g_state.lock);
}

void sim_delay(int32_t op, uint32_t ms, int32_t times) {
    plat_lock(g_state.lock);
    sim::delay_set(static_cast<SimOp>(op), ms, times);
    plat_unlock(g_state.lock);
}

void sim_clear_scripts() {
    plat_lock(g_state.lock);
    sim::script_clear();
    plat_unlock(g_state.lock);
}

void sim_get_counters(SimCounters* out) {
    if (out == nullptr) return;
    SimCounters counters = {};
    plat_lock(g_state.lock);
    counters.close_calls = g_state.close_calls;
    counters.init_calls = g_state.init_calls;
    counters.read_calls = g_state.read_calls;
    counters.write_calls = g_state.write_calls;
    counters.set_event_calls = g_state.set_event_calls;
    counters.written = sim::write_log_written();
    counters.initialised = g_state.initialised;
    counters.last_init_code = g_state.last_init_code;
    counters.registered = g_state.registered;
    for (int i = 0; i < g_state.init_codes_kept; ++i) counters.init_codes[i] = g_state.init_codes[i];
    plat_lock(g_state.rx_lock);
    counters.rx_pending = sim::fifo_depth();
    plat_unlock(g_state.rx_lock);
    sim::wire_counters(&counters);
    plat_unlock(g_state.lock);
    *out = counters;
}

int32_t sim_get_written(int64_t index, AdapterMessage* out) {
    if (out == nullptr) return 1;
    plat_lock(g_state.lock);
    const bool found = sim::write_log_get(index, out);
    plat_unlock(g_state.lock);
    return found ? 0 : 1;
}

int32_t sim_bus_select(const char* name) {
    plat_lock(g_state.lock);
    const int32_t result = sim::wire_select(name);
    // An adapter in service is on the bus: it moves to the new one at once.
    if (result == 0 && g_state.initialised) sim::wire_attach_if_selected();
    plat_unlock(g_state.lock);
    return result;
}

int32_t sim_bus_name(char* out, int32_t size) {
    if (out == nullptr) return 1;
    plat_lock(g_state.lock);
    const bool copied = sim::wire_selected_name(out, size);
    plat_unlock(g_state.lock);
    return copied ? 0 : 1;
}

void sim_set_paced(int32_t on) {
    plat_lock(g_state.lock);
    sim::wire_set_paced(on != 0);
    plat_unlock(g_state.lock);
}

int32_t sim_bus_send(const AdapterMessage* message) {
    if (message == nullptr) return 1;
    plat_lock(g_state.lock);
    const bool sent = sim::wire_send_foreign(*message);
    plat_unlock(g_state.lock);
    return sent ? 0 : 2;
}

int32_t sim_fault_post(const char* bus, const SimFault* fault) {
    if (fault == nullptr || !sim::fault_postable(*fault)) return 1;
    plat_lock(g_state.lock);
    const int32_t result = sim::wire_fault_post(bus, *fault);
    plat_unlock(g_state.lock);
    return result;
}

int32_t sim_fault_clear(const char* bus) {
    plat_lock(g_state.lock);
    const int32_t result = sim::wire_fault_clear(bus);
    plat_unlock(g_state.lock);
    return result;
}

int32_t sim_fault_list(const char* bus, SimFaultInForce* out, int32_t capacity) {
    if (out == nullptr || capacity < 0) return -1;
    plat_lock(g_state.lock);
    const int32_t result = sim::wire_fault_list(bus, out, capacity);
    plat_unlock(g_state.lock);
    return result;
}

void sim_fault_counters(SimFaultCounters* out) {
    if (out == nullptr) return;
    SimFaultCounters counters{};
    sim::faults_counters(&counters);
    *out = counters;
}

int32_t sim_fault_note(SimFaultNote* out) {
    if (out == nullptr) return 0;
    SimFaultNote note{};
    if (!sim::faults_take_note(&note)) return 0;
    *out = note;
    return 1;
}

}  // extern "C"
