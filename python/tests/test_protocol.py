"""can_canhub.protocol against the C++ headers it restates: the results and limits of
include/canhub.h, the adapter's status bits of adapter/pcan_usb.h and the bit-rate table of
adapter/bit_rates.h. A value changed or added there and not here fails one of these tests."""

import re
from pathlib import Path

import pytest

from can_canhub import protocol

TREE = Path(__file__).resolve().parents[2]

# Every #define of the public header with an integer value, and the names that stand for it
# here. CANHUB_OK is the success of both calls that return results.
PUBLIC_NAMES = {
    "CANHUB_PORT_COUNT": ["PORT_COUNT"],
    "CANHUB_MAX_DATA_BYTES": ["MAX_DATA_BYTES"],
    "CANHUB_OK": ["SEND_OK", "RECEIVE_FRAME"],
    "CANHUB_SEND_REFUSED": ["SEND_REFUSED"],
    "CANHUB_RECEIVE_FAILED": ["RECEIVE_FAILED"],
    "CANHUB_RECEIVE_UNKNOWN_TYPE": ["RECEIVE_UNKNOWN_TYPE"],
    "CANHUB_RECEIVE_BUS_OFF": ["RECEIVE_BUS_OFF"],
    "CANHUB_RECEIVE_STATUS_LIGHT_ERRORS": ["RECEIVE_STATUS_LIGHT_ERRORS"],
    "CANHUB_RECEIVE_STATUS_HEAVY_ERRORS": ["RECEIVE_STATUS_HEAVY_ERRORS"],
    "CANHUB_RECEIVE_STATUS_RX_EMPTY": ["RECEIVE_STATUS_RX_EMPTY"],
    "CANHUB_STATUS_TX_FULL": ["SEND_STATUS_TX_FULL"],
    "CANHUB_STATUS_LIGHT_ERRORS": ["SEND_STATUS_LIGHT_ERRORS"],
    "CANHUB_STATUS_HEAVY_ERRORS": ["SEND_STATUS_HEAVY_ERRORS"],
    "CANHUB_STATUS_BUS_OFF": ["SEND_STATUS_BUS_OFF"],
    "CANHUB_STATUS_BUS_BUSY": ["SEND_STATUS_BUS_BUSY"],
    "CANHUB_STATUS_BUS_REFUSED": ["SEND_STATUS_BUS_REFUSED"],
}

# The adapter's status bits and status byte: a send leaves the bits in errno, a receive returns
# a status message's byte, whose values are the low bits of the same statuses.
ADAPTER_NAMES = {
    "status_light_errors": ["SEND_STATUS_LIGHT_ERRORS", "RECEIVE_STATUS_LIGHT_ERRORS"],
    "status_heavy_errors": ["SEND_STATUS_HEAVY_ERRORS", "RECEIVE_STATUS_HEAVY_ERRORS"],
    "status_bus_off": ["SEND_STATUS_BUS_OFF"],
    "status_byte_bus_off": ["RECEIVE_BUS_OFF"],
}


def header(relative):
    path = TREE / relative
    if not path.is_file():
        pytest.fail(f"{path} is missing: these tests run from canhub's source tree")
    return path.read_text(encoding="utf-8")


def test_results_and_limits_match_the_public_header():
    defines = {
        name: int(value, 0)
        for name, value in re.findall(r"^#define\s+(CANHUB_\w+)\s+(0x[0-9A-Fa-f]+|\d+)\s*$", header("include/canhub.h"), re.M)
    }
    assert "CANHUB_RECEIVE_BUS_OFF" in defines, "the pattern no longer reads include/canhub.h"
    assert sorted(defines) == sorted(PUBLIC_NAMES), "include/canhub.h and can_canhub.protocol name different values"
    for define, names in PUBLIC_NAMES.items():
        for name in names:
            assert getattr(protocol, name) == defines[define], f"{name} is not {define} ({defines[define]})"


def public_defines():
    return {
        name: int(value, 0)
        for name, value in re.findall(r"^#define\s+(CANHUB_\w+)\s+(0x[0-9A-Fa-f]+|\d+)\s*$", header("include/canhub.h"), re.M)
    }


def test_statuses_match_the_adapter_declaration():
    # The declaration gives each status a number, or the public header's name for it.
    defines = public_defines()
    constants = {
        name: defines[value] if value in defines else int(value, 0)
        for name, value in re.findall(
            r"inline constexpr \w+ (status_\w+) = (CANHUB_\w+|0x[0-9A-Fa-f]+|\d+);", header("adapter/pcan_usb.h")
        )
    }
    for constant, names in ADAPTER_NAMES.items():
        assert constant in constants, f"adapter/pcan_usb.h declares no {constant}"
        for name in names:
            assert getattr(protocol, name) == constants[constant], f"{name} is not {constant} (0x{constants[constant]:X})"


def test_receive_and_send_statuses_are_kept_apart():
    # One number, two meanings: a receive result that is a status byte, and an errno status bit.
    names = [name for name in vars(protocol) if "STATUS" in name and not name.endswith("_NAMES")]
    assert names and all(name.startswith(("RECEIVE_STATUS_", "SEND_STATUS_")) for name in names), names
    assert {bit for bit, _ in protocol.SEND_STATUS_NAMES} == {
        getattr(protocol, name) for name in names if name.startswith("SEND_STATUS_")
    }


def test_bit_rates_match_the_table_of_the_driver():
    text = header("adapter/bit_rates.h")
    entries = re.findall(r'\{"(\w+)", 0x[0-9A-Fa-f]{4}, (\d+)\}', text)
    assert len(entries) >= 10, "the pattern no longer reads adapter/bit_rates.h"
    assert list(protocol.RATE_WORDS.items()) == [(word, int(bits) or None) for word, bits in entries]
    default = re.search(r'default_bit_rate = \*bit_rate_of_word\("(\w+)"\)', text)
    assert default, "adapter/bit_rates.h names no default_bit_rate"
    assert protocol.RATE_WORDS[default.group(1)] == protocol.DEFAULT_BITRATE
