"""Frames between python-can and the driver: a can.Message checked and turned into the 12-byte
record, a received record turned into a can.Message, and the driver's status results turned
into error frames.

The record carries a 16-bit identifier and no frame type: the driver sends identifiers above
7FF as extended frames and everything else as standard frames, so only messages that keep that
meaning are sent."""

from can import CanError, Message

from .driver import CanFrame
from .protocol import (
    MAX_DATA_BYTES,
    RECEIVE_BUS_OFF,
    RECEIVE_STATUS_HEAVY_ERRORS,
    RECEIVE_STATUS_LIGHT_ERRORS,
)

MAX_STANDARD_ID = 0x7FF
MAX_ID = 0xFFFF  # the record holds 16 bits of identifier

# Error frames are the canhub tool's (tools/text/error_frames.h; tests/test_protocol.py compares
# them): SocketCAN's layout, which python-can's log writers know, with the error classes of
# tools/text/can_error.h in the identifier (without the error flag, which is is_error_frame) and the
# controller's state in data[1]. Every one carries the bus-error class, as in a `canhub dump -L`
# log, where python-can's log reader needs it to take a line for an error frame. data[5]
# (controller specific in that layout) holds the driver's result unchanged, so no report loses
# information.
CAN_ERR_CRTL = 0x00000004
CAN_ERR_BUSOFF = 0x00000040
CAN_ERR_BUSERROR = 0x00000080
CAN_ERR_RESTARTED = 0x00000100
CAN_ERR_CRTL_RX_OVERFLOW = 0x01
CAN_ERR_CRTL_RX_WARNING = 0x04
CAN_ERR_CRTL_TX_WARNING = 0x08
CAN_ERR_CRTL_RX_PASSIVE = 0x10
CAN_ERR_CRTL_TX_PASSIVE = 0x20
CAN_ERR_DLC = 8
RESULT_BYTE = 5


class FrameRefused(CanError, ValueError):
    """A message that canhub cannot put on the bus as it is written. Nothing was sent."""


def frame_from_message(msg):
    """The record for msg, or FrameRefused saying why it cannot be sent."""
    ident = msg.arbitration_id
    if msg.is_fd:
        raise FrameRefused("canhub: CAN FD frames cannot be sent; the adapter runs classic CAN")
    if msg.is_error_frame:
        raise FrameRefused("canhub: error frames cannot be sent")
    if not isinstance(ident, int) or not 0 <= ident <= MAX_ID:
        raise FrameRefused(f"canhub: identifier {ident!r} is not one of 0 to 0x{MAX_ID:X} (the frame holds 16 bits)")
    if msg.is_extended_id and ident <= MAX_STANDARD_ID:
        raise FrameRefused(
            f"canhub: identifier 0x{ident:X} with is_extended_id=True: canhub sends identifiers up to "
            f"0x{MAX_STANDARD_ID:X} as standard frames; give is_extended_id=False"
        )
    if not msg.is_extended_id and ident > MAX_STANDARD_ID:
        raise FrameRefused(
            f"canhub: identifier 0x{ident:X} does not fit a standard frame (11 bits); give is_extended_id=True"
        )
    if msg.is_remote_frame and ident > MAX_STANDARD_ID:
        raise FrameRefused(
            f"canhub: remote request 0x{ident:X}: canhub sends remote requests as standard frames only, "
            f"identifiers up to 0x{MAX_STANDARD_ID:X}"
        )
    length = msg.dlc
    if not 0 <= length <= MAX_DATA_BYTES or len(msg.data) > MAX_DATA_BYTES:
        raise FrameRefused(
            f"canhub: {max(length, len(msg.data))} data bytes; a classic CAN frame holds at most {MAX_DATA_BYTES}"
        )
    frame = CanFrame()
    frame.identifier = ident
    frame.remote = 1 if msg.is_remote_frame else 0
    frame.length = length
    if not msg.is_remote_frame:
        for index, byte in enumerate(msg.data[:length]):
            frame.data[index] = byte
    return frame


def message_from_frame(frame, timestamp, channel, is_rx=True):
    length = min(frame.length, MAX_DATA_BYTES)
    remote = frame.remote != 0
    return Message(
        timestamp=timestamp,
        arbitration_id=frame.identifier,
        is_extended_id=frame.identifier > MAX_STANDARD_ID,
        is_remote_frame=remote,
        dlc=length,
        data=None if remote else bytes(frame.data[:length]),
        channel=channel,
        is_rx=is_rx,
    )


def error_frame(error_class, controller, result, timestamp, channel):
    data = bytearray(CAN_ERR_DLC)
    data[1] = controller
    data[RESULT_BYTE] = result
    return Message(
        timestamp=timestamp,
        arbitration_id=error_class,
        is_extended_id=True,
        is_error_frame=True,
        dlc=CAN_ERR_DLC,
        data=data,
        channel=channel,
    )


def error_frame_for_result(result, timestamp, channel):
    """The error frame reporting a receive result other than 0 and 1, as the tool writes it."""
    classes = CAN_ERR_BUSERROR
    controller = 0
    if result == RECEIVE_BUS_OFF:
        # The driver re-initialises the adapter after every bus-off it reports.
        return error_frame(classes | CAN_ERR_BUSOFF | CAN_ERR_RESTARTED, 0, result, timestamp, channel)
    if result & RECEIVE_BUS_OFF:  # a status byte's bus-off bit is the bus-off result's value
        classes |= CAN_ERR_BUSOFF
    if result & ~RECEIVE_BUS_OFF:
        # Heavy and light errors are the controller's passive and warning states; any other
        # bit (an unknown message type, 2, or another status byte of the adapter) is a
        # controller problem of no class SocketCAN names, said by data[5] alone.
        classes |= CAN_ERR_CRTL
        if result & RECEIVE_STATUS_LIGHT_ERRORS:
            controller |= CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING
        if result & RECEIVE_STATUS_HEAVY_ERRORS:
            controller |= CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE
    return error_frame(classes, controller, result, timestamp, channel)


def overflow_frame(timestamp, channel):
    """Reports frames dropped because the receive queue of the bus was full."""
    return error_frame(CAN_ERR_BUSERROR | CAN_ERR_CRTL, CAN_ERR_CRTL_RX_OVERFLOW, 0, timestamp, channel)
