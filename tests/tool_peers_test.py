"""The host tool against the peers' own tools: python-can's log reader and writer, and
can-utils' log2asc, asc2log and log2long, with frames crossing real processes on the virtual
adapter's shared bus.

    tool_peers_test.py EMULATOR CANHUB

EMULATOR is empty natively, or build/win64/wine-run.sh for the Windows build. Run with Debian's
/usr/bin/python3, which sees python3-can. Every process runs under a time limit; no check
depends on how fast anything runs.
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import can

EMULATOR = sys.argv[1] if len(sys.argv) > 1 else ""
CANHUB = sys.argv[2] if len(sys.argv) > 2 else ""
# Seconds any one process may take. Under Wine every frame between processes crosses the one
# wineserver that the parallel tests share: with a busy loop on every core a run of 20,000
# frames took more than 60 s there, so the Windows build's processes get three times as long.
LIMIT = 180 if EMULATOR else 60

# The frames every crossing uses: standard, remote requests with and without a length, an
# extended identifier, no data, eight bytes.
FRAMES = ["123#11223344", "7FF#R4", "00001234#DEADBEEF", "005#", "100#0102030405060708", "7FF#R"]


def tool_command(*args):
    command = [CANHUB, *args]
    return [EMULATOR, *command] if EMULATOR else command


def frame_of(message):
    """A python-can message in cansend syntax, as the tool writes it."""
    ident = "%08X" % message.arbitration_id if message.is_extended_id else "%03X" % message.arbitration_id
    if message.is_remote_frame:
        return ident + "#R" + (str(message.dlc) if message.dlc else "")
    return ident + "#" + message.data.hex().upper()


def frames_of_log(text):
    """The frame column of candump log lines."""
    return [line.split()[2] for line in text.replace("\r", "").splitlines() if line.strip()]


class Peers(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.env = dict(os.environ)
        # A bus of this test's own, so parallel tests never meet it.
        self.env["CANHUB_VIRTUAL_BUS"] = "peers-%d-%d" % (os.getpid(), random.randrange(1 << 30))
        self.background = []

    def tearDown(self):
        for process in self.background:
            if process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(self.work)

    def path(self, name):
        return os.path.join(self.work, name)

    def run_tool(self, *args, stdin=None, want=0):
        result = subprocess.run(tool_command(*args), input=stdin, capture_output=True, text=True, env=self.env,
                                timeout=LIMIT)
        self.assertEqual(result.returncode, want, "canhub %s: stderr %s" % (" ".join(args), result.stderr))
        return result

    def start_dump(self, name, *args, own_group=False):
        """A dump in the background writing to the file `name`; returns once its ports are open.
        With own_group, natively in a process group of its own (for a dump the test stops)."""
        out = open(self.path(name), "w")
        err = open(self.path(name + ".err"), "w")
        # A stopped process in this test's group dies of the SIGHUP the kernel sends when that
        # group is orphaned (the shell job that started the test run in the background ended);
        # a group of its own stays joined to the session through this process.
        group = {"process_group": 0} if own_group and os.name == "posix" else {}
        process = subprocess.Popen(tool_command("dump", "--timeout", "30", *args), stdout=out, stderr=err,
                                   env=self.env, **group)
        out.close()
        err.close()
        self.background.append(process)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(self.path(name + ".err")) as f:
                if "listening" in f.read():
                    return process
            if process.poll() is not None:
                break
            time.sleep(0.05)
        self.fail("dump %s never started listening" % name)

    def finish(self, process, name, want=0):
        process.wait(timeout=LIMIT)
        with open(self.path(name + ".err")) as f:
            err = f.read()
        self.assertEqual(process.returncode, want, "dump %s: stderr %s" % (name, err))
        with open(self.path(name)) as f:
            return f.read().replace("\r", ""), err

    def test_python_can_reads_every_field_of_dump_log(self):
        before = time.time()
        dump = self.start_dump("dump.log", "-L", "--count", str(len(FRAMES)), "2")
        self.run_tool("send", "0", *FRAMES)
        text, _ = self.finish(dump, "dump.log")
        after = time.time()
        want = [
            (0x123, False, False, 4, b"\x11\x22\x33\x44"),
            (0x7FF, False, True, 4, None),
            (0x1234, True, False, 4, b"\xde\xad\xbe\xef"),
            (0x005, False, False, 0, b""),
            (0x100, False, False, 8, bytes(range(1, 9))),
            (0x7FF, False, True, 0, None),
        ]
        for reader in (can.CanutilsLogReader(self.path("dump.log")), can.LogReader(self.path("dump.log"))):
            messages = list(reader)
            self.assertEqual(len(messages), len(want), text)
            previous = 0.0
            for message, (ident, extended, remote, dlc, data) in zip(messages, want):
                self.assertEqual(message.arbitration_id, ident, text)
                self.assertEqual(message.is_extended_id, extended, text)
                self.assertEqual(message.is_remote_frame, remote, text)
                self.assertEqual(message.dlc, dlc, text)
                if data is not None:
                    self.assertEqual(bytes(message.data), data, text)
                self.assertEqual(message.channel, "port2")
                # Wall-clock stamps taken while the frames arrived, never going back.
                self.assertGreaterEqual(message.timestamp, before - 1, text)
                self.assertLessEqual(message.timestamp, after + 1, text)
                self.assertGreaterEqual(message.timestamp, previous, text)
                previous = message.timestamp
        # can-utils' converters read every line as well.
        asc = subprocess.run(["log2asc", "-I", self.path("dump.log"), "port2"], capture_output=True, text=True,
                             timeout=LIMIT)
        self.assertEqual(asc.returncode, 0, asc.stderr)
        self.assertEqual(sum(1 for line in asc.stdout.splitlines() if " Rx " in line), len(FRAMES), asc.stdout)
        with open(self.path("dump.log")) as f:
            long = subprocess.run(["log2long"], stdin=f, capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual(long.returncode, 0, long.stderr)
        self.assertEqual(len([l for l in long.stdout.splitlines() if l.strip()]), len(FRAMES), long.stdout)

    def replay_and_dump(self, name, replay_args, want, stdin=None):
        """Replays through one process into a dump in another; the dump must see `want`, each once, in
        order: a marker sent afterwards must be the next frame it sees."""
        dump = self.start_dump(name, "-L", "--count", str(len(want) + 1), "5")
        result = self.run_tool("replay", *replay_args, stdin=stdin)
        self.run_tool("send", "0", "6AA#A5")
        text, _ = self.finish(dump, name)
        self.assertEqual(frames_of_log(text), want + ["6AA#A5"], text)
        return result

    def test_python_can_writer_log_replays_each_frame_once_in_order(self):
        messages = [
            can.Message(timestamp=1.0, arbitration_id=0x123, is_extended_id=False, data=b"\x11\x22", is_rx=True),
            can.Message(timestamp=1.01, arbitration_id=0x1234, is_extended_id=True, data=b"\xab", is_rx=False),
            can.Message(timestamp=1.02, arbitration_id=0x7FF, is_extended_id=False, is_remote_frame=True, dlc=0),
            can.Message(timestamp=1.03, arbitration_id=0x042, is_extended_id=False, data=b""),
            # Lines the host frame cannot carry: skipped and counted.
            can.Message(timestamp=1.04, arbitration_id=0x100, is_extended_id=False, is_fd=True, data=bytes(12)),
            can.Message(timestamp=1.05, is_error_frame=True),
            can.Message(timestamp=1.06, arbitration_id=0x00000123, is_extended_id=True, data=b"\x01"),
            can.Message(timestamp=1.07, arbitration_id=0x12345678, is_extended_id=True, data=b"\x02"),
            can.Message(timestamp=1.08, arbitration_id=0x0FF, is_extended_id=False, data=bytes(range(8))),
        ]
        writer = can.CanutilsLogWriter(self.path("python.log"), channel="vcan0")
        for message in messages:
            writer.on_message_received(message)
        writer.stop()
        want = ["123#1122", "00001234#AB", "7FF#R", "042#", "0FF#0001020304050607"]
        result = self.replay_and_dump("python-replay.log", ["--no-timing", self.path("python.log"), "vcan0=0"], want)
        self.assertIn("canhub replay: 5 frames sent, 4 lines skipped, 0 send failures", result.stdout)
        self.assertIn("1 CAN FD, 1 identifier above FFFF, 1 error frame, 1 extended identifier at or below 7FF",
                      result.stderr)
        self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)

    def test_error_frames_in_dump_log_are_error_frames_to_python_can_and_can_utils(self):
        # A replay puts a bus-off and heavy errors on the bus as adapter statuses; the dump in
        # another process logs them as candump's error frames, which python-can reads as error
        # frames (it knows one by the error flag with the bus-error class) and log2asc as ErrorFrame.
        with open(self.path("errors.log"), "w") as f:
            f.write("(1.0) port0 123#11\n(1.1) port0 200001C0#0000000000100000\n"
                    "(1.2) port0 20000084#000C000000040000\n(1.3) port0 456#22\n")
        before = time.time()
        dump = self.start_dump("errors-dump.log", "-L", "--count", "2", "3")
        result = self.run_tool("replay", "--no-timing", self.path("errors.log"), "port0=0")
        self.assertIn("2 error frames sent as adapter statuses", result.stdout)
        text, _ = self.finish(dump, "errors-dump.log")
        messages = list(can.CanutilsLogReader(self.path("errors-dump.log")))
        self.assertEqual([m.is_error_frame for m in messages], [False, True, True, False], text)
        self.assertEqual([m.arbitration_id for m in messages if not m.is_error_frame], [0x123, 0x456], text)
        previous = before - 1
        for message in messages:
            self.assertGreaterEqual(message.timestamp, previous, text)
            previous = message.timestamp
        asc = subprocess.run(["log2asc", "-I", self.path("errors-dump.log"), "-O", self.path("errors.asc"), "port3"],
                             capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual(asc.returncode, 0, asc.stderr)
        with open(self.path("errors.asc")) as f:
            converted = f.read()
        self.assertEqual(converted.count("ErrorFrame"), 2, converted)
        # ASC keeps no error class, so asc2log writes a bare bus error back: no adapter status
        # stands for it, and the replay skips and counts it.
        back = subprocess.run(["asc2log", "-I", self.path("errors.asc"), "-O", self.path("errors-back.log")],
                              capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual(back.returncode, 0, back.stderr)
        result = self.run_tool("replay", "--no-timing", self.path("errors-back.log"), "0")
        self.assertIn("canhub replay: 2 frames sent, 2 lines skipped, 0 send failures", result.stdout)
        self.assertIn("2 error frame; first at", result.stderr)

    def test_asc2log_log_replays_each_frame_once_in_order(self):
        lines = ["(1700000000.%06d) port0 %s" % (i * 1000, frame) for i, frame in enumerate(FRAMES)]
        with open(self.path("source.log"), "w") as f:
            f.write("\n".join(lines) + "\n")
        asc = subprocess.run(["log2asc", "-I", self.path("source.log"), "-O", self.path("source.asc"), "port0"],
                             capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual(asc.returncode, 0, asc.stderr)
        back = subprocess.run(["asc2log", "-I", self.path("source.asc"), "-O", self.path("asc2log.log")],
                              capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual(back.returncode, 0, back.stderr)
        with open(self.path("asc2log.log")) as f:
            converted = f.read()
        self.assertTrue(all(line.endswith(" R") for line in converted.splitlines()), converted)
        self.replay_and_dump("asc-replay.log", ["--no-timing", self.path("asc2log.log"), "0"], FRAMES)

    def test_a_pipe_is_replayed_as_it_comes_in_one_pass(self):
        # With the log's timing, from standard input: the replay cannot rewind, so one pass must do.
        dump = self.start_dump("pipe.log", "-L", "--count", str(len(FRAMES)), "5")
        replay = subprocess.Popen(tool_command("replay", "-", "0"), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=self.env)
        self.background.append(replay)
        for i, frame in enumerate(FRAMES):
            replay.stdin.write("(1700000000.%06d) port0 %s\n" % (i * 20000, frame))
            replay.stdin.flush()
            time.sleep(0.02)
        replay.stdin.close()
        replay.wait(timeout=LIMIT)
        out, err = replay.stdout.read(), replay.stderr.read()
        self.assertEqual(replay.returncode, 0, err)
        self.assertIn("canhub replay: %d frames sent, 0 lines skipped, 0 send failures" % len(FRAMES), out)
        text, _ = self.finish(dump, "pipe.log")
        self.assertEqual(frames_of_log(text), FRAMES, text)

    def test_a_slow_reader_loss_is_reported_not_hidden(self):
        # The dump's output is not read until every frame is sent; its small buffer overflows. Every
        # frame is either written or counted as lost, and the exit status says frames were lost.
        sent = 20000
        self.env["CANHUB_VIRTUAL_BUS_UNPACED"] = "1"
        dump = subprocess.Popen(tool_command("dump", "-L", "-d", "--buffer", "256", "-T", "3000",
                                             "--timeout", str(LIMIT - 10), "5"),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        self.background.append(dump)
        deadline = time.monotonic() + 30
        err = b""
        while b"listening" not in err and time.monotonic() < deadline:
            chunk = os.read(dump.stderr.fileno(), 4096)
            if not chunk:
                break
            err += chunk
        self.assertIn(b"listening", err)
        gen = self.run_tool("gen", "0", "--count", str(sent), "--rate", "100000", "--length", "8")
        self.assertIn("%d frames sent, 0 send failures" % sent, gen.stdout)
        out, rest = dump.communicate(timeout=LIMIT)
        err = (err + rest).decode().replace("\r", "")
        written = len(out.splitlines())
        summary = [line for line in err.splitlines() if "lost" in line and "in all" in line]
        self.assertEqual(len(summary), 1, err)
        lost = int(summary[0].split("lost ")[1].split(" ")[0])
        self.assertGreater(lost, 0, err)
        self.assertEqual(written + lost, sent, err)
        self.assertEqual(dump.returncode, 1, err)
        # The drop monitor said so while it happened, too.
        self.assertTrue(any("buffer was full" in line for line in err.splitlines()), err)

    @unittest.skipIf(EMULATOR or not hasattr(signal, "SIGSTOP"), "stops a native process")
    def test_the_virtual_bus_loss_of_a_stalled_reader_is_reported(self):
        # A dump stopped while the bus carries more than its ring holds: when it runs again, the
        # virtual adapter has dropped the oldest frames for it, and the dump reports that loss,
        # read through the adapter's control API.
        sent = 10000
        self.env["CANHUB_VIRTUAL_BUS_UNPACED"] = "1"
        dump = self.start_dump("stalled.log", "-L", "-d", "-T", "2000", "5", own_group=True)
        os.kill(dump.pid, signal.SIGSTOP)
        try:
            self.run_tool("gen", "0", "--count", str(sent), "--rate", "100000", "--length", "8")
        finally:
            os.kill(dump.pid, signal.SIGCONT)
        text, err = self.finish(dump, "stalled.log", want=1)
        written = len(text.splitlines())
        summary = [line for line in err.splitlines() if "in all" in line]
        self.assertEqual(len(summary), 1, err)
        bus = int(summary[0].split(", ")[-1].split(" ")[0])
        self.assertGreater(bus, 0, err)
        self.assertEqual(written + bus, sent, err)
        self.assertTrue(any("on the virtual adapter's bus, its reader fell behind" in line for line in err.splitlines()),
                        err)
        # The cause is said at the end too, and no fault is blamed for it.
        self.assertTrue(summary[0].endswith("on the virtual adapter's bus (its reader fell behind)"), err)
        self.assertNotIn("drop fault", err)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
