// Putting an adapter status on the virtual adapter's shared bus, as if the bus itself had
// brought it: every process attached to the bus, this one included, reads it as the status
// message the adapter would deliver. replay gives back the error frames of a log so. Like
// tools/adapter_loss.h it looks the control API up by name in the adapter library the driver has
// loaded; the vendor's library has none, and then nothing can be sent.
#pragma once

#include <cstdint>

#include "adapter/pcan_usb.h"
#include "sim/sim_control.h"

struct AdapterStatusSender {
    void* library;  // nullptr: no control API
    int32_t (*bus_send)(const AdapterMessage* message);
};

// Call after the driver has loaded. False when the loaded adapter library has no control API.
bool adapter_status_open(AdapterStatusSender& sender);

enum StatusSendResult {
    status_put_on_bus,      // every process on the bus receives it
    status_no_control_api,  // a real adapter: its bus cannot be made to report a status
    status_no_shared_bus,   // the virtual adapter is on a private bus, or not attached to one
};
// Sends the status message with this status byte. A port must be open, so the adapter has
// attached to its bus.
StatusSendResult adapter_status_send(const AdapterStatusSender& sender, uint8_t status_byte);
void adapter_status_close(AdapterStatusSender& sender);
