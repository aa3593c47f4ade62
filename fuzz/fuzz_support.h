// Helpers shared by the fuzz targets of the driver: the checks and input text of fuzz_check.h,
// and the reset that lets every input start from a freshly loaded driver and virtual adapter.
#pragma once

#include <cstdlib>

#include "bus/port_table.h"
#include "driver/receive.h"
#include "fuzz_check.h"
#include "include/canhub.h"
#include "adapter/pcan_usb.h"
#include "sim/sim_control.h"

// Every target is one translation unit that includes this header, so libFuzzer's start-up hook
// lives here. The virtual adapter picks its bus from the environment when it is first used; a
// bus shared with other processes would deliver frames no target's checks expect, so each
// target keeps the adapter to itself whatever the caller's environment says.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("CANHUB_VIRTUAL_BUS", "private", 1);
    return 0;
}

inline SimCounters fuzz_counters() {
    SimCounters c{};
    sim_get_counters(&c);
    return c;
}

// What must hold once every port is closed: no event left alive, and the virtual adapter out of
// service with nothing registered.
inline void fuzz_check_all_closed() {
    FUZZ_CHECK(plat_events_alive() == 0);
    const SimCounters c = fuzz_counters();
    FUZZ_CHECK(c.initialised == 0);
    FUZZ_CHECK(c.registered == plat_no_event);
}

// Brings the process back to the state of a freshly loaded driver and adapter. Queues keep
// their frames across a close and the heavy-error count is process-wide, so both are cleared
// here; a close of a descriptor that holds nothing shuts the adapter down if it is still up.
inline void fuzz_reset_driver() {
    static const char zero[] = "0";
    static const char none[] = "none";
    BoardDescriptor nobody{zero, none};
    canClose_driver(&nobody);
    for (PortSlot& slot : port_table) {
        plat_lock(slot.lock);
        slot.tail = slot.head;
        plat_unlock(slot.lock);
    }
    bus_heavy_count = 0;
    sim_reset();
}
