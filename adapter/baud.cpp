// Translation of a descriptor's bit-rate text into the adapter's bus-timing word, by the table
// in adapter/bit_rates.h.
#include "adapter/baud.h"

#include "adapter/bit_rates.h"

uint16_t baud_code(const char* text) {
    const BitRate* rate = bit_rate_of_word(text);
    return rate != nullptr ? rate->code : 0;
}
