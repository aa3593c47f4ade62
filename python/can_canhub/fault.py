"""Faults on the virtual adapter's shared bus, for a pytest of a host's recovery: each call
posts one fault that every process attached to the bus applies from then until it ends (see
``canhub fault --help`` and docs/recovery-testing.md).

    from can_canhub import fault
    fault.busoff(bus="rig", for_ms=200)
    fault.write_fail(0x40, bus="rig", count=3)
    fault.clear(bus="rig")

The calls are the virtual adapter's own control API, looked up by name in the adapter library
that the driver loaded; with the vendor's library there is none and FaultError says so. The bus
must be this process's own (the one its buses are on), or this process must not be on any bus
yet: then it joins ``bus`` and stays on it. A host's bus is never moved under it.
"""

import ctypes
import os

from . import driver as _driver

ADAPTER_LIBRARY = "PCAN_USB.dll" if os.name == "nt" else "libPCAN_USB.so"

# sim/sim_control.h's SimFaultKind and SimOp; tests/test_protocol.py compares them, the record
# below and the results' numbers (those of tools/adapter_faults.cpp) with their C++ source.
BUS_OFF, HEAVY, LIGHT, STATUS, WRITE_FAIL, SILENT, SLOW, DROP = range(1, 9)
OPERATIONS = {"read": 0, "write": 1, "init": 2}

_RESULTS = {
    1: "the virtual adapter refused the fault's arguments",
    2: "the bus is private or cannot be used",
    3: "the bus's fault table is full (fault.clear() ends every fault)",
    4: "this process is on another bus",
    5: "not a bus name",
}


class FaultError(Exception):
    """A fault could not be posted; the message says why."""


class SimFault(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int32),
        ("value", ctypes.c_uint32),
        ("op", ctypes.c_int32),
        ("for_ms", ctypes.c_uint32),
        ("count", ctypes.c_uint32),
        ("as_message", ctypes.c_int32),
    ]


class SimFaultCounters(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int64) for name in ("applied", "ignored", "started", "ended")]


assert ctypes.sizeof(SimFault) == 24

_api = None


def _control(library=None):
    global _api
    if _api is None:
        _driver.load(library)  # so that the adapter library found is the one the driver uses
        try:
            adapter = ctypes.CDLL(ADAPTER_LIBRARY)
            post = adapter.sim_fault_post
            clear_ = adapter.sim_fault_clear
            counters_ = adapter.sim_fault_counters
        except (OSError, AttributeError) as error:
            raise FaultError(
                f"no virtual adapter with faults beside the driver ({ADAPTER_LIBRARY}: {error})"
            ) from error
        post.argtypes = [ctypes.c_char_p, ctypes.POINTER(SimFault)]
        post.restype = ctypes.c_int32
        clear_.argtypes = [ctypes.c_char_p]
        clear_.restype = ctypes.c_int32
        counters_.argtypes = [ctypes.POINTER(SimFaultCounters)]
        counters_.restype = None
        _api = (post, clear_, counters_)
    return _api


def _bus_arg(bus):
    return None if bus is None else os.fsencode(bus)


def _check(result, what):
    if result != 0:
        raise FaultError(f"{what}: {_RESULTS.get(result, f'result {result}')}")


def post(kind, bus=None, value=0, op=0, for_ms=0, count=0, as_message=False, library=None):
    """Posts a fault of a kind above; raises FaultError when it was not posted."""
    call, _, _ = _control(library)
    fault = SimFault(kind, value, op, for_ms, count, 1 if as_message else 0)
    _check(call(_bus_arg(bus), ctypes.byref(fault)), f"fault kind {kind}")


def busoff(bus=None, for_ms=0, library=None):
    """A bus-off status message to every reader; for for_ms every write answers bus off."""
    post(BUS_OFF, bus, for_ms=for_ms, library=library)


def heavy(bus=None, for_ms=0, count=0, as_message=False, library=None):
    """Reads answer heavy bus errors (count reads in each process, or for for_ms)."""
    post(HEAVY, bus, for_ms=for_ms, count=count, as_message=as_message, library=library)


def light(bus=None, for_ms=0, count=0, as_message=False, library=None):
    """Reads answer light bus errors (count reads in each process, or for for_ms)."""
    post(LIGHT, bus, for_ms=for_ms, count=count, as_message=as_message, library=library)


def status(byte, bus=None, count=0, library=None):
    """A status message with this status byte (count of them)."""
    post(STATUS, bus, value=byte, count=count, library=library)


def write_fail(status_value, bus=None, for_ms=0, count=0, library=None):
    """Writes answer this adapter status and take nothing."""
    post(WRITE_FAIL, bus, value=status_value, for_ms=for_ms, count=count, library=library)


def silent(bus=None, for_ms=0, count=0, library=None):
    """Writes are taken and lost: the bus carries nothing."""
    post(SILENT, bus, for_ms=for_ms, count=count, library=library)


def slow(operation, ms, bus=None, for_ms=0, count=0, library=None):
    """The operation ("init", "read" or "write") takes ms milliseconds longer."""
    if operation not in OPERATIONS:
        raise ValueError(f"slow: unknown operation {operation!r} (init, read, write)")
    post(SLOW, bus, value=ms, op=OPERATIONS[operation], for_ms=for_ms, count=count, library=library)


def drop(n, bus=None, for_ms=0, count=0, library=None):
    """One frame in n is lost at every reader, counted as the bus's loss (the adapter's
    bus_lost) and apart as the fault's (bus_dropped_by_fault), never as a reader that fell
    behind."""
    post(DROP, bus, value=n, for_ms=for_ms, count=count, library=library)


def clear(bus=None, library=None):
    """Ends every fault on the bus at once."""
    _, call, _ = _control(library)
    _check(call(_bus_arg(bus)), "clear")


def counters(library=None):
    """What this process's adapter did with faults: applied, ignored, started, ended."""
    _, _, call = _control(library)
    out = SimFaultCounters()
    call(ctypes.byref(out))
    return {name: getattr(out, name) for name, _ in SimFaultCounters._fields_}
