// The driver as a host sees it: the five entry points resolved by name from canhub.dll.
#pragma once

#include "include/canhub.h"

struct HostApi {
    void* library;
    canOpen_driver_fn open;
    canClose_driver_fn close;
    canSend_driver_fn send;
    canReceive_driver_fn receive;
    canChangeBaudRate_driver_fn change_baud_rate;
};

// Loads the driver by name and resolves its five exports; false, with a line on stderr, when
// either step fails.
bool host_api_load(HostApi& api);
void host_api_unload(HostApi& api);
