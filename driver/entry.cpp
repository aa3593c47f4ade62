// The five exported entry points. Each hands straight on to the routine that does its work.
#include <cstdio>
#include <type_traits>

#include "driver/open_close.h"
#include "driver/receive.h"
#include "driver/transmit.h"
#include "include/canhub.h"

extern "C" {

BoardDescriptor* canOpen_driver(BoardDescriptor* descriptor) {
    return open_port(descriptor) != nullptr ? descriptor : nullptr;
}

int32_t canClose_driver(BoardDescriptor* handle) {
    return close_port(handle);
}

uint8_t canSend_driver(BoardDescriptor* handle, const CanFrame* frame) {
    return transmit_frame(handle, frame);
}

uint8_t canReceive_driver(BoardDescriptor* handle, CanFrame* frame) {
    return receive_frame(handle, frame);
}

uint8_t canChangeBaudRate_driver(BoardDescriptor*, void*) {
    std::printf("canChangeBaudRate not yet supported by this driver\n");
    return CANHUB_OK;
}

}  // extern "C"

// Hosts call these through the function types of the public header: a definition that drifts
// from its type fails here rather than in a host.
static_assert(std::is_same_v<decltype(&canOpen_driver), canOpen_driver_fn>);
static_assert(std::is_same_v<decltype(&canClose_driver), canClose_driver_fn>);
static_assert(std::is_same_v<decltype(&canSend_driver), canSend_driver_fn>);
static_assert(std::is_same_v<decltype(&canReceive_driver), canReceive_driver_fn>);
static_assert(std::is_same_v<decltype(&canChangeBaudRate_driver), canChangeBaudRate_driver_fn>);
