// Fuzz target: any bit-rate text. baud_code must give a bus-timing word for exactly the nine
// words of the table and 0 for everything else ("none" included), and the first open must
// initialise the virtual adapter once with that word, or not at all, whatever the text; an
// initialisation the adapter refuses must fail the open and leave nothing behind.
#include "adapter/baud.h"
#include "fuzz_support.h"

namespace {

struct ExpectedBaud {
    const char* text;
    uint16_t code;
};

// SJA1000 bus-timing registers at 16 MHz (BTR0 high, BTR1 low), as the adapter expects them.
constexpr ExpectedBaud expected_table[] = {
    {"1M", 0x0014},  {"500K", 0x001C}, {"250K", 0x011C}, {"125K", 0x031C}, {"100K", 0x432F},
    {"50K", 0x472F}, {"20K", 0x532F},  {"10K", 0x672F},  {"5K", 0x7F7F},
};

uint16_t expected_code(const char* text) {
    for (const ExpectedBaud& entry : expected_table) {
        if (std::strcmp(entry.text, text) == 0) return entry.code;
    }
    return 0;
}

inline constexpr AdapterStatus refused_init = 0x0001;  // any non-zero status refuses

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzText input = fuzz_text(data, size);
    const uint16_t expected = expected_code(input.text);
    FUZZ_CHECK(baud_code(input.text) == expected);

    BoardDescriptor descriptor{"3", input.text};

    // An adapter that accepts: the open succeeds whatever the text is.
    sim_reset();
    FUZZ_CHECK(canOpen_driver(&descriptor) == &descriptor);
    SimCounters c = fuzz_counters();
    if (expected != 0) {
        FUZZ_CHECK(c.init_calls == 1);
        FUZZ_CHECK(c.last_init_code == expected);
        FUZZ_CHECK(c.init_codes[0] == expected);
        FUZZ_CHECK(c.initialised == 1);
    } else {
        FUZZ_CHECK(c.init_calls == 0);
        FUZZ_CHECK(c.initialised == 0);
    }
    FUZZ_CHECK(c.registered != plat_no_event);
    FUZZ_CHECK(canClose_driver(&descriptor) == 0);
    fuzz_check_all_closed();

    // An adapter that refuses its next initialisation: only a text that asks for one fails.
    sim_reset();
    sim_script(sim_op_init, refused_init, 1);
    BoardDescriptor* const handle = canOpen_driver(&descriptor);
    c = fuzz_counters();
    if (expected != 0) {
        FUZZ_CHECK(handle == nullptr);
        FUZZ_CHECK(c.init_calls == 1);
        FUZZ_CHECK(c.last_init_code == expected);
        FUZZ_CHECK(slots_held_by(&descriptor) == 0);
        FUZZ_CHECK(c.set_event_calls == 0);
        fuzz_check_all_closed();
    } else {
        FUZZ_CHECK(handle == &descriptor);
        FUZZ_CHECK(c.init_calls == 0);
    }
    FUZZ_CHECK(canClose_driver(&descriptor) == 0);
    fuzz_check_all_closed();
    fuzz_reset_driver();
    return 0;
}
