// The records that cross the host boundary, as the driver's C++ sources name them. They are
// declared once, in the public header that hosts compile, so the library and its hosts cannot
// disagree on a layout; this adds only the C++ names of its limits.
#pragma once

#include "include/canhub.h"

inline constexpr int max_data_bytes = CANHUB_MAX_DATA_BYTES;
