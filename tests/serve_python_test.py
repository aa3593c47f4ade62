"""`canhub serve` against a socketcand client no one here wrote: python-can's own (Debian's
python3-can), with the tool's dump, send, gen and fault in other processes on the served bus.

    serve_python_test.py CANHUB [EMULATOR]

EMULATOR is build/win64/wine-run.sh for the Windows build: the server and the tool's other
processes are then Windows ones under Wine, and the clients native ones reaching them over TCP.

Run with Debian's /usr/bin/python3, which sees python3-can. No check depends on how fast
anything runs; every wait is bounded.
"""

import logging
import re
import signal
import sys
import time
import unittest

import can

import serve_test_lib
from serve_test_lib import LIMIT, ServeCase, frames_of_log

# python-can's client warns of every read that ends inside a message; the tests look at what it
# delivers (and, for the error frames, at its warnings themselves).
logging.getLogger("can.interfaces.socketcand.socketcand").setLevel(logging.ERROR)


def python_client(port, channel="port0"):
    return can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel=channel)


def frame_text(message):
    # python-can's client (4.1) marks every frame it reads extended, so the identifier's value
    # says which it is, as for the driver.
    ident = "%08X" % message.arbitration_id if message.arbitration_id > 0x7FF else "%03X" % message.arbitration_id
    return ident + "#" + bytes(message.data).hex().upper()


def receive(bus, count, limit=LIMIT):
    """The next `count` messages of a python-can bus, each waited for (bounded)."""
    out = []
    deadline = time.monotonic() + limit
    while len(out) < count and time.monotonic() < deadline:
        message = bus.recv(timeout=0.5)
        if message is not None:
            out.append(frame_text(message))
    return out


class PythonCan(ServeCase):
    def test_frames_cross_both_ways(self):
        _, port = self.start_serve(ports=("0",))
        bus = python_client(port)
        try:
            # python-can -> serve -> the bus -> a dump in another process.
            dump = self.start_dump("dump.log", "-L", "--count", "3", "1")
            bus.send(can.Message(arbitration_id=0x123, data=[0x11, 0x22, 0x33, 0x44], is_extended_id=False))
            bus.send(can.Message(arbitration_id=0x1234, data=[0xDE, 0xAD], is_extended_id=True))
            bus.send(can.Message(arbitration_id=0x005, data=[], is_extended_id=False))
            self.assertEqual(frames_of_log(self.finish(dump, "dump.log")), ["123#11223344", "00001234#DEAD", "005#"])
            # A send in another process -> the bus -> serve -> python-can.
            self.run_tool("send", "1", "7FF#0102030405060708", "00000ABC#01", "010#")
            self.assertEqual(receive(bus, 3), ["7FF#0102030405060708", "00000ABC#01", "010#"])
        finally:
            bus.shutdown()
        err = self.stop_serve()
        self.assertRegex(err, r"3 frames from the bus, 3 to it")

    def test_clients_of_a_channel_see_each_other(self):
        _, port = self.start_serve(ports=("0", "2"))
        a, b, c = python_client(port), python_client(port), python_client(port, "can2")
        try:
            a.send(can.Message(arbitration_id=0x321, data=[1], is_extended_id=False))
            # The other client of port0, and the client of port2 (the driver's ports of one
            # process form a bus), but never the sender itself.
            self.assertEqual(receive(b, 1), ["321#01"])
            self.assertEqual(receive(c, 1), ["321#01"])
            c.send(can.Message(arbitration_id=0x322, data=[2], is_extended_id=False))
            self.assertEqual(receive(a, 1), ["322#02"])
            self.assertEqual(receive(b, 1), ["322#02"])
            self.assertEqual(receive(a, 1, limit=0.5), [])
        finally:
            for bus in (a, b, c):
                bus.shutdown()
        self.stop_serve()

    def test_python_can_filters_and_the_servers_own(self):
        _, port = self.start_serve()
        bus = python_client(port)
        bus.set_filters([{"can_id": 0x100, "can_mask": 0x7F0}])
        s, reader = self.connect(port, "port0")
        try:
            # The broadcast manager's filters: every frame of 100, and frames of 200 whose first
            # byte changed.
            s.sendall(b"< subscribe 0 0 100 >< filter 0 0 200 1 FF >< echo >")
            self.assertEqual(reader.message(), "< echo >")
            self.run_tool("send", "1", "100#01", "200#0102", "200#0103", "200#0203", "300#00", "10F#AA")
            self.assertEqual(reader.frames(3), ["100#01", "200#0102", "200#0203"])
            self.assertEqual(receive(bus, 2), ["100#01", "10F#AA"])
            s.sendall(b"< unsubscribe 100 >< echo >")
            self.assertEqual(reader.message(), "< echo >")
            self.run_tool("send", "1", "100#02", "200#0303")
            self.assertEqual(reader.frames(1), ["200#0303"])
            # What does not map is refused, and the connection goes on.
            s.sendall(b"< subscribe 1 0 123 >< filter 0 0 1ABCDEF0 0 >< muxfilter 0 0 1 1 0 0 0 0 0 0 0 0 >< echo >")
            self.assertRegex(reader.message(), r"^< error throttled reception does not map")
            self.assertRegex(reader.message(), r"^< error identifier 1ABCDEF0 does not map")
            self.assertRegex(reader.message(), r"^< error unknown command 'muxfilter'")
            self.assertEqual(reader.message(), "< echo >")
        finally:
            bus.shutdown()
        self.stop_serve()

    def test_cyclic_sends(self):
        _, port = self.start_serve()
        s, reader = self.connect(port, "port0")
        dump = self.start_dump("dump.log", "-L", "--count", "5", "1")
        s.sendall(b"< add 0 10000 321 2 AA BB >")
        self.assertEqual(frames_of_log(self.finish(dump, "dump.log")), ["321#AABB"] * 5)
        s.sendall(b"< update 321 1 CC >< echo >")
        self.assertEqual(reader.message(), "< echo >")
        dump = self.start_dump("dump.log", "-L", "--count", "5", "1")
        got = frames_of_log(self.finish(dump, "dump.log"))
        # The frames after the update (the first may have been on its way before it).
        self.assertEqual(got[1:], ["321#CC"] * 4, got)
        s.sendall(b"< delete 321 >< echo >")
        self.assertEqual(reader.message(), "< echo >")
        dump = self.start("idle.log", "dump", "-L", "--timeout", "0.5", "1")
        self.assertEqual(self.finish(dump, "idle.log"), "")
        s.sendall(b"< add 0 10 321 0 >< delete 999 >< echo >")
        self.assertRegex(reader.message(), r"^< error an interval of 10 us does not map")
        self.assertRegex(reader.message(), r"^< error no cyclic send of 999")
        self.assertEqual(reader.message(), "< echo >")
        self.stop_serve()

    def test_error_frames_of_a_bus_off(self):
        _, port = self.start_serve()
        bus = python_client(port)
        s, reader = self.connect(port, "port0", "rawmode")
        try:
            self.run_tool("fault", "busoff")
            # As socketcand sends them: the class (bus off 040 among them) and the time.
            text = reader.message()
            match = re.fullmatch(r"< error ([0-9A-F]{3,8}) \d+\.\d{6} >", text or "")
            self.assertIsNotNone(match, text)
            self.assertTrue(int(match.group(1), 16) & 0x040, text)
            # python-can's client has no error frames of socketcand's: it says it could not read
            # the message, and goes on reading frames.
            with self.assertLogs("can.interfaces.socketcand.socketcand", logging.WARNING) as logged:
                self.wait_for("python-can saw the error frame",
                              lambda: bus.recv(timeout=0.2) is None and any("< error" in line for line in logged.output))
            self.run_tool("send", "1", "0AA#01")
            self.assertEqual(receive(bus, 1), ["0AA#01"])
        finally:
            bus.shutdown()
        self.stop_serve()

    def test_ten_thousand_frames_in_order_each_way(self):
        count = 10000
        _, port = self.start_serve()
        bus = python_client(port)
        try:
            gen = self.start("gen.out", "gen", "-g", "0", "-n", str(count), "-I", "i", "-D", "i", "-l", "8", "-v", "1")
            got = receive(bus, count)
            self.finish(gen, "gen.out")
            sent = ["%s#%s" % (line.split()[1], "".join(line.split()[3:]))
                    for line in self.text_of("gen.out").splitlines() if line.strip().startswith("port1")]
            self.assertEqual(len(got), count, "server: %s\ngen: %s" % (self.text_of("serve.out.err"), self.text_of("gen.out.err")))
            self.assertEqual(got, sent)
            # In order: gen's identifiers increase by one, wrapping after 7FF.
            for i, frame in enumerate(got):
                self.assertEqual(int(frame.split("#")[0], 16), i % 0x800, frame)

            dump = self.start_dump("dump.log", "-L", "--count", str(count), "1")
            want = []
            for i in range(count):
                message = can.Message(arbitration_id=i % 0x800, data=i.to_bytes(4, "big"), is_extended_id=False)
                want.append(frame_text(message))
                bus.send(message)
            self.assertEqual(frames_of_log(self.finish(dump, "dump.log")), want)
        finally:
            bus.shutdown()
        # The virtual adapter's shared bus counts as this process's loss the frames of its own
        # that the bus's ring overwrote before its reader passed them (it never gives a process
        # its own frames back, so none of them was lost to anyone): the server then says so and
        # ends with 1. Loss of the server's own (its intake) is never allowed.
        self.serve.send_signal(signal.SIGINT)
        self.serve.wait(timeout=LIMIT)
        err = self.text_of("serve.out.err")
        self.assertIn(self.serve.returncode, (0, 1), err)
        if self.serve.returncode == 1:
            self.assertRegex(err, r"lost \d+ frames in all: 0 for want of room in the intake", err)
        self.assertRegex(err, r"%d frames from the bus, %d to it \(0 refused" % (count, count))
        self.assertRegex(err, r" 0 frames dropped")


if __name__ == "__main__":
    serve_test_lib.ServeCase.take_arguments(sys.argv)
    unittest.main(verbosity=2)
