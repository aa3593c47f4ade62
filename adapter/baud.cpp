// The bit-rate table. The words are the two bus-timing registers of an SJA1000 CAN controller
// clocked at 16 MHz, BTR0 in the high byte and BTR1 in the low byte.
#include "adapter/baud.h"

#include <cstring>

namespace {

struct BaudEntry {
    const char* text;
    uint16_t code;
};

// Compared exactly and case-sensitively, in this order.
constexpr BaudEntry baud_table[] = {
    {"1M", 0x0014},   {"500K", 0x001C}, {"250K", 0x011C}, {"125K", 0x031C}, {"100K", 0x432F},
    {"50K", 0x472F},  {"20K", 0x532F},  {"10K", 0x672F},  {"5K", 0x7F7F},   {"none", 0x0000},
};

}  // namespace

uint16_t baud_code(const char* text) {
    for (const BaudEntry& entry : baud_table) {
        if (std::strcmp(text, entry.text) == 0) return entry.code;
    }
    return 0;
}
