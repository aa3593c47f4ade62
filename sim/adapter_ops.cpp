// The five operations of the vendor library, as the virtual adapter answers them. Each one holds
// the adapter's lock for its whole run, so calls from any number of threads are serialised; only
// a pause asked for with sim_delay is taken without it.
#include "sim/sim_state.h"

#include <type_traits>

using sim::g_state;

// The virtual adapter's own statuses beside the ones the driver treats specially (light and
// heavy errors, bus off, receive queue empty, the fatal bits). They are checked here rather than
// in sim_control.h, which C hosts compile without the driver's declaration of the adapter.
static_assert((sim_status_tx_full & (status_light_errors | status_heavy_errors | status_bus_off |
                                     status_rx_empty | status_fatal_mask)) == 0);
static_assert((sim_status_bus_busy & (status_light_errors | status_heavy_errors | status_bus_off |
                                      status_rx_empty | status_fatal_mask | sim_status_tx_full)) == 0);
static_assert((sim_status_bus_refused & status_fatal_mask) != 0);
// The counters hand out the registered event as the platform's event type.
static_assert(std::is_same_v<decltype(SimCounters::registered), PlatEvent>);

namespace {

// A slow adapter (sim_delay): the call has been counted and has taken its scripted answer; it
// pauses without the lock, so that the driver's other calls and the tests' controls go on.
void pause_unlocked(uint32_t ms) {
    if (ms == 0) return;
    plat_unlock(g_state.lock);
    plat_sleep_ms(ms);
    plat_lock(g_state.lock);
}

}  // namespace

extern "C" {

AdapterStatus adapter_close() {
    plat_lock(g_state.lock);
    ++g_state.close_calls;
    // The receive event stays registered: the driver unregisters it explicitly before it
    // destroys it, and a close must not hide a driver that forgets to.
    g_state.initialised = 0;
    // Leaving the shared bus stops and joins the receiving thread, so nothing of the adapter
    // runs after close. Frames it already delivered stay readable in the FIFO.
    sim::wire_close();
    plat_unlock(g_state.lock);
    return status_ok;
}

AdapterStatus adapter_init(uint16_t bus_timing, int32_t reserved) {
    (void)reserved;  // always 0 from the driver; the vendor library ignores it too
    plat_lock(g_state.lock);
    ++g_state.init_calls;
    g_state.last_init_code = bus_timing;
    if (g_state.init_codes_kept < sim_init_history) {
        g_state.init_codes[g_state.init_codes_kept++] = bus_timing;
    }
    AdapterStatus status = status_ok;
    const bool scripted = sim::script_take(sim_op_init, &status);
    // A slow adapter, scripted here or by a fault on the shared bus.
    pause_unlocked(sim::delay_take(sim_op_init) + sim::faults_slow_ms(sim_op_init));
    if (!scripted || status == status_ok) {
        // The FIFO is left as it is: frames received before a re-initialisation are still
        // readable, which is what the driver's bus-off recovery has to cope with. A
        // re-initialisation stays on the shared bus it is attached to.
        // A shared bus that cannot be used fails the init: the driver's open then fails rather
        // than put its ports on a bus that carries nothing.
        sim::wire_set_timing(bus_timing);
        status = sim::wire_attach_if_selected();
        g_state.initialised = status == status_ok ? 1 : 0;
    }
    plat_unlock(g_state.lock);
    return status;
}

AdapterStatus adapter_read(AdapterMessage* message) {
    plat_lock(g_state.lock);
    ++g_state.read_calls;
    AdapterStatus status = status_ok;
    const bool scripted = sim::script_take(sim_op_read, &status);
    // A slow adapter, scripted here or by a fault on the shared bus.
    pause_unlocked(sim::delay_take(sim_op_read) + sim::faults_slow_ms(sim_op_read));
    if (message == nullptr) {
        status = sim::status_bad_pointer;
    } else if (!scripted || status == status_ok) {
        // Bus errors of a fault on the shared bus: the read answers them and takes nothing, so
        // the frames waiting are read once the fault is over.
        status = sim::faults_on_read();
        if (status == status_ok) {
            plat_lock(g_state.rx_lock);
            const bool popped = sim::fifo_pop(message);
            if (popped) sim::wire_fifo_room();
            plat_unlock(g_state.rx_lock);
            // Frames already in the FIFO stay readable; only then does an unusable bus say so.
            // Not under rx_lock: leaving a failed segment joins the receiving thread, which
            // takes it.
            status = popped ? status_ok : sim::wire_read_status();
        }
    }
    plat_unlock(g_state.lock);
    return status;
}

AdapterStatus adapter_write(const AdapterMessage* message) {
    plat_lock(g_state.lock);
    ++g_state.write_calls;
    AdapterStatus status = status_ok;
    const bool scripted = sim::script_take(sim_op_write, &status);
    // A slow adapter, scripted here or by a fault on the shared bus.
    pause_unlocked(sim::delay_take(sim_op_write) + sim::faults_slow_ms(sim_op_write));
    if (message == nullptr) {
        status = sim::status_bad_pointer;
    } else if (!scripted || status == status_ok) {
        // The adapter does not echo its own frames: the driver loops them back to its other
        // ports in software, and the shared bus gives them to the other processes only.
        status = sim::wire_transmit(*message);
        if (status == status_ok) sim::write_log_append(*message);
    }
    plat_unlock(g_state.lock);
    return status;
}

AdapterStatus adapter_set_receive_event(PlatEvent event) {
    plat_lock(g_state.lock);
    ++g_state.set_event_calls;
    // Injects and the receiving thread signal under rx_lock, so once this returns the previous
    // event is never signalled again and the driver may destroy it at once.
    plat_lock(g_state.rx_lock);
    g_state.registered = event;
    plat_unlock(g_state.rx_lock);
    plat_unlock(g_state.lock);
    return status_ok;
}

}  // extern "C"
