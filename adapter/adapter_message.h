/* The vendor library's message record and status word, in a form that C99 and C++ both
 * compile: the driver's declaration of the vendor library (adapter/pcan_usb.h) and the virtual
 * adapter's control header (sim/sim_control.h, which C hosts compile too) share it. It ships
 * beside sim_control.h, as adapter/adapter_message.h, and needs canhub.h on the include path. */
#ifndef CANHUB_ADAPTER_MESSAGE_H
#define CANHUB_ADAPTER_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

#include "canhub.h"

/* 0 is success; the other values are status bits (canhub.h names those a host can see). */
typedef uint32_t AdapterStatus;

typedef struct AdapterMessage {
    uint32_t id;
    uint8_t type;
    uint8_t length;
    uint8_t data[8];
    uint8_t reserved[2]; /* padding; never read or written */
} AdapterMessage;

CANHUB_LAYOUT_CHECK(adapter_message_size, sizeof(AdapterMessage) == 16, "an adapter message is 16 bytes");
CANHUB_LAYOUT_CHECK(adapter_message_id, offsetof(AdapterMessage, id) == 0, "the identifier is at offset 0");
CANHUB_LAYOUT_CHECK(adapter_message_type, offsetof(AdapterMessage, type) == 4, "the type is at offset 4");
CANHUB_LAYOUT_CHECK(adapter_message_length, offsetof(AdapterMessage, length) == 5,
                    "the length is at offset 5");
CANHUB_LAYOUT_CHECK(adapter_message_data, offsetof(AdapterMessage, data) == 6, "the data start at offset 6");

#endif /* CANHUB_ADAPTER_MESSAGE_H */
