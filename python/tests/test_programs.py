"""The interface with other processes on a shared virtual bus: frames from the canhub tool
received through recv(timeout), python-can's logger recording canhub gen, and python-can's
player replaying a .log and an .asc into canhub dump."""

import signal
import time

import can

from conftest import LIMIT_S, PYTHON, run


def frames_of(lines):
    """The frame column of candump log lines: "(1.000000) port5 123#11" gives "123#11"."""
    return [line.split()[2] for line in lines if line.startswith("(")]


def test_frames_from_canhub_send_arrive_through_recv(shared_bus, tool):
    with can.Bus(interface="canhub", channel=0, bitrate=500_000) as port0:
        sent = run([tool, "send", "9", "123#11223344", "7FF#R", "1234#DEADBEEF", "100#"], shared_bus)
        assert sent.returncode == 0, sent.stderr
        got = [port0.recv(LIMIT_S) for _ in range(4)]
        assert None not in got, f"only {got} arrived"
        assert [(m.arbitration_id, m.is_extended_id, m.is_remote_frame, bytes(m.data)) for m in got] == [
            (0x123, False, False, b"\x11\x22\x33\x44"),
            (0x7FF, False, True, b""),
            (0x1234, True, False, b"\xde\xad\xbe\xef"),
            (0x100, False, False, b""),
        ]
        assert all(m.channel == "port0" and m.is_rx for m in got)
        assert port0.recv(0.2) is None


def logger_command(path):
    # -u: the logger's "Connected to" line reaches the pipe at once, which says its bus is open.
    return [PYTHON, "-u", "-m", "can.logger", "-i", "canhub", "-c", "0", "-b", "500000", "-f", str(path)]


def test_can_logger_records_canhub_gen(shared_bus, tool, tmp_path, background):
    count = 40
    log_file, asc_file = tmp_path / "gen.log", tmp_path / "gen.asc"
    loggers = [background(logger_command(path), shared_bus) for path in (log_file, asc_file)]
    for logger in loggers:
        assert logger.wait_for("out", "Connected to CanhubBus: canhub port0 at 500K"), logger.text("err")
    with can.Bus(interface="canhub", channel=1, bitrate=500_000) as witness:
        generated = run([tool, "gen", "3", "--count", str(count), "--rate", "400"], shared_bus)
        assert generated.returncode == 0, generated.stderr
        assert f"{count} frames sent, 0 send failures" in generated.stdout
        seen = [witness.recv(LIMIT_S) for _ in range(count)]
        assert None not in seen
    # The witness has every frame, and the loggers got them at the same moments. can.logger
    # cannot say when it has written one, and on Ctrl-C it drops what it has not read yet: it
    # is given a second, many times its need, before it is stopped.
    time.sleep(1.0)
    for logger in loggers:
        logger.process.send_signal(signal.SIGINT)
        assert logger.finish() == 0, logger.text("err")

    want = [(m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.dlc, bytes(m.data)) for m in seen]
    for path, reader in ((log_file, can.CanutilsLogReader), (asc_file, can.ASCReader)):
        with reader(str(path)) as log:
            got = [(m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.dlc, bytes(m.data)) for m in log]
        assert got == want, f"{path.name} holds other frames than canhub gen sent"
    # Each file names the port in its own way: canutils logs by its name, .asc by number + 1.
    lines = log_file.read_text().splitlines()
    assert len(lines) == count and all(" port0 " in line for line in lines)
    with can.ASCReader(str(asc_file)) as log:
        assert {m.channel for m in log} == {0}


def test_can_player_replays_a_log_into_canhub_dump(shared_bus, tool, tmp_path, background):
    frames = ["123#11223344", "7FF#R", "00001234#DEADBEEF", "100#", "000#0102030405060708"]
    log_file = tmp_path / "replay.log"
    log_file.write_text("".join(f"({1700000000 + i / 100:.6f}) port0 {frame}\n" for i, frame in enumerate(frames)))
    dump = background([tool, "dump", "-L", "--count", str(len(frames)), "--timeout", str(LIMIT_S), "5"], shared_bus)
    assert dump.wait_for("err", "listening"), dump.text("err")
    player = run([PYTHON, "-m", "can.player", "-i", "canhub", "-c", "0", "-b", "500000", str(log_file)], shared_bus)
    assert player.returncode == 0, player.stderr
    assert dump.finish() == 0, dump.text("err")
    assert frames_of(dump.lines["out"]) == frames
    assert all(" port5 " in line for line in dump.lines["out"])


def test_can_player_replays_the_asc_that_can_logger_writes(shared_bus, tool, tmp_path, background):
    # python/README.md's pair of commands: can.logger -f traffic.asc, then can.player traffic.asc. The
    # file is written by python-can's own .asc writer, the one can.logger uses for that name.
    frames = ["123#11223344", "7FF#R", "00001234#DEADBEEF", "100#"]
    asc_file = tmp_path / "traffic.asc"
    with can.Logger(str(asc_file)) as writer:
        for i, frame in enumerate(frames):
            ident, _, data = frame.partition("#")
            writer(
                can.Message(
                    timestamp=1700000000 + i / 100,
                    arbitration_id=int(ident, 16),
                    is_extended_id=len(ident) == 8,
                    is_remote_frame=data == "R",
                    data=None if data == "R" else bytes.fromhex(data),
                    channel="port0",
                )
            )
    dump = background([tool, "dump", "-L", "--count", str(len(frames)), "--timeout", str(LIMIT_S), "5"], shared_bus)
    assert dump.wait_for("err", "listening"), dump.text("err")
    player = run([PYTHON, "-m", "can.player", "-i", "canhub", "-c", "1", "-b", "500000", str(asc_file)], shared_bus)
    assert player.returncode == 0, player.stderr
    assert dump.finish() == 0, dump.text("err")
    assert frames_of(dump.lines["out"]) == frames


def test_can_logger_refuses_a_bad_bit_rate(shared_bus):
    logged = run([PYTHON, "-m", "can.logger", "-i", "canhub", "-c", "0", "-b", "400000"], shared_bus)
    assert logged.returncode != 0
    assert "valid bit rates: 1000000 500000" in logged.stderr


def test_can_player_skips_error_frames_with_one_warning(shared_bus, tool, tmp_path, background):
    # --error-frames hands the log's error frames to send() too: they are skipped, said once on
    # stderr, and the frames around them all go out (it ended in a FrameRefused traceback).
    lines = ["123#11", "20000080#0000000000000000", "7FF#R", "200001C0#0000000000100000", "100#22"]
    log_file = tmp_path / "errors.log"
    log_file.write_text("".join(f"({1700000000 + i / 100:.6f}) port0 {line}\n" for i, line in enumerate(lines)))
    dump = background([tool, "dump", "-L", "--count", "3", "--timeout", str(LIMIT_S), "5"], shared_bus)
    assert dump.wait_for("err", "listening"), dump.text("err")
    player = run(
        [PYTHON, "-m", "can.player", "--error-frames", "-i", "canhub", "-c", "0", "-b", "500000", str(log_file)],
        shared_bus,
    )
    assert player.returncode == 0, player.stderr
    assert "Traceback" not in player.stderr, player.stderr
    warnings = [line for line in player.stderr.splitlines() if "cannot send error frames" in line]
    assert len(warnings) == 1, player.stderr
    assert dump.finish() == 0, dump.text("err")
    assert frames_of(dump.lines["out"]) == ["123#11", "7FF#R", "100#22"]
