// Opening and closing ports: a handle gets a slot of the port table and gives it back, and the
// first open and the last close bracket the adapter's time in service.
#pragma once

#include <cstdint>

#include "bus/records.h"

// Claims the slot named by the port text (taking it over from any earlier descriptor) and, if
// the adapter is not in service yet, initialises it at the descriptor's bit rate.
//   the descriptor  the port is open.
//   nullptr         the port text is outside 0..15, or the adapter could not be initialised;
//                   in that case the claimed slot is free again and the next open retries.
const BoardDescriptor* open_port(const BoardDescriptor* descriptor);

// Frees every slot the handle holds, waking and retiring their wake events, and shuts the
// adapter down when no port remains open. Always 0. A receive call blocked on the handle
// returns 1 shortly afterwards (16 from the wait after a bus-off).
int32_t close_port(const BoardDescriptor* handle);
