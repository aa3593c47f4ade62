// The conditions the driver's receive call reports (bus off, light and heavy bus errors, the
// adapter's other status bytes) as candump's error frames, and back: dump writes them into its
// log, replay turns the error frames of a log into the adapter statuses they stand for. The
// classes and detail bits are those of the Linux CAN error header, which candump, can-utils'
// log converters and python-can read.
#pragma once

#include <cstdint>

#include "tools/text/frame_syntax.h"

// Error classes: bits of an error frame's identifier below the error flag.
inline constexpr uint32_t can_error_controller = 0x004;  // controller problem, detail in data[1]
inline constexpr uint32_t can_error_bus_off = 0x040;
inline constexpr uint32_t can_error_bus_error = 0x080;
inline constexpr uint32_t can_error_restarted = 0x100;   // the controller was restarted
inline constexpr uint32_t can_error_class_mask = 0x1FFFFFFF;
// data[1] of a controller problem.
inline constexpr uint8_t can_controller_rx_warning = 0x04;
inline constexpr uint8_t can_controller_tx_warning = 0x08;
inline constexpr uint8_t can_controller_rx_passive = 0x10;
inline constexpr uint8_t can_controller_tx_passive = 0x20;
// data[5..7] are the controller's own detail; data[5] holds the adapter's status byte (or the
// driver's receive result) as it was reported, so a replay can give back exactly that.
inline constexpr int error_detail_result = 5;

// The error frame for a receive result other than a frame (0) and a failed call (1). Every
// one carries the bus-error class, by which python-can tells an error frame from a data frame.
ErrorFrame error_frame_of_result(uint8_t result);

// The adapter status byte an error frame stands for: bus off, heavy errors (error passive) and
// light errors (warning) from their classes, and the status byte kept in data[5] when it is one
// of this adapter's (bits 04 08 10 20 only) and agrees with them; 0 when it stands for no status
// of the adapter (a protocol violation, a lost arbitration, a controller back to error active,
// bits the driver gives no meaning, ...).
uint8_t status_of_error_frame(const ErrorFrame& error);
