// The conditions the driver's receive call reports (bus off, light and heavy bus errors, the
// adapter's other status bytes) as candump's error frames, and back: dump writes them into its
// log, replay turns the error frames of a log into the adapter statuses they stand for. The one
// mapping: the python interface gives the same frames (python/can_canhub/frames.py, compared
// with the table of examples below by python/tests/test_protocol.py), and docs/tool.md shows the
// table once. The classes and detail bits are those of tools/text/can_error.h.
#pragma once

#include <cstdint>

#include "adapter/pcan_usb.h"
#include "tools/text/can_error.h"
#include "tools/text/frame_syntax.h"

// data[5..7] are the controller's own detail; data[5] holds the adapter's status byte (or the
// driver's receive result) as it was reported, so a replay can give back exactly that.
inline constexpr int error_detail_result = 5;
inline constexpr uint8_t error_warning_bits = CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING;
inline constexpr uint8_t error_passive_bits = CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE;

// The error frame for a receive result other than a frame (0) and a failed call (1). Every
// one carries the bus-error class: python-can's log reader takes a candump line for an error
// frame only when it has that class, and its log writer writes every error frame with it.
constexpr ErrorFrame error_frame_of_result(uint8_t result) {
    ErrorFrame error{};
    error.id = CAN_ERR_FLAG | CAN_ERR_BUSERROR;
    error.length = CAN_ERR_DLC;
    error.data[error_detail_result] = result;
    if (result == status_byte_bus_off) {
        // The driver re-initialises the adapter after every bus-off it reports.
        error.id |= CAN_ERR_BUSOFF | CAN_ERR_RESTARTED;
        return error;
    }
    if ((result & status_bus_off) != 0) error.id |= CAN_ERR_BUSOFF;
    if ((result & ~status_bus_off) != 0) {
        // Heavy and light errors are the controller's passive and warning states; any other bit
        // is a controller problem without a detail bit of its own, said by data[5] alone.
        error.id |= CAN_ERR_CRTL;
        if ((result & status_light_errors) != 0) error.data[1] |= error_warning_bits;
        if ((result & status_heavy_errors) != 0) error.data[1] |= error_passive_bits;
    }
    return error;
}

// The error frame for frames lost because a queue was full: a receive overflow of the
// controller, with the bus-error class for python-can's reader as above.
constexpr ErrorFrame error_frame_of_overflow() {
    ErrorFrame error{};
    error.id = CAN_ERR_FLAG | CAN_ERR_BUSERROR | CAN_ERR_CRTL;
    error.length = CAN_ERR_DLC;
    error.data[1] = CAN_ERR_CRTL_RX_OVERFLOW;
    return error;
}

// The mapping by example, one row per kind of result: the identifier and data[1] of its error
// frame (data[5] is the result, the other bytes 0). The python interface's copy is checked
// against these rows; the static_assert below checks them against the functions.
struct ErrorFrameExample {
    uint8_t result;
    uint32_t id;
    uint8_t controller;
};
inline constexpr ErrorFrameExample error_frame_examples[] = {
    {0x10, 0x200001C0, 0x00},  // bus off, the adapter re-initialised (16)
    {0x04, 0x20000084, 0x0C},  // light bus errors: warning
    {0x08, 0x20000084, 0x30},  // heavy bus errors: passive
    {0x0C, 0x20000084, 0x3C},  // both
    {0x14, 0x200000C4, 0x0C},  // the bus-off bit among others: bus off and controller
    {0x20, 0x20000084, 0x00},  // another status byte (receive queue empty): controller alone
    {0x41, 0x20000084, 0x00},  // bits the driver gives no meaning
    {0x02, 0x20000084, 0x00},  // a message of an unknown type
};
// Frames lost for want of room (no result: data[5] is 0).
inline constexpr ErrorFrameExample error_frame_overflow_example = {0x00, 0x20000084, 0x01};

constexpr bool error_frame_examples_hold() {
    for (const ErrorFrameExample& row : error_frame_examples) {
        const ErrorFrame frame = error_frame_of_result(row.result);
        if (frame.id != row.id || frame.length != CAN_ERR_DLC || frame.data[1] != row.controller)
            return false;
        for (int i = 0; i < CAN_ERR_DLC; ++i) {
            const uint8_t expected = i == 1 ? row.controller : i == error_detail_result ? row.result : 0;
            if (frame.data[i] != expected) return false;
        }
    }
    const ErrorFrame overflow = error_frame_of_overflow();
    return overflow.id == error_frame_overflow_example.id &&
           overflow.data[1] == error_frame_overflow_example.controller &&
           overflow.data[error_detail_result] == 0;
}
static_assert(error_frame_examples_hold(),
              "error_frame_examples no longer say what error_frame_of_result does");

// The adapter status byte an error frame stands for: bus off, heavy errors (error passive) and
// light errors (warning) from their classes, and the status byte kept in data[5] when it is one
// of this adapter's (bits 04 08 10 20 only) and agrees with them; 0 when it stands for no status
// of the adapter (a protocol violation, a lost arbitration, a controller back to error active,
// bits the driver gives no meaning, ...).
uint8_t status_of_error_frame(const ErrorFrame& error);
