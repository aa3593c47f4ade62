"""The package's numbers against the C++ headers they restate: can_canhub.protocol's results and
limits of include/canhub.h, the adapter's status bits of adapter/pcan_usb.h and the bit-rate
table of adapter/bit_rates.h; can_canhub.frames' error classes of tools/text/can_error.h and its error
frames of the tool's mapping (tools/text/error_frames.h). A value changed or added there and not here
fails one of these tests."""

import ctypes
import re
from pathlib import Path

import pytest

from can_canhub import fault, frames, protocol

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


def error_constants():
    constants = {
        name: int(value, 0)
        for name, value in re.findall(
            r"inline constexpr \w+ (CAN_ERR_\w+) = (0x[0-9A-Fa-f]+|\d+);", header("tools/text/can_error.h")
        )
    }
    assert "CAN_ERR_BUSOFF" in constants, "the pattern no longer reads tools/text/can_error.h"
    return constants


def test_error_classes_match_the_tool():
    constants = error_constants()
    names = [name for name in vars(frames) if name.startswith("CAN_ERR_")]
    assert "CAN_ERR_BUSERROR" in names, names
    for name in names:
        assert name in constants, f"tools/text/can_error.h has no {name}"
        assert getattr(frames, name) == constants[name], f"{name} is not tools/text/can_error.h's 0x{constants[name]:X}"


def tool_error_frames():
    text = header("tools/text/error_frames.h")
    row = r"\{(0x[0-9A-Fa-f]+), (0x[0-9A-Fa-f]+), (0x[0-9A-Fa-f]+)\}"
    table = re.search(r"error_frame_examples\[\] = \{(.*?)\n\};", text, re.S)
    overflow = re.search(r"error_frame_overflow_example = " + row, text)
    assert table and overflow, "the patterns no longer read tools/text/error_frames.h"
    rows = [tuple(int(v, 16) for v in r) for r in re.findall(row, table.group(1))]
    assert len(rows) >= 5, rows
    detail = re.search(r"inline constexpr int error_detail_result = (\d+);", text)
    assert detail, "tools/text/error_frames.h names no error_detail_result"
    assert frames.RESULT_BYTE == int(detail.group(1)), "frames.RESULT_BYTE is not tools/text/error_frames.h's error_detail_result"
    return rows, tuple(int(v, 16) for v in overflow.groups())


def same_as_the_tool(message, ident, controller, result):
    # The tool writes the error flag into the log's identifier; python-can keeps it apart, in
    # is_error_frame, as its SocketCAN interface does.
    data = bytearray(8)
    data[1] = controller
    data[frames.RESULT_BYTE] = result
    assert message.is_error_frame
    assert message.arbitration_id == ident & error_constants()["CAN_ERR_MASK"], f"0x{message.arbitration_id:X}"
    assert (message.dlc, bytes(message.data)) == (8, bytes(data))


def test_error_frames_are_the_tools():
    rows, (_, ident, controller) = tool_error_frames()
    for result, ident_of_result, controller_of_result in rows:
        message = frames.error_frame_for_result(result, 0.0, "canhub0")
        try:
            same_as_the_tool(message, ident_of_result, controller_of_result, result)
        except AssertionError as failure:
            raise AssertionError(f"result 0x{result:02X}: {failure}") from None
    same_as_the_tool(frames.overflow_frame(0.0, "canhub0"), ident, controller, 0)


def test_fault_kinds_operations_and_record_match_the_virtual_adapter():
    text = header("sim/sim_control.h")
    kinds = {name.upper(): int(value) for name, value in re.findall(r"^\s*sim_fault_(\w+) = (\d+),", text, re.M)}
    operations = {name: int(value) for name, value in re.findall(r"^\s*sim_op_(\w+) = (\d+),", text, re.M)}
    assert "BUS_OFF" in kinds and "read" in operations, "the patterns no longer read sim/sim_control.h"
    kinds.pop("NONE")
    ours = {name: getattr(fault, name) for name in kinds if hasattr(fault, name)}
    assert ours == kinds, "can_canhub.fault's kinds are not sim/sim_control.h's SimFaultKind"
    assert fault.OPERATIONS == operations, "can_canhub.fault.OPERATIONS is not sim/sim_control.h's SimOp"
    record = re.search(r"struct SimFault \{(.*?)\}( SimFault)?;", text, re.S)
    assert record, "sim/sim_control.h declares no SimFault"
    fields = re.findall(r"^\s*(u?int\d+)_t (\w+);", record.group(1), re.M)
    types = {"int32": ctypes.c_int32, "uint32": ctypes.c_uint32}
    assert [(name, types[kind]) for kind, name in fields] == fault.SimFault._fields_


def test_fault_results_match_the_tool():
    # The tool's words for sim_fault_post's results, by number; the python interface has its own
    # words (they name fault.clear() where the tool names `canhub fault clear`), for the same numbers.
    text = header("tools/adapter_faults.cpp")
    body = re.search(r"adapter_fault_result_text\(int32_t result\) \{(.*?)\n\}", text, re.S)
    assert body, "tools/adapter_faults.cpp has no adapter_fault_result_text"
    results = {int(value) for value in re.findall(r"case (\d+):", body.group(1))} - {0}
    assert results and set(fault._RESULTS) == results
