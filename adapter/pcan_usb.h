// Our own declarations of the five operations of the vendor library PCAN_USB.dll that the
// driver uses, and of the message record they exchange. On Windows they are bound by ordinal
// through the import library built from pcan_usb.def; natively the virtual adapter defines them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "adapter/adapter_message.h"
#include "include/canhub.h"
#include "platform/platform.h"

inline constexpr AdapterStatus status_ok = 0;
// The statuses a host can see in errno are named in the public header, written there once.
inline constexpr AdapterStatus status_light_errors = CANHUB_STATUS_LIGHT_ERRORS;  // waited out
inline constexpr AdapterStatus status_heavy_errors = CANHUB_STATUS_HEAVY_ERRORS;  // counted, waited out
inline constexpr AdapterStatus status_bus_off = CANHUB_STATUS_BUS_OFF;  // the adapter is re-initialised
inline constexpr AdapterStatus status_rx_empty = 0x0020;    // nothing to read: the receive path waits
inline constexpr AdapterStatus status_fatal_mask = 0x1C00;  // any of these bits ends a receive call

inline constexpr uint8_t msg_standard = 0x00;  // standard (11-bit) data frame
inline constexpr uint8_t msg_remote = 0x01;    // remote request
inline constexpr uint8_t msg_extended = 0x02;  // extended (29-bit) data frame
inline constexpr uint8_t msg_status = 0x80;    // status message; data[3] is the status byte

inline constexpr uint8_t status_byte_bus_off = 0x10;  // data[3] of a status message for bus off

// A status message's byte holds the low bits of the same statuses, which a receive call returns
// as its result; the public header names them as such.
static_assert(CANHUB_RECEIVE_STATUS_LIGHT_ERRORS == status_light_errors);
static_assert(CANHUB_RECEIVE_STATUS_HEAVY_ERRORS == status_heavy_errors);
static_assert(CANHUB_RECEIVE_BUS_OFF == status_byte_bus_off && status_byte_bus_off == status_bus_off);
static_assert(CANHUB_RECEIVE_STATUS_RX_EMPTY == status_rx_empty);

// AdapterMessage and AdapterStatus: adapter/adapter_message.h, which C hosts of the virtual
// adapter compile too.

extern "C" {
// Ordinal 1. Takes the adapter out of service. Its result is not read.
AdapterStatus adapter_close();
// Ordinal 2. Initialises the adapter with a bus-timing word (BTR0 high byte, BTR1 low byte);
// the second argument is always 0.
AdapterStatus adapter_init(uint16_t bus_timing, int32_t reserved);
// Ordinal 3. Stores one received message: 0, or status_rx_empty when none is waiting.
AdapterStatus adapter_read(AdapterMessage* message);
// Ordinal 7. Queues one message for the bus: 0 when it was accepted.
AdapterStatus adapter_write(const AdapterMessage* message);
// Ordinal 15. The event to signal whenever a message becomes readable, or plat_no_event for
// none. Its result is not read.
AdapterStatus adapter_set_receive_event(PlatEvent event);
}
