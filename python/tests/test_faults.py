"""Faults on the virtual bus as a host sees them: python-can's bus in this process is the host,
and the faults are posted from another process (the canhub tool) or from this one through
can_canhub.fault. One row per fault: what the host sees while it is in force, and that the bus
carries frames both ways once it has ended, with nothing lost beyond what the fault drops."""

import time

import can
import pytest

from can_canhub import fault
from conftest import LIMIT_S, run

CAN_ERR_BUSOFF = 0x40


def post(tool, env, *words):
    done = run([tool, "fault", *words], env)
    assert done.returncode == 0, done.stderr
    return done


def wait_until_no_fault(tool, env):
    """Bounded: the faults in force end by their own time."""
    deadline = time.monotonic() + LIMIT_S
    while time.monotonic() < deadline:
        listed = post(tool, env, "list")
        if listed.stdout.startswith("no fault in force"):
            return
        time.sleep(0.05)
    pytest.fail(f"faults still in force: {listed.stdout}")


QUIET_S = 0.5  # how long no further report must come before the reports are taken as complete


def error_frames(port, timeout):
    """The error frames that arrive within timeout, stopping at the first data frame, or once
    QUIET_S passes without another after the first."""
    got = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        wait = deadline - time.monotonic() if not got else min(QUIET_S, deadline - time.monotonic())
        message = port.recv(max(wait, 0.01))
        if message is None or not message.is_error_frame:
            break
        got.append(message)
    return got


def carries_frames_both_ways(port, tool, env, background):
    """A frame from another process reaches the host, and one from the host reaches another."""
    sent = run([tool, "send", "3", "7AB#0102"], env)
    assert sent.returncode == 0, sent.stderr
    message = port.recv(LIMIT_S)
    while message is not None and message.is_error_frame:
        message = port.recv(LIMIT_S)
    assert message is not None and message.arbitration_id == 0x7AB and bytes(message.data) == b"\x01\x02"
    dump = background([tool, "dump", "5", "-n", "1", "--timeout", str(LIMIT_S)], env)
    assert dump.wait_for("err", "listening on"), dump.text("err")
    port.send(can.Message(arbitration_id=0x123, data=b"\x11", is_extended_id=False))
    assert dump.finish() == 0, dump.text("err")
    assert "123   [1]  11" in dump.text("out"), dump.text("out")


@pytest.fixture
def host(shared_bus):
    with can.Bus(interface="canhub", channel=0, bitrate=500_000) as port:
        yield port


def test_write_fail_answers_sends_with_its_status_then_the_bus_carries_again(host, shared_bus, tool, background):
    # More failures than the driver's 101 attempts: the send fails with the status in errno.
    post(tool, shared_bus, "write-fail", "0x0040", "--count", "500")
    with pytest.raises(can.CanOperationError) as refused:
        host.send(can.Message(arbitration_id=0x100, data=b"\x01", is_extended_id=False))
    assert refused.value.error_code == 0x0040
    post(tool, shared_bus, "clear")
    carries_frames_both_ways(host, tool, shared_bus, background)


def test_write_fail_within_the_retries_is_waited_out(host, shared_bus, tool, background):
    post(tool, shared_bus, "write-fail", "0x0040", "--count", "3")
    dump = background([tool, "dump", "5", "-n", "1", "--timeout", str(LIMIT_S)], shared_bus)
    assert dump.wait_for("err", "listening on"), dump.text("err")
    host.send(can.Message(arbitration_id=0x101, data=b"\x02", is_extended_id=False))
    assert dump.finish() == 0
    assert "101   [1]  02" in dump.text("out")
    assert fault.counters()["applied"] >= 3


def test_busoff_reports_bus_off_reinitialises_and_refuses_writes(host, shared_bus, tool, adapter, background):
    inits = adapter.counters().init_calls
    post(tool, shared_bus, "busoff", "--for", "1500")
    with pytest.raises(can.CanOperationError) as refused:
        host.send(can.Message(arbitration_id=0x100, is_extended_id=False))
    assert refused.value.error_code == 0x0010
    frames = error_frames(host, LIMIT_S)
    assert frames and frames[0].arbitration_id & CAN_ERR_BUSOFF, frames
    # The driver's recovery re-initialised the adapter (the receive's, and the send's every
    # 20th refused attempt).
    assert adapter.counters().init_calls > inits
    wait_until_no_fault(tool, shared_bus)
    carries_frames_both_ways(host, tool, shared_bus, background)


# The driver gives a re-initialised bus up to 1000 ms before its receive reports the bus-off;
# nothing is sent meanwhile that could cut the wait short. That wait ends no earlier than its
# deadline on CLOCK_MONOTONIC, taken after `started`, and time.monotonic is that clock (this
# suite runs natively only), so the span is at least the full wait: a timer there never wakes
# early. The only error is time.monotonic's float, which rounds the span by tens of nanoseconds
# at most, even after years of uptime; hence a microsecond of room. A lower bound only: a slow
# machine makes the span longer.
BUS_OFF_WAIT_S = 1.0
SETTLE_S = BUS_OFF_WAIT_S - 1e-6


def test_heavy_errors_on_reads_turn_into_bus_off_by_the_twelfth(host, shared_bus, tool, background):
    started = time.monotonic()
    post(tool, shared_bus, "heavy", "--count", "12")
    frames = error_frames(host, LIMIT_S)
    assert frames and frames[0].arbitration_id & CAN_ERR_BUSOFF, frames
    assert time.monotonic() - started >= SETTLE_S
    carries_frames_both_ways(host, tool, shared_bus, background)


@pytest.mark.parametrize(
    "words, status_byte, count",
    [
        (["light", "--as-message", "--count", "2"], 0x04, 2),
        (["heavy", "--as-message", "--count", "1"], 0x08, 1),
        (["status", "0x02"], 0x02, 1),
    ],
)
def test_status_messages_reach_the_host(host, shared_bus, tool, background, words, status_byte, count):
    post(tool, shared_bus, *words)
    frames = error_frames(host, 2.0)
    assert len(frames) == count, frames
    carries_frames_both_ways(host, tool, shared_bus, background)


def test_silent_bus_loses_writes_then_carries_again(host, shared_bus, tool, background):
    post(tool, shared_bus, "silent", "--for", "1000")
    sent = run([tool, "send", "3", "555#55"], shared_bus)
    assert sent.returncode == 0, sent.stderr  # taken, as a bus with no node acknowledging does
    wait_until_no_fault(tool, shared_bus)
    assert host.recv(0.2) is None
    carries_frames_both_ways(host, tool, shared_bus, background)


def test_drop_loses_one_frame_in_n_and_counts_it(host, shared_bus, tool, adapter, background):
    before = adapter.counters()
    lost, dropped = before.bus_lost, before.bus_dropped_by_fault
    post(tool, shared_bus, "drop", "2", "--count", "5")
    sent = run([tool, "gen", "3", "--count", "10", "-g", "1"], shared_bus)
    assert sent.returncode == 0, sent.stderr
    got = []
    while len(got) < 5:
        message = host.recv(LIMIT_S)
        assert message is not None, f"only {len(got)} frames arrived"
        got.append(message)
    # Frames 2, 4, ... 10 are dropped: the last drop is counted when the receiving thread takes
    # frame 10, a millisecond (gen's gap) after frame 9 arrived here, so it is waited for.
    deadline = time.monotonic() + LIMIT_S
    while adapter.counters().bus_lost - lost < 5 and time.monotonic() < deadline:
        time.sleep(0.01)
    after = adapter.counters()
    assert after.bus_lost - lost == 5
    # Counted apart as the fault's too: none of the five is a reader that fell behind.
    assert after.bus_dropped_by_fault - dropped == 5
    carries_frames_both_ways(host, tool, shared_bus, background)


def test_slow_reads_are_paused_and_counted(host, shared_bus, tool, background):
    before = fault.counters()["applied"]
    post(tool, shared_bus, "slow", "read", "50", "--count", "4")
    carries_frames_both_ways(host, tool, shared_bus, background)
    # The host's receive thread reads on, so the four slowed reads may still be under way.
    deadline = time.monotonic() + LIMIT_S
    while fault.counters()["applied"] - before < 4 and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(QUIET_S)  # and no fifth comes
    assert fault.counters()["applied"] - before == 4


def test_a_fault_posted_from_python_reaches_another_process(host, shared_bus, tool):
    name = shared_bus["CANHUB_VIRTUAL_BUS"]
    fault.write_fail(0x0040, bus=name, for_ms=5000)
    sent = run([tool, "send", "3", "123#11"], shared_bus)
    assert sent.returncode == 1 and "adapter status 0x0040" in sent.stderr, sent.stderr
    fault.clear(bus=name)
    sent = run([tool, "send", "3", "123#11"], shared_bus)
    assert sent.returncode == 0, sent.stderr
    assert host.recv(LIMIT_S).arbitration_id == 0x123


def test_a_fault_for_another_bus_is_refused_not_moved_to(host, shared_bus):
    with pytest.raises(fault.FaultError, match="another bus"):
        fault.busoff(bus="some-other-bus", for_ms=100)


def test_busoff_posted_from_the_host_itself_reaches_its_own_bus(host, shared_bus, tool, background):
    # The pytest example of docs/recovery-testing.md: the host's own process posts, on its own bus.
    started = time.monotonic()
    fault.busoff(for_ms=200)
    frames = error_frames(host, LIMIT_S)
    assert frames and frames[0].arbitration_id & CAN_ERR_BUSOFF, frames
    assert time.monotonic() - started >= SETTLE_S
    wait_until_no_fault(tool, shared_bus)
    carries_frames_both_ways(host, tool, shared_bus, background)
