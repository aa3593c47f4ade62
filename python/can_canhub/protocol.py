"""The driver's numbers as this package uses them, each written once: the results of its entry
points, the adapter statuses that come back from receiving and from sending, and the bit-rate
table. Receive statuses and send statuses share values but not meaning, so they have names of
their own: a receive call returns an adapter's status *byte* as its result, a send leaves the
adapter's status *bits* in errno.

Where they come from: the results, limits and status bits from include/canhub.h (which the
driver's declaration of the adapter, adapter/pcan_usb.h, uses), the bit rates from
adapter/bit_rates.h.
tests/test_protocol.py compares this module with those headers."""

# Limits of the host interface (CANHUB_PORT_COUNT, CANHUB_MAX_DATA_BYTES).
PORT_COUNT = 16
MAX_DATA_BYTES = 8

# Results of canSend_driver.
SEND_OK = 0  # the adapter accepted the frame
SEND_REFUSED = 1  # the adapter refused every attempt, or the driver refused the frame first

# Results of canReceive_driver. Any other value is a receive status below.
RECEIVE_FRAME = 0  # a frame was stored
RECEIVE_FAILED = 1  # no frame and no status: the port closed, changed hands, or the adapter failed
RECEIVE_UNKNOWN_TYPE = 2  # the adapter delivered a message of a type the driver does not know
RECEIVE_BUS_OFF = 16  # the adapter was bus off; the driver has re-initialised it

# Receive statuses: the status byte of an adapter's status message, returned as the receive
# result as it is.
RECEIVE_STATUS_LIGHT_ERRORS = 0x04  # error warning
RECEIVE_STATUS_HEAVY_ERRORS = 0x08  # error passive
RECEIVE_STATUS_RX_EMPTY = 0x20  # the adapter's "receive queue empty" bit

# Send statuses: the adapter's status bits of its last refusal, which canSend_driver leaves in
# errno when it returns SEND_REFUSED.
SEND_STATUS_TX_FULL = 0x0001
SEND_STATUS_LIGHT_ERRORS = 0x0004
SEND_STATUS_HEAVY_ERRORS = 0x0008
SEND_STATUS_BUS_OFF = 0x0010
SEND_STATUS_BUS_BUSY = 0x0040  # the virtual adapter's shared bus stayed locked
SEND_STATUS_BUS_REFUSED = 0x0800  # the virtual adapter's shared bus cannot be used
SEND_STATUS_NAMES = (
    (SEND_STATUS_TX_FULL, "transmit queue full"),
    (SEND_STATUS_LIGHT_ERRORS, "light bus errors"),
    (SEND_STATUS_HEAVY_ERRORS, "heavy bus errors"),
    (SEND_STATUS_BUS_OFF, "bus off"),
    (SEND_STATUS_BUS_BUSY, "virtual bus busy"),
    (SEND_STATUS_BUS_REFUSED, "virtual bus refused"),
)

#: The driver's bit-rate words and the bits per second they stand for, in the driver's order.
#: "none" leaves the adapter uninitialised: the port joins only the process's local bus.
RATE_WORDS = {
    "1M": 1_000_000,
    "500K": 500_000,
    "250K": 250_000,
    "125K": 125_000,
    "100K": 100_000,
    "50K": 50_000,
    "20K": 20_000,
    "10K": 10_000,
    "5K": 5_000,
    "none": None,
}

#: The rate when none is given: python-can's usual one, and the canhub tool's default.
DEFAULT_BITRATE = 500_000
