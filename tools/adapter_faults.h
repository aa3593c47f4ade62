// The virtual adapter's faults (sim_fault_post and its neighbours in sim/sim_control.h), reached
// by name in the adapter library the driver has loaded, as tools/adapter_loss.h reaches its
// counters. The vendor's library has no such calls: then there is nothing to break on purpose.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/sim_control.h"

struct AdapterFaults {
    void* library;  // nullptr: no control API
    int32_t (*post)(const char* bus, const SimFault* fault);
    int32_t (*clear)(const char* bus);
    int32_t (*list)(const char* bus, SimFaultInForce* out, int32_t capacity);
    int32_t (*note)(SimFaultNote* out);
    int32_t (*bus_name)(char* out, int32_t size);
};

// Call after the driver has loaded. False when the loaded adapter library has no fault calls.
bool adapter_faults_open(AdapterFaults& faults);
void adapter_faults_close(AdapterFaults& faults);
// What a result of post, clear or list (negated) means, for a one-line message.
const char* adapter_fault_result_text(int32_t result);
// The next start or end of a fault in this process as one line ("fault #3 write-fail 0x0040
// --count 3: applied from now, for at most 60000 ms"); false when there is none.
bool adapter_fault_next_note(const AdapterFaults& faults, char* out, size_t size);
