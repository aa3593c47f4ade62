// The bits a frame takes on the wire and the bits per second of a bit-rate word: what `top` and
// `stats` turn into bus load. The nominal length is the one the virtual adapter paces its shared
// bus by and gen and the bench quote (47 + 8n standard, 67 + 8n extended, a remote request with
// no data bytes); the worst-case length adds the most stuff bits those frames can carry, the
// figure a real bus can reach with the same traffic. Header only: pure arithmetic on values.
#pragma once

#include <cstdint>
#include <cstring>

// Nominal bits: start of frame, identifier (11, or 29 with SRR and IDE), RTR, IDE/r1, r0, the
// 4-bit length, the data, the 15-bit CRC with its delimiter, the ACK slot and delimiter, the
// 7-bit end of frame and the 3-bit intermission.
inline int64_t frame_bits_nominal(bool extended, bool remote, int length) {
    const int64_t bytes = remote ? 0 : (length < 0 ? 0 : (length > 8 ? 8 : length));
    return (extended ? 67 : 47) + 8 * bytes;
}

// Stuffing applies from the start of frame to the end of the CRC (34 + 8n bits standard,
// 54 + 8n extended); at worst one stuff bit follows the first five and then every four more.
inline int64_t frame_bits_worst(bool extended, bool remote, int length) {
    const int64_t nominal = frame_bits_nominal(extended, remote, length);
    const int64_t stuffed_span = nominal - 13;  // less CRC delimiter, ACK, end of frame, intermission
    return nominal + (stuffed_span - 1) / 4;
}

// Bits per second of a word of the tool's bit-rate table; 0 for "none" and unknown words.
inline int64_t bitrate_bits_per_second(const char* word) {
    const struct {
        const char* word;
        int64_t rate;
    } table[] = {{"1M", 1000000}, {"500K", 500000}, {"250K", 250000}, {"125K", 125000}, {"100K", 100000},
                 {"50K", 50000},  {"20K", 20000},   {"10K", 10000},   {"5K", 5000}};
    for (const auto& entry : table) {
        if (std::strcmp(entry.word, word) == 0) return entry.rate;
    }
    return 0;
}
