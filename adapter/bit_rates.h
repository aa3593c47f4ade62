// The bit rates the adapter runs at, written once for everything that needs them: the driver
// turns a descriptor's word into the adapter's bus-timing word, the virtual adapter paces its
// bus by the bits per second of that word, and the tools and the bench check, list and reason
// with the words. A rate added here reaches all of them. Header only, with no dependency, so
// the floors that may see the vendor contract may see this too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct BitRate {
    const char* word;    // the descriptor's text for it, compared exactly and case-sensitively
    uint16_t code;       // the bus-timing word: BTR0 in the high byte, BTR1 in the low byte
    int32_t bits_per_s;  // 0 for "none", which drives no bus
};

// The words are the two bus-timing registers of an SJA1000 CAN controller clocked at 16 MHz.
// "none" opens a port without initialising the adapter; so does every text not in the table.
// In this order wherever they are listed.
inline constexpr BitRate bit_rates[] = {
    {"1M", 0x0014, 1000000},  {"500K", 0x001C, 500000}, {"250K", 0x011C, 250000}, {"125K", 0x031C, 125000},
    {"100K", 0x432F, 100000}, {"50K", 0x472F, 50000},   {"20K", 0x532F, 20000},   {"10K", 0x672F, 10000},
    {"5K", 0x7F7F, 5000},     {"none", 0x0000, 0},
};

// Bits a classic frame occupies on the wire before bit stuffing: 47 for a standard data or
// remote frame (start, 11-bit id, RTR, IDE, r0, DLC, CRC with delimiter, ACK slot and delimiter,
// end of frame, intermission), 67 for an extended one (the 18 further id bits, SRR and r1), plus
// 8 per data byte. A remote frame carries no data, whatever its length field says.
inline constexpr int32_t frame_bits_standard = 47;
inline constexpr int32_t frame_bits_extended = 67;
inline constexpr int32_t frame_bits_per_byte = 8;

constexpr int32_t frame_bits(bool extended, int32_t data_bytes) {
    return (extended ? frame_bits_extended : frame_bits_standard) + frame_bits_per_byte * data_bytes;
}

// The entry of a word or of a bus-timing word; nullptr when the table has none. "none" and its
// code 0 have an entry.
constexpr const BitRate* bit_rate_of_word(const char* word) {
    if (word == nullptr) return nullptr;
    for (const BitRate& rate : bit_rates) {
        std::size_t i = 0;
        while (rate.word[i] != '\0' && rate.word[i] == word[i]) ++i;
        if (rate.word[i] == '\0' && word[i] == '\0') return &rate;
    }
    return nullptr;
}

constexpr const BitRate* bit_rate_of_code(uint16_t code) {
    for (const BitRate& rate : bit_rates) {
        if (rate.code == code) return &rate;
    }
    return nullptr;
}

// The rate a tool opens its ports at when none is given, and python-can's usual one.
inline constexpr const BitRate& default_bit_rate = *bit_rate_of_word("500K");

namespace bit_rates_detail {

// Each word and each bus-timing word names one rate: a lookup by either must find one entry.
constexpr bool entries_distinct() {
    for (const BitRate& rate : bit_rates) {
        if (bit_rate_of_word(rate.word) != &rate || bit_rate_of_code(rate.code) != &rate) return false;
    }
    return true;
}
static_assert(entries_distinct());

constexpr std::size_t words_text_size() {
    std::size_t size = 0;
    for (const BitRate& rate : bit_rates) {
        for (const char* p = rate.word; *p != '\0'; ++p) ++size;
        ++size;  // the space after it, or the final '\0'
    }
    return size;
}

constexpr std::array<char, words_text_size()> words_text() {
    std::array<char, words_text_size()> text{};
    std::size_t at = 0;
    for (const BitRate& rate : bit_rates) {
        if (at != 0) text[at++] = ' ';
        for (const char* p = rate.word; *p != '\0'; ++p) text[at++] = *p;
    }
    text[at] = '\0';
    return text;
}

inline constexpr std::array<char, words_text_size()> words_text_storage = words_text();

}  // namespace bit_rates_detail

// The words separated by single spaces, in table order: "1M 500K ... 5K none", for usage texts
// and the messages that refuse a word.
inline constexpr const char* bit_rate_words_text = bit_rates_detail::words_text_storage.data();
