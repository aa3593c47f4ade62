// Compiled by the public-header tests as C99, C11 and C++ (tests/public_header.cmake): the
// header alone must compile cleanly, and its records, constants and function types must be
// usable from each language.
#ifdef CANHUB_TEST_WIDE_BYTES
// Stands in for a host compiler whose bytes are wider than the driver's: the layout checks must
// then fail the compile, in every language mode, rather than let the host pass frames of
// another size.
#include <stdint.h>
#define uint8_t uint16_t
#endif

#include "canhub.h"

static uint8_t send_through(canSend_driver_fn send, BoardDescriptor* handle) {
    CanFrame frame = {0x123, 0, 2, {0x11, 0x22, 0, 0, 0, 0, 0, 0}};
    return send(handle, &frame);
}

int canhub_header_use(canOpen_driver_fn open, canSend_driver_fn send);

int canhub_header_use(canOpen_driver_fn open, canSend_driver_fn send) {
    BoardDescriptor descriptor = {"0", "500K"};
    BoardDescriptor* handle = open(&descriptor);
    canClose_driver_fn close_fn = canClose_driver;
    canReceive_driver_fn receive_fn = canReceive_driver;
    canChangeBaudRate_driver_fn change_fn = canChangeBaudRate_driver;
    (void)close_fn;
    (void)receive_fn;
    (void)change_fn;
    if (handle == NULL) return CANHUB_PORT_COUNT;
    switch (send_through(send, handle)) {
        case CANHUB_OK: return 0;
        case CANHUB_SEND_REFUSED: return CANHUB_MAX_DATA_BYTES;
        default: return CANHUB_RECEIVE_BUS_OFF + CANHUB_RECEIVE_FAILED + CANHUB_RECEIVE_UNKNOWN_TYPE;
    }
}

// The statuses a host sees: receive results that are status bytes, and errno after a refusal.
int canhub_header_status_use(uint8_t received, unsigned long status);

int canhub_header_status_use(uint8_t received, unsigned long status) {
    int seen = 0;
    if ((received & (CANHUB_RECEIVE_STATUS_LIGHT_ERRORS | CANHUB_RECEIVE_STATUS_HEAVY_ERRORS)) != 0) ++seen;
    if ((received & CANHUB_RECEIVE_STATUS_RX_EMPTY) != 0) ++seen;
    if ((status & (CANHUB_STATUS_TX_FULL | CANHUB_STATUS_BUS_BUSY)) != 0) ++seen;  // a later send may go
    if ((status & (CANHUB_STATUS_LIGHT_ERRORS | CANHUB_STATUS_HEAVY_ERRORS | CANHUB_STATUS_BUS_OFF)) != 0)
        ++seen;
    if ((status & CANHUB_STATUS_BUS_REFUSED) != 0) ++seen;
    return seen;
}
