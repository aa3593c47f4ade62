"""`canhub serve` against bad clients: each row is one way a client breaks the protocol or holds
the server, and each such client is cut off alone, with its reason on stderr, while a good
client on the same channel goes on getting the bus's frames and the server goes on serving.
Then a client that reads too slowly: its frames are dropped and counted (on SIGUSR1 and in the
summary), it is not cut off, and the bus never waits for it.

    serve_bad_input_test.py CANHUB [EMULATOR]

EMULATOR is build/win64/wine-run.sh for the Windows build: the server and the tool's other
processes are then Windows ones under Wine, and the clients native ones reaching them over TCP.

Every wait is bounded; the time limits of the server are given short (1 s) so the rows end soon.
"""

import os
import re
import signal
import socket
import sys
import time
import unittest

import serve_test_lib
from serve_test_lib import LIMIT, ServeCase

LIMITS = ("--idle-timeout", "1", "--write-timeout", "1", "--max-clients", "1100")


class BadInput(ServeCase):
    def probe(self, reader, n):
        """A frame from another process reaches the good client: the bus and the server go on."""
        frame = "%03X#%02X" % (0x100 + n, n)
        self.run_tool("send", "1", frame)
        self.assertEqual(reader.frames(1), [frame])

    def wait_cut(self, text):
        self.wait_for("cut off: " + text, lambda: text in self.text_of("serve.out.err"))

    def closed_by_server(self, s):
        """True once the server has closed the connection (what it said before is skipped)."""
        s.settimeout(LIMIT)
        try:
            while s.recv(65536):
                pass
        except ConnectionResetError:
            pass
        return True

    def test_bad_arguments(self):
        # One row per refusal: exit 2, one line naming what is wrong, nothing listening.
        rows = [
            ((), "no port given"),
            (("16",), "port"),
            (("0", "0"), "port 0 given twice"),
            (("--listen", "localhost:0", "0"), "not an IPv4 address"),
            (("--listen", "127.0.0.1", "0"), "is not HOST:PORT"),
            (("--listen", "127.0.0.1:65536", "0"), "listening port"),
            (("--listen", "127.0.0.256:0", "0"), "not an IPv4 address"),
            (("--queue", "1", "0"), "queue"),
            (("--max-clients", "0", "0"), "client limit"),
            (("--max-line", "10", "0"), "line limit"),
            (("--idle-timeout", "0", "0"), "idle timeout"),
            (("--bogus", "0"), "unknown option"),
        ]
        for args, words in rows:
            with self.subTest(args=args):
                result = self.run_tool("serve", *args, want=2)
                lines = result.stderr.replace("\r", "").splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn(words, lines[0])
                self.assertTrue(lines[0].startswith("canhub serve: "), lines[0])

    def test_a_taken_port(self):
        # Another program listens on the port: exit 1 and one line that says so, on every system.
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sockets.append(taken)
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        result = self.run_tool("serve", "--listen", "127.0.0.1:%d" % port, "0", want=1)
        lines = result.stderr.replace("\r", "").splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("canhub serve: cannot listen on 127.0.0.1:%d: " % port), lines[0])
        self.assertIn("address already in use", lines[0].lower())

    def test_each_bad_client_is_cut_off_alone(self):
        _, port = self.start_serve(*LIMITS)
        good, reader = self.connect(port, "port0", "rawmode")
        # One row per bad client: what it sends, and the reason the server gives.
        rows = [
            # A message past the 1 KiB line limit, whole or still open.
            (b"< send 123 1 " + b"1 " * 600 + b">", "sent a message longer than 1024 bytes"),
            (b"< send 123 8 " + b"11 " * 400, "sent a message longer than 1024 bytes"),
            # Binary data, inside a message and between messages.
            (b"< send \x00\xff >", "sent binary data (byte 0x00)"),
            (b"< echo >\x80", "sent text outside a message"),
            # Text that is no message at all, and a message inside another.
            (b"GET / HTTP/1.0\r\n\r\n", "sent text outside a message"),
            (b"< send < echo > >", "sent a '<' inside a message"),
            # Half a message, held open past the idle limit.
            (b"< send 123 1", "held half a message for 1 s"),
        ]
        for n, (data, reason) in enumerate(rows):
            with self.subTest(reason=reason, data=data[:20]):
                bad, _ = self.connect(port, "port0")
                before = self.text_of("serve.out.err").count(reason)
                bad.sendall(data)
                self.assertTrue(self.closed_by_server(bad))
                self.wait_for(reason, lambda: self.text_of("serve.out.err").count(reason) > before)
                self.probe(reader, n)
        # A protocol error that is no breach is answered, and the connection goes on.
        other, other_reader = self.connect(port, "port0")
        other.sendall(b"< send 123 9 >< send XYZ 0 >< isotpmode >< open port0 >< echo >")
        self.assertRegex(other_reader.message(), r"^< error '9' is not a length 0\.\.8")
        self.assertRegex(other_reader.message(), r"^< error 'XYZ' is not an identifier")
        self.assertRegex(other_reader.message(), r"^< error the ISO-TP mode does not map")
        self.assertRegex(other_reader.message(), r"^< error a channel is open already")
        self.assertEqual(other_reader.message(), "< echo >")
        self.probe(reader, 99)
        err = self.stop_serve()
        self.assertRegex(err, r"\(%d cut off\)" % len(rows))

    def test_a_thousand_idle_connections(self):
        _, port = self.start_serve(*LIMITS)
        good, reader = self.connect(port, "port0", "rawmode")
        idle = []
        for _ in range(1000):
            s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
            self.sockets.append(s)
            idle.append(s)
        # The good client is served while they are all there.
        self.probe(reader, 1)
        self.wait_for("1000 idle connections cut off",
                      lambda: self.text_of("serve.out.err").count("cut off: opened no channel within 1 s") >= 1000)
        for s in idle:
            self.assertTrue(self.closed_by_server(s))
        self.probe(reader, 2)
        # Past the client limit a connection is refused, with the reason on both ends.
        self.stop_serve()
        _, port = self.start_serve("--max-clients", "2")
        kept = [self.connect(port)[0] for _ in range(2)]
        refused = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        self.sockets.append(refused)
        self.assertEqual(refused.recv(100).strip(), b"< error too many clients >")
        self.wait_for("refusal said", lambda: "refused: 2 clients already" in self.text_of("serve.out.err"))
        kept[0].close()
        self.stop_serve()

    def test_a_client_that_never_reads(self):
        _, port = self.start_serve(*LIMITS, "--queue", "16")
        good, reader = self.connect(port, "port0", "rawmode")
        # A small receive window, so the system's buffers fill soon.
        deaf, _ = self.connect(port, "port0", "rawmode", receive_buffer=4096)
        gen = self.start("gen.out", "gen", "-g", "0", "-n", "1000000", "1")
        # The good client reads all along.
        self.wait_for("the deaf client cut off", lambda: reader.frames(64) and "cut off: took no data for 1 s"
                      in self.text_of("serve.out.err"))
        gen.send_signal(signal.SIGINT)
        gen.wait(timeout=LIMIT)
        self.probe_after_flood(reader)
        err = self.stop_serve()
        self.assertRegex(err, r"took no data for 1 s with its queue full \(it does not read\): \d+ frames to it, "
                              r"0 from it, [1-9]\d* dropped")

    def probe_after_flood(self, reader):
        """After a flood, a probe frame reaches the client once its backlog is read: the frames
        the server queues for it while its queue is still full are dropped, so the probe is
        sent again each second until one arrives (bounded)."""
        deadline = time.monotonic() + LIMIT
        probes = 0
        read = 0
        while time.monotonic() < deadline:
            self.run_tool("send", "1", "7AB#0102")
            probes += 1
            frames = reader.frames(1 << 30, limit=1)
            read += len(frames)
            if "7AB#0102" in frames:
                return
        self.fail("the probe never came: %d probes sent, %d frames read meanwhile; serve said: %s"
                  % (probes, read, self.text_of("serve.out.err")[-2000:]))

    def test_a_slow_client_loses_frames_counted_and_stays(self):
        # Windows has no SIGUSR1: there the figures come every half second.
        figures = ("--stats", "0.5") if self.emulator else ()
        # A write time limit far past the burst (which may take up to LIMIT, under Wine with load):
        # this client falls behind, it does not stop.
        _, port = self.start_serve("--write-timeout", str(2 * LIMIT), *figures, "--queue", "16", ports=("0",))
        slow, slow_reader = self.connect(port, "port0", "rawmode", receive_buffer=4096)
        # It reads nothing while a burst of far more than the system's buffers and its queue
        # hold goes by (20,000 frames are some 900 KB of text), so frames must be dropped, and
        # the bus must not wait for it: gen gets every frame out.
        count = 20000
        gen = self.start("gen.out", "gen", "-g", "0", "-n", str(count), "1")
        self.finish(gen, "gen.out")
        self.assertIn("%d frames sent, 0 send failures" % count, self.text_of("gen.out"))
        if not self.emulator:
            os.kill(self.serve.pid, signal.SIGUSR1)
        self.wait_for("figures", lambda: re.search(r"port0 raw\): \d+ frames to it, 0 from it, [1-9]\d* dropped",
                                                   self.text_of("serve.out.err")))
        # Then it reads again, and gets the frames after the loss.
        self.probe_after_flood(slow_reader)
        err = self.stop_serve()
        self.assertNotIn("cut off:", err)
        self.assertIn("(0 cut off)", err)
        self.assertRegex(err, r"[1-9]\d* frames dropped for slow clients")

if __name__ == "__main__":
    serve_test_lib.ServeCase.take_arguments(sys.argv)
    unittest.main(verbosity=2)
