// The bits a frame takes on the wire and the bits per second of a bit-rate word: what `top` and
// `stats` turn into bus load. The nominal length is the bit-rate table's (adapter/bit_rates.h),
// the one the virtual adapter paces its shared bus by and gen and the bench quote; the
// worst-case length adds the most stuff bits those frames can carry, the figure a real bus can
// reach with the same traffic. Header only: pure arithmetic on values.
#pragma once

#include <cstdint>

#include "adapter/bit_rates.h"

// A remote request carries no data bytes, whatever its length field says; a length is read as
// 0 to 8.
inline int64_t frame_bits_nominal(bool extended, bool remote, int length) {
    const int32_t bytes = remote ? 0 : (length < 0 ? 0 : (length > 8 ? 8 : length));
    return frame_bits(extended, bytes);
}

// Stuffing applies from the start of frame to the end of the CRC (34 + 8n bits standard,
// 54 + 8n extended); at worst one stuff bit follows the first five and then every four more.
inline int64_t frame_bits_worst(bool extended, bool remote, int length) {
    const int64_t nominal = frame_bits_nominal(extended, remote, length);
    const int64_t stuffed_span = nominal - 13;  // less CRC delimiter, ACK, end of frame, intermission
    return nominal + (stuffed_span - 1) / 4;
}

// Bits per second of a word of the bit-rate table; 0 for "none" and unknown words.
inline int64_t bitrate_bits_per_second(const char* word) {
    const BitRate* rate = bit_rate_of_word(word);
    return rate != nullptr ? rate->bits_per_s : 0;
}
