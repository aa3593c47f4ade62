// Compiled by the public-header tests as C99, C11 and C++ (tests/public_header.cmake): the
// virtual adapter's control header as a host includes it, with canhub.h and the control
// header's folder on the include path, and its records, constants and function types usable
// from each language.
#include "sim_control.h"

int canhub_control_use(SimCounters* counters, SimFaultInForce* rows);

int canhub_control_use(SimCounters* counters, SimFaultInForce* rows) {
    SimFault fail = {sim_fault_write_fail, CANHUB_STATUS_BUS_BUSY, 0, 0, 500, 0};
    AdapterMessage message = {0x123, 0, 2, {0x11, 0x22, 0, 0, 0, 0, 0, 0}, {0, 0}};
    int32_t (*post)(const char*, const SimFault*) = sim_fault_post;
    int32_t (*inject)(const AdapterMessage*) = sim_inject;
    SimOp op = sim_op_write;
    (void)post;
    (void)inject;
    sim_get_counters(counters);
    return (int)fail.kind + (int)message.length + (int)op + sim_fault_capacity +
           (int)(counters->registered != NULL) + rows[0].users + (int)(sim_status_bus_refused != 0);
}
