"""Fixtures of the python-can interface's tests: the virtual adapter's control API, a check
that every test leaves no port open, named virtual buses shared with other processes, and the
canhub tool and python-can's programs run as those processes.

CTest's python_can_interface test sets the environment: CANHUB_LIBRARY (the driver),
CANHUB_TEST_ADAPTER (the virtual adapter, also on LD_LIBRARY_PATH), CANHUB_TEST_TOOL (the
canhub tool) and CANHUB_VIRTUAL_BUS=private."""

import ctypes
import os
import subprocess
import sys
import threading
import time
import uuid

import pytest

import can_canhub.bus

# Every wait on another process or thread is bounded by this, so no fault can hang the suite.
LIMIT_S = 30.0


def environment(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set; run these tests through ctest (test python_can_interface)")
    return value


class AdapterMessage(ctypes.Structure):
    """The virtual adapter's 16-byte message record."""

    _fields_ = [
        ("id", ctypes.c_uint32),
        ("type", ctypes.c_uint8),
        ("length", ctypes.c_uint8),
        ("data", ctypes.c_uint8 * 8),
    ]


assert ctypes.sizeof(AdapterMessage) == 16

MSG_STANDARD = 0x00
MSG_STATUS = 0x80
SIM_OP_READ = 0
SIM_OP_WRITE = 1
SIM_OP_INIT = 2


class SimCounters(ctypes.Structure):
    _fields_ = [
        ("close_calls", ctypes.c_int64),
        ("init_calls", ctypes.c_int64),
        ("read_calls", ctypes.c_int64),
        ("write_calls", ctypes.c_int64),
        ("set_event_calls", ctypes.c_int64),
        ("written", ctypes.c_int64),
        ("rx_pending", ctypes.c_int64),
        ("initialised", ctypes.c_int32),
        ("last_init_code", ctypes.c_uint16),
        ("reserved", ctypes.c_uint16),
        ("rest", ctypes.c_uint8 * 72),  # fields these tests do not read
        ("bus_received", ctypes.c_int64),
        ("bus_lost", ctypes.c_int64),
        ("rest_after", ctypes.c_uint8 * 16),
        ("bus_dropped_by_fault", ctypes.c_int64),
        ("bus_lost_server", ctypes.c_int64),
    ]


assert ctypes.sizeof(SimCounters) == 184
assert SimCounters.bus_dropped_by_fault.offset == 168


class VirtualAdapter:
    """The control API of the virtual adapter that the driver loaded (the same library file, so
    the same instance in this process)."""

    def __init__(self, path):
        lib = ctypes.CDLL(path)
        self._lib = lib
        lib.sim_inject.argtypes = [ctypes.POINTER(AdapterMessage)]
        lib.sim_inject.restype = ctypes.c_int32
        lib.sim_script.argtypes = [ctypes.c_int32, ctypes.c_uint32, ctypes.c_int32]
        lib.sim_bus_select.argtypes = [ctypes.c_char_p]
        lib.sim_bus_select.restype = ctypes.c_int32
        lib.sim_get_counters.argtypes = [ctypes.POINTER(SimCounters)]

    def reset(self):
        self._lib.sim_reset()

    def inject(self, type_, ident=0, data=b"", status_byte=None):
        message = AdapterMessage(id=ident, type=type_, length=len(data))
        for index, byte in enumerate(data):
            message.data[index] = byte
        if status_byte is not None:
            message.data[3] = status_byte
        assert self._lib.sim_inject(ctypes.byref(message)) == 0

    def script(self, op, status, times):
        self._lib.sim_script(op, status, times)

    def clear_scripts(self):
        self._lib.sim_clear_scripts()

    def select_bus(self, name):
        assert self._lib.sim_bus_select(name.encode() if name is not None else None) == 0

    def counters(self):
        counters = SimCounters()
        self._lib.sim_get_counters(ctypes.byref(counters))
        return counters


@pytest.fixture(scope="session")
def adapter():
    return VirtualAdapter(environment("CANHUB_TEST_ADAPTER"))


@pytest.fixture(autouse=True)
def no_port_left_open(adapter):
    """Each test starts on a fresh virtual adapter and must leave no port open."""
    environment("CANHUB_LIBRARY")
    assert not can_canhub.bus._open_ports, "a bus of an earlier test is still open"
    adapter.reset()
    yield
    left = list(can_canhub.bus._open_ports.values())
    for bus in left:
        bus.shutdown()
    adapter.clear_scripts()
    assert not left, f"the test left {[bus.channel_info for bus in left]} open"
    alive = [thread.name for thread in threading.enumerate() if thread.name.startswith("canhub ")]
    assert not alive, f"receive threads still running: {alive}"


@pytest.fixture
def shared_bus(adapter):
    """A virtual bus of this test's own, shared with the processes it starts: returns the
    environment for them. This process's adapter joins it at its next initialisation."""
    name = f"py-{os.getpid()}-{uuid.uuid4().hex[:10]}"
    adapter.select_bus(name)
    yield dict(os.environ, CANHUB_VIRTUAL_BUS=name)
    adapter.select_bus(None)


@pytest.fixture(scope="session")
def tool():
    return environment("CANHUB_TEST_TOOL")


def run(command, env, timeout=LIMIT_S):
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=timeout)


class Background:
    """A process whose output lines are collected as they come, so a test can wait for one."""

    def __init__(self, command, env):
        self.process = subprocess.Popen(
            command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        self.lines = {"out": [], "err": []}
        self._changed = threading.Condition()
        self._readers = [
            threading.Thread(target=self._read, args=(self.process.stdout, "out"), daemon=True),
            threading.Thread(target=self._read, args=(self.process.stderr, "err"), daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, key):
        for line in stream:
            with self._changed:
                self.lines[key].append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def wait_for(self, key, text, timeout=LIMIT_S):
        """True once a line of the stream holds text; False when the process ended or the time
        ran out first."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                if any(text in line for line in self.lines[key]):
                    return True
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not any(r.is_alive() for r in self._readers)):
                    return False
                self._changed.wait(min(left, 0.1))

    def finish(self, timeout=LIMIT_S):
        """Waits for the process to end (killing it after timeout); returns its exit status."""
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
        for reader in self._readers:
            reader.join(LIMIT_S)
        return status

    def text(self, key):
        return "\n".join(self.lines[key])


@pytest.fixture
def background():
    """Starts processes in the background; any still running at the end is killed."""
    started = []

    def start(command, env):
        process = Background(command, env)
        started.append(process)
        return process

    yield start
    for process in started:
        if process.process.poll() is None:
            process.process.kill()
            process.process.wait()


PYTHON = sys.executable
