// The loss the virtual adapter counts on its shared bus, read through its control API, told
// apart by cause: frames its reader fell too far behind for, frames a drop fault removed on
// purpose, and frames in flight in a bus server that ended under this process. The tool does not link the
// virtual adapter: it looks the control API up by name in the adapter library the driver has loaded, and
// finds none in the vendor's, where this reports nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/sim_control.h"

struct AdapterLoss {
    void* library;  // nullptr: no control API, nothing to report
    void (*get_counters)(SimCounters* out);
    int64_t base_lost;     // bus_lost when watching began
    int64_t base_dropped;  // bus_dropped_by_fault when watching began
    int64_t base_server;   // bus_lost_server when watching began
};

// Frames lost on the bus since watching began, by cause; all are frames the host never got.
struct BusLoss {
    int64_t behind;       // its reader fell behind (or was off the bus)
    int64_t by_fault;     // a drop fault removed them
    int64_t with_server;  // the bus's server ended with them in flight
};
inline int64_t bus_loss_total(const BusLoss& loss) {
    return loss.behind + loss.by_fault + loss.with_server;
}

// Call after the driver has loaded (and so has its adapter library). False when the loaded
// adapter library has no control API.
bool adapter_loss_open(AdapterLoss& loss);
// The bus's loss since adapter_loss_open, read at once; zeros without a control API.
BusLoss adapter_loss_read(const AdapterLoss& loss);
// All frames lost on the bus since adapter_loss_open; 0 without a control API.
int64_t adapter_loss_since_open(const AdapterLoss& loss);
void adapter_loss_close(AdapterLoss& loss);

// Why the bus's frames were lost, for the end of a report line: "its reader fell behind",
// "a drop fault removed them", "its server ended with them in flight", or the causes with their
// counts. Returns out.
const char* bus_loss_cause(const BusLoss& loss, char* out, size_t size);
