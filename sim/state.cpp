// The virtual adapter's lock, counters, init state and receive-event registration.
#include "sim/sim_state.h"

namespace sim {

constinit State g_state = {};

void state_clear() {
    // The locks are held by the caller, so only the fields after them are cleared.
    g_state.close_calls = 0;
    g_state.init_calls = 0;
    g_state.read_calls = 0;
    g_state.write_calls = 0;
    g_state.set_event_calls = 0;
    g_state.initialised = 0;
    g_state.last_init_code = 0;
    g_state.init_codes_kept = 0;
    for (uint16_t& code : g_state.init_codes) code = 0;
    g_state.registered = plat_no_event;
}

}  // namespace sim
