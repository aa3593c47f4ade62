// The loss the virtual adapter counts on its shared bus (a reader that fell too far behind
// loses the oldest frames), read through its control API. The tool does not link the virtual
// adapter: it looks the control API up by name in the adapter library the driver has loaded,
// and finds none in the vendor's, where this reports nothing.
#pragma once

#include <cstdint>

#include "sim/sim_control.h"

struct AdapterLoss {
    void* library;                         // nullptr: no control API, nothing to report
    void (*get_counters)(SimCounters* out);
    int64_t base;                          // bus_lost when watching began
};

// Call after the driver has loaded (and so has its adapter library). False when the loaded
// adapter library has no control API.
bool adapter_loss_open(AdapterLoss& loss);
// Frames lost on the bus since adapter_loss_open; 0 without a control API.
int64_t adapter_loss_since_open(const AdapterLoss& loss);
void adapter_loss_close(AdapterLoss& loss);
