// The five exported entry points. Each hands straight on to the routine that does its work.
#include <cstdio>

#include "driver/canhub.h"
#include "driver/open_close.h"
#include "driver/receive.h"
#include "driver/transmit.h"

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
    return 0;
}

}  // extern "C"
