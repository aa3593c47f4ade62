// Sending adapter statuses on the virtual adapter's shared bus by name; see tools/adapter_status.h.
#include "tools/adapter_status.h"

#include "host/dynlib.h"

bool adapter_status_open(AdapterStatusSender& sender) {
    sender = AdapterStatusSender{};
    // The driver has loaded its adapter library, so the name resolves to that very module.
    void* library = dynlib_open(dynlib_virtual_adapter_name);
    if (library == nullptr) return false;
    auto bus_send =
        reinterpret_cast<int32_t (*)(const AdapterMessage*)>(dynlib_symbol(library, "sim_bus_send"));
    if (bus_send == nullptr) {
        dynlib_close(library);
        return false;
    }
    sender.library = library;
    sender.bus_send = bus_send;
    return true;
}

StatusSendResult adapter_status_send(const AdapterStatusSender& sender, uint8_t status_byte) {
    if (sender.bus_send == nullptr) return status_no_control_api;
    AdapterMessage message{};
    message.type = msg_status;
    message.length = 4;
    message.data[3] = status_byte;  // where the adapter puts the status byte of a status message
    return sender.bus_send(&message) == 0 ? status_put_on_bus : status_no_shared_bus;
}

void adapter_status_close(AdapterStatusSender& sender) {
    if (sender.library != nullptr) dynlib_close(sender.library);
    sender = AdapterStatusSender{};
}
