// Translation of a descriptor's bit-rate text into the adapter's bus-timing word.
#pragma once

#include <cstdint>

// 0 means the adapter is not to be initialised: "none", and every text not in the table.
uint16_t baud_code(const char* text);
