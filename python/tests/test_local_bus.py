"""Buses of one process: canhub's local bus through python-can, receive timeouts, shutdown and
the checks made when a port opens."""

import os
import threading
import time

import can
import pytest

from can_canhub import CanhubBus, FrameRefused

from conftest import LIMIT_S, MSG_STANDARD

QUIET_S = 0.3  # how long a test listens to show that nothing arrives


def bus(channel, **kwargs):
    return can.Bus(interface="canhub", channel=channel, bitrate=kwargs.pop("bitrate", 500_000), **kwargs)


def fields(msg):
    return (msg.arbitration_id, msg.is_extended_id, msg.is_remote_frame, msg.dlc, bytes(msg.data))


def test_the_interface_is_registered_with_python_can():
    with bus("port3") as port3:
        assert isinstance(port3, CanhubBus)
        assert port3.channel_info == "canhub port3 at 500K"
        assert str(port3) == "canhub port3 at 500K"


FRAMES = [
    can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\x11\x22\x33\x44"),
    can.Message(arbitration_id=0x000, is_extended_id=False),
    can.Message(arbitration_id=0x7FF, is_extended_id=False, data=bytes(range(8))),
    can.Message(arbitration_id=0x800, data=b"\xaa"),  # the first extended identifier
    can.Message(arbitration_id=0xFFFF, data=b"\xde\xad\xbe\xef"),
    can.Message(arbitration_id=0x321, is_extended_id=False, is_remote_frame=True),
    can.Message(arbitration_id=0x456, is_extended_id=False, is_remote_frame=True, dlc=3),
]


def test_two_buses_in_one_process_see_each_others_frames():
    with bus(0) as port0, bus("port1") as port1:
        for sender, receiver in ((port0, port1), (port1, port0)):
            for sent in FRAMES:
                before = time.time()
                sender.send(sent)
                got = receiver.recv(LIMIT_S)
                after = time.time()
                assert got is not None, f"{receiver.channel} did not receive {sent}"
                assert fields(got) == fields(sent)
                assert got.channel == receiver.channel
                assert got.is_rx and not got.is_error_frame and not got.is_fd
                assert before <= got.timestamp <= after
        # The driver never queues a port's own frames back to it.
        assert port0.recv(QUIET_S) is None
        assert port1.recv(QUIET_S) is None


def test_every_open_port_gets_each_frame_once():
    buses = [bus(port) for port in range(16)]
    try:
        sent = can.Message(arbitration_id=0x1AB, is_extended_id=False, data=b"\x01")
        buses[15].send(sent)
        for receiver in buses[:15]:
            got = receiver.recv(LIMIT_S)
            assert got is not None and fields(got) == fields(sent)
        for receiver in buses:
            assert receiver.recv(0) is None
    finally:
        for each in buses:
            each.shutdown()


def test_buses_of_one_process_see_the_adapters_frames_in_order(adapter):
    # Four buses read the one adapter at once; each sees the numbered frames in the order the
    # adapter gave them (a full queue may leave gaps, never a step back), up to the last one.
    count = 1000
    buses = [bus(port) for port in range(4)]
    try:
        for n in range(count):
            adapter.inject(MSG_STANDARD, ident=0x100, data=n.to_bytes(2, "big"))
        for receiver in buses:
            numbers = []
            while not numbers or numbers[-1] != count - 1:
                msg = receiver.recv(LIMIT_S)
                assert msg is not None, f"{receiver.channel} stopped after {numbers[-1:]}"
                assert not msg.is_error_frame, f"{receiver.channel}: {msg}"
                numbers.append(int.from_bytes(msg.data, "big"))
            back = sum(1 for a, b in zip(numbers, numbers[1:]) if b <= a)
            assert back == 0, f"{receiver.channel}: {back} of {len(numbers)} frames out of order"
    finally:
        for each in buses:
            each.shutdown()


def test_recv_honours_its_timeout():
    with bus(2) as port2:
        start = time.monotonic()
        assert port2.recv(0.25) is None
        waited = time.monotonic() - start
        assert 0.25 <= waited < LIMIT_S
        start = time.monotonic()
        assert port2.recv(0) is None
        assert time.monotonic() - start < LIMIT_S


def test_shutdown_ends_a_blocked_recv_and_the_receive_thread():
    port4 = bus(4)
    receive_thread = port4._thread
    outcome = []

    def reader():
        try:
            outcome.append(port4.recv())  # no timeout: only the shutdown can end it
        except can.CanOperationError as error:
            outcome.append(error)

    waiting = threading.Thread(target=reader)
    waiting.start()
    # The reader is blocked, and so is the driver's receive call of the bus's own thread.
    waiting.join(QUIET_S)
    assert waiting.is_alive() and receive_thread.is_alive()
    port4.shutdown()
    # Joined before shutdown returns: nothing of the bus runs on.
    assert not receive_thread.is_alive()
    waiting.join(LIMIT_S)
    assert not waiting.is_alive()
    assert len(outcome) == 1 and isinstance(outcome[0], can.CanOperationError)
    assert "shut down" in str(outcome[0])
    assert not receive_thread.is_alive()
    port4.shutdown()  # a second shutdown does nothing


def test_a_closed_bus_refuses_work_and_frees_its_port():
    with bus(5) as port5:
        receive_thread = port5._thread
    assert not receive_thread.is_alive()
    with pytest.raises(can.CanOperationError, match="shut down"):
        port5.send(can.Message(arbitration_id=0x1, is_extended_id=False))
    with pytest.raises(can.CanOperationError, match="shut down"):
        port5.recv(0)
    # The port is free again, and the new bus works.
    with bus(5) as again, bus(6) as port6:
        port6.send(can.Message(arbitration_id=0x2, is_extended_id=False))
        assert again.recv(LIMIT_S) is not None


def test_a_port_opened_twice_in_one_process_is_refused():
    with bus(7) as first:
        with pytest.raises(can.CanInitializationError, match="already open"):
            bus("port7")
        # The first bus still holds the port: it still receives.
        with bus(8) as port8:
            port8.send(can.Message(arbitration_id=0x3, is_extended_id=False))
            assert first.recv(LIMIT_S) is not None


def test_a_second_bit_rate_is_refused_while_the_adapter_runs(adapter):
    with bus(0, bitrate=250_000):
        with pytest.raises(can.CanInitializationError, match="runs at 250K"):
            bus(1, bitrate=500_000)
        with bus(1, bitrate=250_000):
            pass
    # The adapter was initialised once, at 250K (SJA1000 timing word 0x011C).
    assert adapter.counters().last_init_code == 0x011C


@pytest.mark.parametrize(
    "bitrate, code",
    [(1_000_000, 0x0014), ("500K", 0x001C), (125_000, 0x031C), ("5K", 0x7F7F)],
)
def test_the_bit_rate_reaches_the_adapter(adapter, bitrate, code):
    with CanhubBus(channel=0, bitrate=bitrate):
        assert adapter.counters().last_init_code == code


def test_refused_frames_send_nothing(adapter):
    with bus(0) as port0, bus(1) as port1:
        written = adapter.counters().written
        for bad in (
            can.Message(arbitration_id=0x123, data=b"\x01"),  # extended flag on a standard identifier
            can.Message(arbitration_id=0x10000),
            can.Message(arbitration_id=0x123, is_extended_id=False, dlc=9, data=bytes(9)),
        ):
            with pytest.raises(FrameRefused):
                port0.send(bad)
        assert port1.recv(QUIET_S) is None
        assert adapter.counters().written == written


def test_receive_own_messages_come_back_marked_as_sent():
    with bus(0, receive_own_messages=True) as port0, bus(1) as port1:
        sent = can.Message(arbitration_id=0x55, is_extended_id=False, data=b"\x01\x02")
        port0.send(sent)
        own = port0.recv(LIMIT_S)
        assert own is not None and fields(own) == fields(sent) and not own.is_rx
        assert port1.recv(LIMIT_S).is_rx


def test_filters_select_frames():
    with bus(0) as port0, bus(1, can_filters=[{"can_id": 0x100, "can_mask": 0x700}]) as port1:
        for ident in (0x200, 0x123, 0x7FF, 0x1FF):
            port0.send(can.Message(arbitration_id=ident, is_extended_id=False))
        assert [port1.recv(LIMIT_S).arbitration_id for _ in range(2)] == [0x123, 0x1FF]
        assert port1.recv(QUIET_S) is None


def test_a_full_receive_queue_reports_its_losses():
    with bus(0) as port0, bus(1, receive_queue_size=4) as port1:
        for ident in range(10):
            port0.send(can.Message(arbitration_id=ident, is_extended_id=False))
        # Nothing reads port1 meanwhile: its receive thread moves all ten into the queue of four.
        deadline = time.monotonic() + LIMIT_S
        while port1._inbox._lost < 6 and time.monotonic() < deadline:
            time.sleep(0.01)
        report = port1.recv(LIMIT_S)
        assert report.is_error_frame
        assert report.arbitration_id == 0x84 and report.data[1] == 0x01  # bus error, controller: receive overflow
        assert [port1.recv(LIMIT_S).arbitration_id for _ in range(4)] == [6, 7, 8, 9]
        assert port1.recv(0) is None


def test_notifier_and_buffered_reader():
    with bus(0) as port0, bus(1) as port1:
        reader = can.BufferedReader()
        notifier = can.Notifier(port1, [reader], timeout=0.1)
        try:
            for ident in (0x10, 0x20, 0x30):
                port0.send(can.Message(arbitration_id=ident, is_extended_id=False))
            got = [reader.get_message(LIMIT_S) for _ in range(3)]
        finally:
            notifier.stop()
        assert [msg.arbitration_id for msg in got] == [0x10, 0x20, 0x30]


def test_sixteen_channels_are_detected():
    configs = CanhubBus._detect_available_configs()
    assert configs == [{"interface": "canhub", "channel": f"port{port}"} for port in range(16)]
    assert len(can.detect_available_configs(interfaces=["canhub"])) == 16


def test_a_missing_driver_is_reported(tmp_path, monkeypatch):
    missing = tmp_path / "libcanhub.so"
    with pytest.raises(can.CanInterfaceNotImplementedError, match="cannot load the driver"):
        CanhubBus(channel=0, library=missing)
    monkeypatch.setenv("CANHUB_LIBRARY", str(missing))
    with pytest.raises(can.CanInterfaceNotImplementedError, match=str(missing)):
        can.Bus(interface="canhub", channel=0)
    # Without a driver no port can be opened, so none is offered.
    assert CanhubBus._detect_available_configs() == []


def test_a_library_that_is_not_the_driver_is_refused():
    with pytest.raises(can.CanInterfaceNotImplementedError, match="no entry point canOpen_driver"):
        CanhubBus(channel=0, library=os.environ["CANHUB_TEST_ADAPTER"])


def test_a_bus_left_open_is_closed_at_exit():
    # A program that forgets shutdown(): its receive thread is blocked in the driver when the
    # interpreter ends (the package closes such buses at exit). The exit must be prompt and clean.
    import subprocess
    import sys

    program = (
        "import can\n"
        "bus = can.Bus(interface='canhub', channel=0, bitrate=500000)\n"
        "other = can.Bus(interface='canhub', channel=1, bitrate=500000)\n"
        "other.send(can.Message(arbitration_id=0x1, is_extended_id=False))\n"
        "assert bus.recv(10) is not None\n"
        "print('open', flush=True)\n"
    )
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=LIMIT_S)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "open\n" and done.stderr == ""


def test_buses_opened_and_shut_down_under_traffic():
    # 30 rounds of a bus that is read, written and shut down while a sibling keeps sending:
    # every call ends, with a frame, a timeout or CanOperationError, and nothing runs on.
    frame = can.Message(arbitration_id=0x77, is_extended_id=False, data=b"\x01\x02")
    unexpected = []
    stop = threading.Event()

    def guarded(work):
        def run():
            try:
                work()
            except can.CanOperationError:
                pass  # the bus was shut down under the call: expected
            except BaseException as error:  # anything else is a fault
                unexpected.append(error)

        return threading.Thread(target=run)

    with bus(0) as sender:
        def keep_sending():
            while not stop.is_set():
                sender.send(frame)

        feeder = guarded(keep_sending)
        feeder.start()
        try:
            for _ in range(30):
                victim = bus(1)
                assert victim.recv(LIMIT_S) is not None

                def read(victim=victim):
                    while True:
                        victim.recv(0.01)

                def write(victim=victim):
                    while True:
                        victim.send(frame)

                workers = [guarded(read), guarded(write)]
                for worker in workers:
                    worker.start()
                victim.shutdown()
                for worker in workers:
                    worker.join(LIMIT_S)
                    assert not worker.is_alive()
        finally:
            stop.set()
            feeder.join(LIMIT_S)
    assert not unexpected, unexpected
    # The driver keeps what was queued for port 1 before its last close for the port's next
    # owner; take it, so later tests start on empty queues.
    with bus(1) as last:
        while last.recv(QUIET_S) is not None:
            pass


def test_one_driver_under_two_names_is_one_port_table():
    # The same file by another path: still the process's one driver, so port 0 is taken.
    other_name = os.path.join(os.path.dirname(os.environ["CANHUB_LIBRARY"]), ".", "libcanhub.so")
    with bus(0):
        with pytest.raises(can.CanInitializationError, match="already open"):
            CanhubBus(channel=0, library=other_name)
