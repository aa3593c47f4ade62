"""What the adapter reports reaches the python-can user: status results of the receive call as
error frames and bus state, a failed receive call as CanOperationError, an adapter that refuses
a frame as CanOperationError with its status. The virtual adapter plays the faults."""

import can
import pytest

from conftest import LIMIT_S, MSG_STANDARD, MSG_STATUS, SIM_OP_INIT, SIM_OP_READ, SIM_OP_WRITE

# The error classes of the reports, as `canhub dump -L` writes them: every one with the bus
# error class 0x80; a bus-off with bus off 0x40 and restarted 0x100 (the driver re-initialised
# the adapter), a status with the controller class 0x04.
BUS_OFF_REPORT = 0x1C0
CONTROLLER_REPORT = 0x84


def bus(channel):
    return can.Bus(interface="canhub", channel=channel, bitrate=500_000)


def next_error_frame(receiver):
    msg = receiver.recv(LIMIT_S)
    assert msg is not None, "no report arrived"
    assert msg.is_error_frame, f"a frame instead of a report: {msg}"
    assert msg.channel == receiver.channel and msg.dlc == 8
    return msg


def test_a_bus_off_becomes_an_error_frame_and_the_error_state(adapter):
    with bus(0) as port0:
        inits = adapter.counters().init_calls
        adapter.inject(MSG_STATUS, status_byte=0x10)
        report = next_error_frame(port0)
        assert report.arbitration_id == BUS_OFF_REPORT
        assert report.data[5] == 16  # the driver's result
        assert port0.state is can.BusState.ERROR
        # The driver re-initialised the adapter; the next frame shows the bus working again.
        assert adapter.counters().init_calls == inits + 1
        adapter.inject(MSG_STANDARD, ident=0x123, data=b"\x01")
        msg = port0.recv(LIMIT_S)
        assert msg.arbitration_id == 0x123 and not msg.is_error_frame
        assert port0.state is can.BusState.ACTIVE


@pytest.mark.parametrize(
    "inject, error_class, controller, result, state",
    [
        # Heavy bus errors: SocketCAN's error-passive bits, and the passive state.
        (dict(type_=MSG_STATUS, status_byte=0x08), CONTROLLER_REPORT, 0x30, 0x08, can.BusState.PASSIVE),
        # Light bus errors: the warning bits; still an active node.
        (dict(type_=MSG_STATUS, status_byte=0x04), CONTROLLER_REPORT, 0x0C, 0x04, can.BusState.ACTIVE),
        # Another status byte: a controller problem, the byte in data[5].
        (dict(type_=MSG_STATUS, status_byte=0x20), CONTROLLER_REPORT, 0x00, 0x20, can.BusState.ACTIVE),
        # A message type the driver does not know: its result 2.
        (dict(type_=0x04, ident=0x5), CONTROLLER_REPORT, 0x00, 0x02, can.BusState.ACTIVE),
    ],
)
def test_status_results_become_error_frames(adapter, inject, error_class, controller, result, state):
    with bus(1) as port1:
        adapter.inject(**inject)
        report = next_error_frame(port1)
        assert (report.arbitration_id, report.data[1], report.data[5]) == (error_class, controller, result)
        assert port1.state is state


def test_error_frames_pass_every_filter(adapter):
    with can.Bus(interface="canhub", channel=2, can_filters=[{"can_id": 0x7FF, "can_mask": 0x7FF}]) as port2:
        adapter.inject(MSG_STATUS, status_byte=0x08)
        assert next_error_frame(port2).data[5] == 0x08


def test_a_failed_receive_call_raises_once_and_receiving_goes_on(adapter):
    with bus(3) as port3:
        # Twice a fatal status (bit 0x0400): the receive call fails twice, reported once.
        adapter.script(SIM_OP_READ, 0x0400, 2)
        with pytest.raises(can.CanOperationError, match="receiving on port3 failed"):
            port3.recv(LIMIT_S)
        assert port3.state is can.BusState.ERROR
        adapter.inject(MSG_STANDARD, ident=0x42, data=b"\x07")
        msg = port3.recv(LIMIT_S)
        assert msg is not None and msg.arbitration_id == 0x42
        assert port3.state is can.BusState.ACTIVE


@pytest.mark.parametrize(
    "status, name, state",
    [(0x0004, "light bus errors", can.BusState.ACTIVE), (0x0010, "bus off", can.BusState.ERROR)],
)
def test_a_frame_the_adapter_refuses_raises_with_its_status(adapter, status, name, state):
    with bus(0) as port0, bus(1) as port1:
        adapter.script(SIM_OP_WRITE, status, -1)
        sent = can.Message(arbitration_id=0x99, is_extended_id=False, data=b"\x01")
        with pytest.raises(can.CanOperationError, match=name) as error:
            port0.send(sent)
        assert error.value.error_code == status
        assert port0.state is state
        # The sibling port got the frame all the same: the driver queues it before writing.
        assert port1.recv(LIMIT_S).arbitration_id == 0x99
        adapter.clear_scripts()
        port0.send(sent)
        assert port0.state is can.BusState.ACTIVE
        assert port1.recv(LIMIT_S).arbitration_id == 0x99


def test_an_adapter_that_cannot_be_initialised_is_reported(adapter):
    adapter.script(SIM_OP_INIT, 0x0001, 1)
    with pytest.raises(can.CanInitializationError, match="cannot open port0 at 500K"):
        bus(0)
    # Nothing was left behind: the next opens initialise the adapter and the ports work.
    with bus(0) as port0, bus(1) as port1:
        port0.send(can.Message(arbitration_id=0x12, is_extended_id=False))
        assert port1.recv(LIMIT_S).arbitration_id == 0x12


def test_every_bus_of_the_process_hears_each_condition_once(adapter):
    # The driver returns an adapter condition to whichever port's receive call read it; the
    # interface gives it to all its buses, so each one sees every condition, and only once.
    with bus(0) as port0, bus(1) as port1, bus(2) as port2, bus(3) as port3:
        buses = (port0, port1, port2, port3)
        heavy = 20
        for _ in range(heavy):
            adapter.inject(MSG_STATUS, status_byte=0x08)
        for receiver in buses:
            reports = [next_error_frame(receiver) for _ in range(heavy)]
            assert all(r.data[5] == 0x08 for r in reports), receiver.channel
            assert receiver.state is can.BusState.PASSIVE, receiver.channel
        adapter.inject(MSG_STATUS, status_byte=0x10)
        for receiver in buses:
            report = next_error_frame(receiver)
            assert (report.arbitration_id, report.data[5]) == (BUS_OFF_REPORT, 16), receiver.channel
            assert receiver.state is can.BusState.ERROR, receiver.channel
        # Nothing more for anyone: the next thing each bus receives is the bus's next frame.
        adapter.inject(MSG_STANDARD, ident=0x321, data=b"\x05")
        for receiver in buses:
            msg = receiver.recv(LIMIT_S)
            assert msg is not None and not msg.is_error_frame, f"{receiver.channel}: {msg}"
            assert msg.arbitration_id == 0x321
            assert receiver.state is can.BusState.ACTIVE
