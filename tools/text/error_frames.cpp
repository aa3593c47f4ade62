// The mapping between the driver's receive results and candump's error frames; see
// tools/text/error_frames.h and the table in README.md.
#include "tools/text/error_frames.h"

#include "adapter/pcan_usb.h"

namespace {

constexpr uint8_t warning_bits = can_controller_rx_warning | can_controller_tx_warning;
constexpr uint8_t passive_bits = can_controller_rx_passive | can_controller_tx_passive;

}  // namespace

ErrorFrame error_frame_of_result(uint8_t result) {
    ErrorFrame error{};
    error.id = can_error_flag | can_error_bus_error;
    error.length = max_data_bytes;
    error.data[error_detail_result] = result;
    if (result == status_byte_bus_off) {
        // The driver re-initialises the adapter after every bus-off it reports.
        error.id |= can_error_bus_off | can_error_restarted;
        return error;
    }
    if ((result & status_bus_off) != 0) error.id |= can_error_bus_off;
    const uint8_t other = static_cast<uint8_t>(result & ~status_bus_off);
    if (other != 0) {
        // Heavy and light errors are the controller's passive and warning states; any other bit
        // is a controller problem without a detail bit of its own, said by data[5] alone.
        error.id |= can_error_controller;
        if ((result & status_light_errors) != 0) error.data[1] |= warning_bits;
        if ((result & status_heavy_errors) != 0) error.data[1] |= passive_bits;
    }
    return error;
}

uint8_t status_of_error_frame(const ErrorFrame& error) {
    uint8_t status = 0;
    if ((error.id & can_error_bus_off) != 0) status |= static_cast<uint8_t>(status_bus_off);
    const bool controller = (error.id & can_error_controller) != 0;
    if (controller && (error.data[1] & passive_bits) != 0) status |= static_cast<uint8_t>(status_heavy_errors);
    if (controller && (error.data[1] & warning_bits) != 0) status |= static_cast<uint8_t>(status_light_errors);
    // data[5] is taken only when it reads as a status byte of this adapter that agrees with the
    // classes: in a log of another controller it is that controller's own detail.
    const uint8_t kept = error.data[error_detail_result];
    constexpr uint8_t known = status_light_errors | status_heavy_errors | status_bus_off | status_rx_empty;
    constexpr uint8_t classed = status_light_errors | status_heavy_errors | status_bus_off;
    if ((controller || status != 0) && kept != 0 && (kept & ~known) == 0 && (kept & classed) == status) return kept;
    return status;
}
