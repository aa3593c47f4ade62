"""What the tests of `canhub serve` share: the server and the tool's other subcommands in
processes of their own on a virtual bus of the test's own, a raw socketcand connection, and
bounded waits. Every server listens on 127.0.0.1, on a port the system picks free (--listen
127.0.0.1:0, the port read from the server's first line); every process started is ended.
"""

import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

# Seconds any one process or wait may take. The Windows build's processes (CANHUB EMULATOR on
# the command line) run under Wine, where every frame between processes crosses the one
# wineserver that the parallel tests share: with a busy loop on every core a run of 20,000
# frames took more than 60 s there, so they get three times as long.
LIMIT = 180 if len(sys.argv) > 2 and not sys.argv[2].startswith("-") else 60


class ServeCase(unittest.TestCase):
    canhub = ""
    emulator = ""  # build/win64/wine-run.sh for the Windows build: every tool process a Windows one

    @classmethod
    def take_arguments(cls, argv):
        """CANHUB [EMULATOR] from the command line, leaving unittest's own."""
        cls.canhub = argv.pop(1)
        if len(argv) > 1 and not argv[1].startswith("-"):
            cls.emulator = argv.pop(1)

    def tool(self, *args):
        command = [self.canhub, *args]
        return [self.emulator, *command] if self.emulator else command

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.env = dict(os.environ)
        # A shared bus of this test's own, so the server and the tool's processes meet on it and
        # parallel tests never do.
        self.env["CANHUB_VIRTUAL_BUS"] = "serve-%d-%d" % (os.getpid(), random.randrange(1 << 30))
        self.background = []
        self.sockets = []

    def tearDown(self):
        for s in self.sockets:
            s.close()
        for process in self.background:
            if process.poll() is None:
                process.kill()
            process.wait()
        shutil.rmtree(self.work)

    def path(self, name):
        return os.path.join(self.work, name)

    def text_of(self, name):
        with open(self.path(name), errors="replace") as f:
            return f.read().replace("\r", "")

    def start(self, name, *args):
        """The tool in the background, its output in the files `name` and `name`.err."""
        return self.spawn(name, self.tool(*args))

    def spawn(self, name, command):
        """The command in the background, its output in the files `name` and `name`.err."""
        out = open(self.path(name), "w")
        err = open(self.path(name + ".err"), "w")
        process = subprocess.Popen(command, stdout=out, stderr=err, env=self.env)
        out.close()
        err.close()
        self.background.append(process)
        return process

    def wait_for(self, what, condition, limit=LIMIT, said=()):
        """Waits for the condition; a failure says what the processes whose files are named in
        `said` wrote by then."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.02)
        self.fail("never happened: %s%s" % (what, self.output_of(said)))

    def wait_on(self, what, process, name, condition, limit=LIMIT, said=()):
        """Waits for the condition while `process` runs, its output in the files `name` and
        `name`.err. A failure, at once when the process ended first and else when the time ran
        out, says whether it ended, with what status, and what it and the processes whose files
        are named in `said` wrote by then."""
        deadline = time.monotonic() + limit
        while True:
            if condition():
                return
            ended = process.poll() is not None
            # What it wrote just before it ended may have come after the check above.
            if ended and condition():
                return
            if ended or time.monotonic() >= deadline:
                break
            time.sleep(0.02)
        state = "it ended with status %d" % process.returncode if ended else "it still runs"
        self.fail("never happened: %s (%s)%s" % (what, state, self.output_of((name + ".err", name, *said))))

    def output_of(self, names):
        """The end of each named file, for a failure's message."""
        return "".join("\n--- %s:\n%s" % (name, self.text_of(name)[-4000:] if os.path.exists(self.path(name))
                                            else "(no such file)") for name in names)

    def start_serve(self, *args, ports=("0",)):
        """`canhub serve` on a free port; returns (process, port)."""
        process = self.start("serve.out", "serve", "--listen", "127.0.0.1:0", *args, *ports)
        return process, self.wait_listening(process)

    def wait_listening(self, process):
        """Waits for the `canhub serve` that writes serve.out to say where it listens; its port."""
        found = []

        def listening():
            match = re.search(r"on 127\.0\.0\.1:(\d+) \(socketcand\)", self.text_of("serve.out.err"))
            if match:
                found.append(int(match.group(1)))
            return bool(found)

        self.wait_on("serve listening", process, "serve.out", listening)
        self.serve = process
        return found[0]

    def stop_serve(self, want=0):
        """Stops the server as Ctrl-C does; returns its stderr."""
        self.serve.send_signal(signal.SIGINT)
        self.serve.wait(timeout=LIMIT)
        err = self.text_of("serve.out.err")
        self.assertEqual(self.serve.returncode, want, err)
        return err

    def start_dump(self, name, *args):
        process = self.start(name, "dump", "--timeout", str(LIMIT - 10), *args)
        self.wait_on("dump %s listening" % name, process, name, lambda: "listening" in self.text_of(name + ".err"))
        return process

    def finish(self, process, name, want=0):
        process.wait(timeout=LIMIT)
        self.assertEqual(process.returncode, want, "%s: %s" % (name, self.text_of(name + ".err")))
        return self.text_of(name)

    def run_tool(self, *args, want=0):
        result = subprocess.run(self.tool(*args), capture_output=True, text=True, env=self.env, timeout=LIMIT)
        self.assertEqual(result.returncode, want, "canhub %s: %s" % (" ".join(args), result.stderr))
        return result

    def connect(self, port, channel=None, mode=None, receive_buffer=None):
        """A raw socketcand connection, greeted; opened on `channel` and put in `mode` when given."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        s.settimeout(LIMIT)
        s.connect(("127.0.0.1", port))
        self.sockets.append(s)
        reader = Reader(s)
        self.assertEqual(reader.message(), "< hi >")
        if channel:
            s.sendall(("< open %s >" % channel).encode())
            self.assertEqual(reader.message(), "< ok >")
        if mode:
            s.sendall(("< %s >" % mode).encode())
            self.assertEqual(reader.message(), "< ok >")
        return s, reader


class Reader:
    """The messages of a socketcand connection, one at a time, each waited for (bounded)."""

    def __init__(self, s):
        self.socket = s
        self.buffer = b""

    def message(self, limit=LIMIT):
        self.socket.settimeout(limit)
        while True:
            start = self.buffer.find(b"<")
            end = self.buffer.find(b">", start + 1) if start >= 0 else -1
            if end >= 0:
                text = self.buffer[start:end + 1].decode("ascii")
                self.buffer = self.buffer[end + 1:]
                return text
            try:
                data = self.socket.recv(65536)
            except socket.timeout:
                return None
            if not data:
                return None
            self.buffer += data

    def frames(self, count, limit=LIMIT):
        """The next `count` messages that are frames, as (ID, DATA) texts; others are skipped."""
        out = []
        deadline = time.monotonic() + limit
        while len(out) < count:
            left = deadline - time.monotonic()
            text = self.message(left) if left > 0 else None
            if text is None:
                break
            match = re.fullmatch(r"< frame ([0-9A-F]+) \d+\.\d{6} ([0-9A-F]*) >", text)
            if match:
                out.append("%s#%s" % match.groups())
        return out


def frames_of_log(text):
    """The frame column of candump log lines."""
    return [line.split()[2] for line in text.replace("\r", "").splitlines() if line.strip()]
