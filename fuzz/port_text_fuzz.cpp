// Fuzz target: any port text. port_index must read it exactly as strtol in base 0 saturated to
// 32 bits (checked against a digit-by-digit reading of our own and against strtoll), must leave
// errno alone, and canOpen_driver must open exactly the texts that name ports 0..15.
#include <cerrno>
#include <climits>

#include "fuzz_support.h"

namespace {

int digit_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

int32_t saturate(int64_t value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// The reading of strtol in base 0 in the C locale, written out without the C library: white
// space, a sign, then "0x"+hex digit for hexadecimal, a leading 0 for octal, else decimal. The
// magnitude stops growing well past 32 bits, which is all the saturation needs.
int32_t reference_index(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    constexpr uint64_t magnitude_cap = uint64_t{1} << 40;
    uint64_t magnitude = 0;
    for (; digit_value(*p) < base; ++p) {
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit_value(*p));
        if (magnitude > magnitude_cap) magnitude = magnitude_cap;
    }
    const int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return saturate(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzText input = fuzz_text(data, size);
    BoardDescriptor descriptor{input.text, "500K"};

    errno = 4321;
    const int32_t index = port_index(&descriptor);
    FUZZ_CHECK(errno == 4321);
    FUZZ_CHECK(index == reference_index(input.text));
    FUZZ_CHECK(index == saturate(std::strtoll(input.text, nullptr, 0)));

    sim_reset();
    BoardDescriptor* const handle = canOpen_driver(&descriptor);
    const bool in_range = index >= 0 && index < max_ports;
    const SimCounters opened = fuzz_counters();
    if (in_range) {
        FUZZ_CHECK(handle == &descriptor);
        FUZZ_CHECK(port_table[index].owner == &descriptor);
        FUZZ_CHECK(opened.init_calls == 1);
        FUZZ_CHECK(opened.initialised == 1);
        FUZZ_CHECK(opened.registered != plat_no_event);
    } else {
        // Refused before anything was touched: no slot, no event, no adapter call.
        FUZZ_CHECK(handle == nullptr);
        FUZZ_CHECK(slots_held_by(&descriptor) == 0);
        FUZZ_CHECK(plat_events_alive() == 0);
        FUZZ_CHECK(opened.init_calls == 0);
        FUZZ_CHECK(opened.set_event_calls == 0);
    }
    FUZZ_CHECK(canClose_driver(&descriptor) == 0);
    FUZZ_CHECK(slots_held_by(&descriptor) == 0);
    fuzz_check_all_closed();
    fuzz_reset_driver();
    return 0;
}
