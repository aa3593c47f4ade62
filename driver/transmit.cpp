// Frame transmission: loopback to the sibling ports, then the adapter write loop with its
// pauses and its recovery from a persistent bus-off.
#include "driver/transmit.h"

#include <cerrno>

#include "adapter/convert.h"
#include "adapter/init.h"
#include "adapter/pcan_usb.h"
#include "bus/port_table.h"

inline constexpr int write_retries = 100;     // so a frame is written at most 101 times
inline constexpr int recovery_interval = 20;  // re-initialise on every 20th failing attempt
inline constexpr uint32_t retry_pause_ms = 1;

uint8_t transmit_frame(const BoardDescriptor* handle, const CanFrame* frame) {
    // A frame longer than the record can carry is refused whole rather than cut short on the
    // bus while the sibling ports saw it in full.
    if (frame->length > max_data_bytes) return CANHUB_SEND_REFUSED;
    // A handle without a slot is not on this bus: sending on it would put frames on the wire
    // under no port's name. Otherwise the siblings get the frame first, whatever the adapter
    // does with it; the look at the hold and the copies are one turn at the producer lock.
    // The hold is also what a recovery checks before it reads the descriptor.
    const SlotHold hold = fan_out_from(handle, frame);
    if (hold.port < 0) return CANHUB_SEND_REFUSED;

    const AdapterMessage message = message_from_frame(*frame);
    int counter = write_retries;
    AdapterStatus status = status_ok;
    for (;;) {
        status = adapter_write(&message);
        // The caller can read the last status in errno even when the result says only 1.
        errno = static_cast<int>(status);
        if (status != status_ok) {
            // Only an exact bus-off leads to recovery; combined with other bits it is retried.
            if (status == status_bus_off && counter % recovery_interval == 1) {
                recover_adapter(handle, hold);
                plat_sleep_ms(retry_pause_ms);
            }
            plat_sleep_ms(retry_pause_ms);
        }
        const int attempt_counter = counter--;
        if (attempt_counter == 0 || status == status_ok) break;
    }
    // Reporting 0 for a frame the adapter never took would tell the host it is on the bus.
    return status == status_ok ? CANHUB_OK : CANHUB_SEND_REFUSED;
}
