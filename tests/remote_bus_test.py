"""The virtual adapter on a remote bus (CANHUB_VIRTUAL_BUS=socketcand://HOST:PORT/CHANNEL):
`canhub serve` on a virtual bus of the test's own, and tool processes whose virtual adapter
joins it over 127.0.0.1 as a socketcand client. Natively: frames both ways in order with nothing
lost, the server killed and started again (said once, sends refused with 0x0800 meanwhile, the
client back afterwards), and hostile servers that each get cut off with a reason and no crash.
For the Windows build (EMULATOR given) the same with every process under Wine but the server
that is killed, a native one (see test_server_gone_and_back), and then a
native `canhub serve` and native `canhub dump`/`send` meet `canhub.exe dump`/`send` under Wine
through it (which needs NATIVE_CANHUB; without it that case is skipped and so, with 77, the test).

Usage: remote_bus_test.py CANHUB [EMULATOR NATIVE_CANHUB]
"""

import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import serve_test_lib
from serve_test_lib import LIMIT, ServeCase, frames_of_log

NATIVE = ""  # the native tool, for the Windows build's test


def gen_frames(text):
    """The frames `canhub gen -v` printed, as ID#DATA."""
    return ["%s#%s" % (line.split()[1], "".join(line.split()[3:]))
            for line in text.splitlines() if line.strip().startswith("port")]


def thread_states(pid):
    """Each thread of a running process with its state and the kernel function it waits in."""
    lines = []
    try:
        tids = sorted(os.listdir("/proc/%d/task" % pid), key=int)
    except OSError as error:
        return "(none to read: %s)" % error
    for tid in tids:
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "comm") as f:
                name = f.read().strip()
            with open(base + "stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(base + "wchan") as f:
                waits_in = f.read().strip() or "-"
        except OSError:
            continue  # ended meanwhile
        lines.append("  thread %s (%s): state %s, waiting in %s" % (tid, name, state, waits_in))
    return "\n".join(lines)


def log_frames(text):
    """candump log lines' frames without the port's name."""
    return [frame.split("#")[0].lstrip("0").rjust(3, "0") + "#" + frame.split("#")[1] for frame in frames_of_log(text)]


class RemoteCase(ServeCase):
    def url(self, port):
        return "socketcand://127.0.0.1:%d/port0" % port

    def start_client(self, name, port, *args):
        """A tool process whose virtual adapter is on the served bus's port0."""
        env = dict(self.env)
        env["CANHUB_VIRTUAL_BUS"] = self.url(port)
        command = self.tool(*args)
        out = open(self.path(name), "w")
        err = open(self.path(name + ".err"), "w")
        process = subprocess.Popen(command, stdout=out, stderr=err, env=env)
        out.close()
        err.close()
        self.background.append(process)
        return process

    def assert_clean(self, name):
        err = self.text_of(name + ".err")
        self.assertNotRegex(err, r"Sanitizer|runtime error|Segmentation|Aborted", err)
        return err


class Native(RemoteCase):
    """Every process of one build: natively all native, for the Windows build all under Wine."""

    def test_frames_both_ways_in_order(self):
        count = 2000
        _, port = self.start_serve()
        # The client's frames reach a dump on the served bus, in order, none lost.
        dump = self.start_dump("local.log", "-L", "--count", str(count), "0")
        gen = self.start_client("gen.out", port, "gen", "-g", "0", "-n", str(count), "-I", "i", "-D", "i", "-l", "8",
                                "-v", "0")
        self.assertEqual(gen.wait(timeout=LIMIT), 0, self.text_of("gen.out.err"))
        sent = gen_frames(self.text_of("gen.out"))
        self.assertEqual(len(sent), count)
        self.assertEqual(log_frames(self.finish(dump, "local.log")), sent)
        self.assertIn("%d frames sent, 0 send failures" % count, self.text_of("gen.out"))

        # And the bus's frames reach a dump in the client process.
        remote = self.start_client("remote.log", port, "dump", "--timeout", "50", "-L", "--count", str(count), "0")
        self.wait_on("the remote dump listening", remote, "remote.log", lambda: "listening" in self.text_of("remote.log.err"),
                     said=("serve.out.err",))
        gen = self.start("gen2.out", "gen", "-g", "0", "-n", str(count), "-I", "i", "-D", "i", "-l", "8", "-v", "0")
        self.finish(gen, "gen2.out")
        remote.wait(timeout=LIMIT)
        self.assertEqual(remote.returncode, 0, self.text_of("remote.log.err"))
        self.assertEqual(log_frames(self.text_of("remote.log")), gen_frames(self.text_of("gen2.out")))
        self.assertIn("0 lost", self.assert_clean("remote.log"))
        self.assert_clean("gen.out")
        self.stop_serve()

    def test_server_gone_and_back(self):
        # For the Windows build the server killed here, and the senders on its bus, are native
        # ones: what is tested is how the Windows clients take the loss, and under Wine a Wine
        # process killed in the middle of a socket poll leaves its sockets open in Wine's server
        # for as long as that runs, its listening one among them. The port then stays taken (a
        # new server cannot listen on it), and Wine's server spins on the sockets that have data
        # or an end waiting, slowing every later Wine process.
        if self.emulator and not os.access(NATIVE, os.X_OK):
            self.skipTest("no native canhub at %s for the server" % NATIVE)
        _, port = self.start_peer_serve(0)
        remote = self.start_client("remote.log", port, "dump", "--timeout", "50", "0")
        self.wait_on("the remote dump listening", remote, "remote.log",
                     lambda: "listening" in self.text_of("remote.log.err"), said=("serve.out.err",))
        self.run_peer("send", "0", "111#01")
        self.wait_on("the first frame", remote, "remote.log", lambda: "111" in self.text_of("remote.log"),
                     said=("serve.out.err",))

        # A client writing as fast as it can while the connection is cut under it: its writes and
        # the client's thread meet on the connection's end (run under the sanitizers too).
        # It runs until the signal below: with a count it could hand all its frames to the kernel's
        # buffers and end before the server was killed, and then never meet the cut.
        busy = self.start_client("busy.out", port, "gen", "-g", "0", "0")
        self.wait_on("the busy client sending", busy, "busy.out",
                     lambda: "listening" in self.text_of("remote.log.err") and self.serve_saw_frames(),
                     said=("remote.log.err", "serve.out.err"))
        self.serve.kill()
        self.serve.wait(timeout=LIMIT)
        self.wait_on("the busy client's loss said", busy, "busy.out",
                     lambda: "lost the remote bus" in self.text_of("busy.out.err"),
                     said=("remote.log.err", "serve.out.err"))
        self.assertIsNone(busy.poll(), "the busy client ended: %s" % self.text_of("busy.out.err"))
        time.sleep(0.5)  # some refused writes
        busy.send_signal(signal.SIGINT)
        busy.wait(timeout=LIMIT)
        self.assertIn("status 0x0800", self.assert_clean("busy.out"))
        self.wait_on("the loss said", remote, "remote.log",
                     lambda: "lost the remote bus" in self.text_of("remote.log.err"),
                     said=("busy.out.err", "serve.out.err"))
        # While the server is gone, a client's sends are refused with 0x0800; a new client cannot open.
        gen = self.start_client("gen.out", port, "gen", "-g", "1", "-n", "5", "0")
        gen.wait(timeout=LIMIT)
        self.assertNotEqual(gen.returncode, 0)
        self.assertIn("status 0x0800", self.text_of("gen.out.err"))
        time.sleep(1.5)  # several attempts to reconnect: still said once
        err = self.text_of("remote.log.err")
        self.assertEqual(err.count("lost the remote bus"), 1, err)
        self.assertIn("its operations fail with status 0x0800 until it is back", err)

        # Started again on the killed one's port, which it takes again at once.
        self.start_peer_serve(port)
        self.wait_on("back on the bus", remote, "remote.log",
                     lambda: "back on the remote bus" in self.text_of("remote.log.err"), said=("serve.out.err",))
        self.run_peer("send", "0", "222#02")
        self.wait_on("a frame after the return", remote, "remote.log", lambda: "222" in self.text_of("remote.log"),
                     said=("serve.out.err",))
        remote.send_signal(signal.SIGINT)
        remote.wait(timeout=LIMIT)
        err = self.assert_clean("remote.log")
        self.assertEqual(err.count("lost the remote bus"), 1, err)
        self.assertEqual(err.count("back on the remote bus"), 1, err)
        self.stop_serve()

    def peer_tool(self, *args):
        """The tool of the server side in test_server_gone_and_back: the native one for the
        Windows build, this build's otherwise."""
        return [NATIVE, *args] if self.emulator else self.tool(*args)

    def start_peer_serve(self, port):
        """`canhub serve` of peer_tool on PORT (0: a free one); returns (process, its port)."""
        process = self.spawn("serve.out", self.peer_tool("serve", "--listen", "127.0.0.1:%d" % port, "0"))
        return process, self.wait_listening(process)

    def run_peer(self, *args):
        result = subprocess.run(self.peer_tool(*args), capture_output=True, text=True, env=self.env, timeout=LIMIT)
        self.assertEqual(result.returncode, 0, "canhub %s: %s" % (" ".join(args), result.stderr))

    def serve_saw_frames(self):
        return len(self.text_of("remote.log").splitlines()) > 10

    # Each hostile server: whether it gets through the handshake first, what it sends then, the
    # client's reason for cutting it off, and the dump's time limit (beyond the client's bound).
    HOSTILE = [
        ("garbage", False, b"hello world\n", r"broke the protocol", 2),
        ("binary data", False, b"< hi >< ok \x01\x02 >", r"binary data \(byte 0x01\)", 2),
        ("an oversized line", False, b"< hi >< " + b"x" * 5000 + b" >", r"longer than the line limit", 2),
        ("a never-ending line", True, b"< frame " + b"1" * 200000, r"longer than the line limit", 2),
        ("a malformed frame", True, b"< frame XYZ 1.000000 11 >", r"malformed message", 2),
        ("a refused channel", False, b"< hi >< error no such bus >", r"refused the channel", 2),
        ("a message out of place", True, b"< open can0 >", r"does not belong", 2),
        ("a silent server", False, b"", r"did not greet within 3000 ms", 2),
        ("a length over 8", True, b"< frame 123 1.000000 112233445566778899 >", r"malformed message", 2),
        # In raw mode and then never a byte, the connection held open: asked for an echo after
        # 2 s of quiet, cut 10 s later.
        ("a server that never answers", True, b"", r"answered no echo within 10000 ms", 20),
    ]

    def test_hostile_servers_are_cut_off(self):
        for row, (name, handshake, payload, reason, limit) in enumerate(self.HOSTILE):
            with self.subTest(name):
                listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                listener.bind(("127.0.0.1", 0))
                listener.listen(8)
                listener.settimeout(0.2)
                self.sockets.append(listener)
                done = threading.Event()
                served = []

                def serve():
                    while not done.is_set():
                        try:
                            conn, _ = listener.accept()
                        except socket.timeout:
                            continue
                        except OSError:
                            return
                        conn.settimeout(LIMIT)
                        served.append(conn)
                        try:
                            if handshake:
                                conn.sendall(b"< hi >")
                                seen = b""
                                while b"rawmode" not in seen:
                                    data = conn.recv(4096)
                                    if not data:
                                        break
                                    if b"open" in data:
                                        conn.sendall(b"< ok >")
                                    seen += data
                                conn.sendall(b"< ok >")
                            conn.sendall(payload)
                        except OSError:
                            pass

                thread = threading.Thread(target=serve)
                thread.start()
                try:
                    port = listener.getsockname()[1]
                    log = "hostile-%d.log" % row
                    dump = self.start_client(log, port, "dump", "--timeout", str(limit), "0")
                    dump.wait(timeout=LIMIT)
                finally:
                    done.set()
                    thread.join()
                    for conn in served:
                        conn.close()
                err = self.assert_clean(log)
                self.assertGreaterEqual(dump.returncode, 0, err)  # ended by itself, not by a signal
                self.assertRegex(err, r"virtual adapter: (lost|cannot reach) the remote bus socketcand://127\.0\.0\.1:\d+/port0: .*" + reason, err)
                self.assertEqual(self.text_of(log), "")

    def run_bounded(self, command, env):
        """The command's result; one that does not end within LIMIT fails with where it hung:
        what it wrote by then (whether it got as far as refusing the URL, or said nothing at
        all) and what each of its threads was waiting in."""
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        threads = None
        try:
            out, err = process.communicate(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            threads = thread_states(process.pid)
            process.kill()
            out, err = process.communicate()
        if threads is not None:
            self.fail("%s did not end in %d s; its threads:\n%s\n--- stdout:\n%s\n--- stderr:\n%s"
                      % (" ".join(command), LIMIT, threads, out, err))
        return subprocess.CompletedProcess(command, process.returncode, out, err)

    def test_bad_urls_refused(self):
        for value in ["socketcand://", "socketcand://example.com:29536/port0", "socketcand://127.0.0.1/port0",
                      "socketcand://127.0.0.1:0/port0", "socketcand://127.0.0.1:70000/port0",
                      "socketcand://127.0.0.1:29536/", "socketcand://127.0.0.1:29536/a b",
                      "socketcand://256.0.0.1:29536/port0", "socketcand://127.0.0.1:29536/" + "p" * 17]:
            with self.subTest(value):
                env = dict(self.env)
                env["CANHUB_VIRTUAL_BUS"] = value
                result = self.run_bounded(self.tool("send", "0", "123#11"), env)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("is not a remote bus", result.stderr)


class Wine(RemoteCase):
    """A native server and native tools meet the Windows tool under Wine through it."""

    def setUp(self):
        if not self.emulator:
            self.skipTest("the Windows build only")
        if not os.access(NATIVE, os.X_OK):
            self.skipTest("no native canhub at %s: build the native preset first" % NATIVE)
        super().setUp()

    def native(self, name, *args):
        return self.spawn(name, [NATIVE, *args])

    def test_windows_meets_native(self):
        port = self.wait_listening(self.native("serve.out", "serve", "--listen", "127.0.0.1:0", "0"))
        # A native send reaches the Windows dump.
        windows = self.start_client("windows.log", port, "dump", "--timeout", "50", "-L", "--count", "3", "0",
)
        self.wait_on("the Windows dump listening", windows, "windows.log", lambda: "listening" in self.text_of("windows.log.err"),
                     said=("serve.out.err",))
        for frame in ["123#11", "456#2233", "789#"]:
            send = self.native("send.out", "send", "0", frame)
            self.assertEqual(send.wait(timeout=LIMIT), 0, self.text_of("send.out.err"))
        windows.wait(timeout=LIMIT)
        self.assertEqual(windows.returncode, 0, self.text_of("windows.log.err"))
        self.assertEqual(log_frames(self.text_of("windows.log")), ["123#11", "456#2233", "789#"])

        # A Windows send reaches a native dump.
        dump = self.native("native.log", "dump", "--timeout", "50", "-L", "--count", "2", "0")
        self.wait_on("the native dump listening", dump, "native.log", lambda: "listening" in self.text_of("native.log.err"),
                     said=("serve.out.err",))
        for frame in ["321#AA", "654#BBCC"]:
            send = self.start_client("wsend.out", port, "send", "0", frame)
            self.assertEqual(send.wait(timeout=LIMIT), 0, self.text_of("wsend.out.err"))
        dump.wait(timeout=LIMIT)
        self.assertEqual(dump.returncode, 0, self.text_of("native.log.err"))
        self.assertEqual(log_frames(self.text_of("native.log")), ["321#AA", "654#BBCC"])
        self.stop_serve()


if __name__ == "__main__":
    ServeCase.take_arguments(sys.argv)
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        NATIVE = sys.argv.pop(1)
    result = unittest.main(verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if ServeCase.emulator and not os.access(NATIVE, os.X_OK):
        print("remote_bus: no native canhub at %s, so the Windows tool never met a native one; "
              "build the native preset first" % NATIVE)
        sys.exit(77)
