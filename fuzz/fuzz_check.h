// What every fuzz target shares, the driver's and the host tool's alike: a check that stops the
// run with a message libFuzzer keeps beside the crashing input, and the text an input becomes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Aborting makes libFuzzer report the input as a crash and save it; the message says which
// property broke.
#define FUZZ_CHECK(condition)                                                                         \
    do {                                                                                              \
        if (!(condition)) {                                                                           \
            std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                             \
        }                                                                                             \
    } while (0)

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
