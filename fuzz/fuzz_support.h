// Helpers shared by the fuzz targets: a check that stops the run with a message libFuzzer keeps
// beside the crashing input, the text an input becomes, and the reset that lets every input
// start from a freshly loaded driver and virtual adapter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus/port_table.h"
#include "driver/receive.h"
#include "include/canhub.h"
#include "sim/sim_control.h"

// Aborting makes libFuzzer report the input as a crash and save it; the message says which
// property broke.
#define FUZZ_CHECK(condition)                                                                   \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__,        \
                         #condition);                                                           \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

// Every target is one translation unit that includes this header, so libFuzzer's start-up hook
// lives here. The virtual adapter picks its bus from the environment when it is first used; a
// bus shared with other processes would deliver frames no target's checks expect, so each
// target keeps the adapter to itself whatever the caller's environment says.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("CANHUB_VIRTUAL_BUS", "private", 1);
    return 0;
}

inline constexpr size_t fuzz_text_capacity = 256;  // longer inputs are cut; nothing new beyond

// The input as a C string: cut at fuzz_text_capacity bytes, and at its first zero byte as any C
// reader would be.
struct FuzzText {
    char text[fuzz_text_capacity + 1];
};

inline FuzzText fuzz_text(const uint8_t* data, size_t size) {
    FuzzText t{};
    const size_t n = size < fuzz_text_capacity ? size : fuzz_text_capacity;
    if (n > 0) std::memcpy(t.text, data, n);
    t.text[n] = '\0';
    return t;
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
    plat_lock(table_lock);
    for (PortSlot& slot : port_table) slot.tail = slot.head;
    plat_unlock(table_lock);
    bus_heavy_count = 0;
    sim_reset();
}
