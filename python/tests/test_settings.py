"""Channels, bit rates and the frames canhub refuses to send: the checks themselves, without
the driver, and through can.Bus, where nothing may be opened when a check fails."""

import can
import pytest

from can_canhub import FrameRefused
from can_canhub.frames import frame_from_message
from can_canhub.settings import parse_bitrate, parse_channel

VALID_RATES = "1000000 500000 250000 125000 100000 50000 20000 10000 5000"


@pytest.mark.parametrize(
    "channel, port",
    [
        (0, 0),
        (15, 15),
        ("7", 7),  # as python-can's programs pass -c 7
        ("port3", 3),
        ("port15", 15),
    ],
)
def test_channels(channel, port):
    assert parse_channel(channel) == port


@pytest.mark.parametrize(
    "channel",
    [16, -1, "16", "port16", "port", "port-1", "can0", "3x", " 3", "0x3", "", True, 3.0, "３"],
)
def test_bad_channels_are_refused(channel):
    with pytest.raises(ValueError, match="names no port"):
        parse_channel(channel)


@pytest.mark.parametrize(
    "bitrate, word",
    [
        (None, "500K"),  # python-can's usual default
        (1_000_000, "1M"),
        (500_000, "500K"),
        (5_000, "5K"),
        ("250000", "250K"),  # a configuration file's text
        ("125K", "125K"),
        ("none", "none"),  # the adapter is left alone; only the local bus
    ],
)
def test_bitrates(bitrate, word):
    assert parse_bitrate(bitrate) == word


@pytest.mark.parametrize(
    "bitrate",
    [400_000, 0, -500_000, 800_000, "500k", "500K ", "", "1m", "500000.0", 500_000.0, True, "NONE"],
)
def test_bad_bitrates_are_refused_with_the_valid_ones(bitrate):
    with pytest.raises(ValueError) as error:
        parse_bitrate(bitrate)
    assert VALID_RATES in str(error.value)
    assert "1M 500K 250K 125K 100K 50K 20K 10K 5K none" in str(error.value)


def test_can_bus_refuses_a_bad_bitrate_before_opening(adapter):
    with pytest.raises(ValueError, match=VALID_RATES):
        can.Bus(interface="canhub", channel=0, bitrate=400_000)
    assert adapter.counters().init_calls == 0


def test_can_bus_refuses_a_bad_channel_before_opening(adapter):
    with pytest.raises(ValueError, match="names no port"):
        can.Bus(interface="canhub", channel="port16", bitrate=500_000)
    assert adapter.counters().init_calls == 0


@pytest.mark.parametrize(
    "message, reason",
    [
        # is_extended_id is python-can's default; the driver would send 0x123 as standard.
        (can.Message(arbitration_id=0x123, data=b"\x01"), "is_extended_id=False"),
        (can.Message(arbitration_id=0x7FF, is_extended_id=True), "is_extended_id=False"),
        # A standard frame cannot carry an identifier of 12 bits or more.
        (can.Message(arbitration_id=0x800, is_extended_id=False), "does not fit a standard frame"),
        # The record holds 16 bits of identifier.
        (can.Message(arbitration_id=0x10000), "0 to 0xFFFF"),
        (can.Message(arbitration_id=0x1FFFFFFF), "0 to 0xFFFF"),
        # The driver sends every remote request as a standard frame.
        (can.Message(arbitration_id=0x800, is_remote_frame=True), "remote request"),
        (can.Message(arbitration_id=0x123, is_extended_id=False, is_fd=True, data=b"\x01"), "CAN FD"),
        (can.Message(arbitration_id=0x123, is_extended_id=False, dlc=9, data=bytes(9)), "at most 8"),
        (can.Message(arbitration_id=0x123, is_extended_id=False, dlc=8, data=bytes(12)), "at most 8"),
        (can.Message(arbitration_id=0x123, is_extended_id=False, is_error_frame=True), "error frames"),
    ],
)
def test_unsendable_messages_are_refused(message, reason):
    with pytest.raises(FrameRefused, match=reason) as error:
        frame_from_message(message)
    # Callers may catch either python-can's error or Python's.
    assert isinstance(error.value, can.CanError) and isinstance(error.value, ValueError)


@pytest.mark.parametrize(
    "message, identifier, remote, length, data",
    [
        (can.Message(arbitration_id=0x000, is_extended_id=False), 0x000, 0, 0, b""),
        (can.Message(arbitration_id=0x7FF, is_extended_id=False, data=b"\x11\x22"), 0x7FF, 0, 2, b"\x11\x22"),
        (can.Message(arbitration_id=0x800, data=bytes(range(8))), 0x800, 0, 8, bytes(range(8))),
        (can.Message(arbitration_id=0xFFFF, data=b"\xff"), 0xFFFF, 0, 1, b"\xff"),
        # A remote request keeps its length and sends no data.
        (can.Message(arbitration_id=0x123, is_extended_id=False, is_remote_frame=True, dlc=4), 0x123, 1, 4, b""),
    ],
)
def test_sendable_messages_become_records(message, identifier, remote, length, data):
    frame = frame_from_message(message)
    assert (frame.identifier, frame.remote, frame.length) == (identifier, remote, length)
    assert bytes(frame.data[: len(data)]) == data
