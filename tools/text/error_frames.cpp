// Reading candump's error frames back as the adapter statuses they stand for; the other way is
// in tools/text/error_frames.h, with the table of examples that docs/tool.md shows.
#include "tools/text/error_frames.h"

uint8_t status_of_error_frame(const ErrorFrame& error) {
    uint8_t status = 0;
    if ((error.id & CAN_ERR_BUSOFF) != 0) status |= static_cast<uint8_t>(status_bus_off);
    const bool controller = (error.id & CAN_ERR_CRTL) != 0;
    if (controller && (error.data[1] & error_passive_bits) != 0)
        status |= static_cast<uint8_t>(status_heavy_errors);
    if (controller && (error.data[1] & error_warning_bits) != 0)
        status |= static_cast<uint8_t>(status_light_errors);
    // data[5] is taken only when it reads as a status byte of this adapter that agrees with the
    // classes: in a log of another controller it is that controller's own detail.
    const uint8_t kept = error.data[error_detail_result];
    constexpr uint8_t known = status_light_errors | status_heavy_errors | status_bus_off | status_rx_empty;
    constexpr uint8_t classed = status_light_errors | status_heavy_errors | status_bus_off;
    if ((controller || status != 0) && kept != 0 && (kept & ~known) == 0 && (kept & classed) == status)
        return kept;
    return status;
}
