"""The benchmark row of `canhub serve`: frames per second and latency p50/p99 from a canhub port
through `canhub serve` to one and to eight python-can socketcand clients, beside the same through
the local bus (two ports of one process) in the same run.

    /usr/bin/python3 bench/serve_bench.py CANHUB [--json] [--quick]

CANHUB is the tool of a native build (build/native/bin/canhub); its driver (libcanhub.so beside
it) is loaded through the python-can interface in python/ for the sending port. Every row sends
from port 1 of this process:
  local         to port 0 of this process (the driver's local bus), read with python-can;
  serve, 1/8    over the virtual adapter's shared bus (unpaced, so the figure is the software's,
                not a 1 Mbit/s bus) to `canhub serve` in another process serving port 0 on
                127.0.0.1 (a free port), and from it to 1 or 8 python-can socketcand clients.
Latency: one frame at a time, from the send call until each client's recv returns it. Frames/s:
a burst sent as fast as the driver takes it, until every client has every frame. Frames that
did not arrive are counted (a slow client's are dropped by the server by design). A figure, not
a test: nothing is enforced.
"""

import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TOOL = os.path.abspath(sys.argv[1])
JSON = "--json" in sys.argv
QUICK = "--quick" in sys.argv
PINGS = 200 if QUICK else 1000
BURST = 2000 if QUICK else 10000
LIMIT = 60

os.environ.setdefault("CANHUB_LIBRARY", os.path.join(os.path.dirname(TOOL), "libcanhub.so"))
os.environ["CANHUB_VIRTUAL_BUS"] = "serve-bench-%d" % os.getpid()
os.environ["CANHUB_VIRTUAL_BUS_UNPACED"] = "1"
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import logging  # noqa: E402

import can  # noqa: E402
from can_canhub import CanhubBus  # noqa: E402

# python-can's socketcand client warns of every read that ends inside a message.
logging.getLogger("can.interfaces.socketcand.socketcand").setLevel(logging.ERROR)


class Receivers:
    """One thread per client bus, noting when each frame (by its data counter) arrives."""

    def __init__(self, buses):
        self.buses = buses
        self.arrivals = [dict() for _ in buses]
        self.lock = threading.Condition()
        self.running = True
        self.threads = [threading.Thread(target=self.run, args=(i,), daemon=True) for i in range(len(buses))]
        for t in self.threads:
            t.start()

    def run(self, i):
        while self.running:
            message = self.buses[i].recv(timeout=0.2)
            if message is None or len(message.data) < 4:
                continue
            now = time.perf_counter()
            with self.lock:
                self.arrivals[i][int.from_bytes(message.data[:4], "big")] = now
                self.lock.notify_all()

    def wait(self, key, limit):
        deadline = time.perf_counter() + limit
        with self.lock:
            while not all(key in a for a in self.arrivals):
                left = deadline - time.perf_counter()
                if left <= 0:
                    return False
                self.lock.wait(left)
        return True

    def stop(self):
        self.running = False
        for t in self.threads:
            t.join()


def measure(sender, buses, first_key):
    receivers = Receivers(buses)
    try:
        # Latency: one at a time.
        latencies = []
        key = first_key
        for _ in range(PINGS):
            key += 1
            sent = time.perf_counter()
            sender.send(can.Message(arbitration_id=0x100, is_extended_id=False, data=key.to_bytes(4, "big")))
            receivers.wait(key, 2.0)
            with receivers.lock:
                latencies += [a[key] - sent for a in receivers.arrivals if key in a]
        # Frames per second: a burst.
        start = time.perf_counter()
        keys = range(key + 1, key + 1 + BURST)
        for k in keys:
            sender.send(can.Message(arbitration_id=0x200, is_extended_id=False, data=k.to_bytes(4, "big")))
        receivers.wait(keys[-1], 10.0)
        time.sleep(0.2)  # stragglers
        with receivers.lock:
            got = sum(sum(1 for k in keys if k in a) for a in receivers.arrivals)
            ends = [max((a[k] for k in keys if k in a), default=start) for a in receivers.arrivals]
        elapsed = max(ends) - start
    finally:
        receivers.stop()
    latencies.sort()
    total = BURST * len(buses)
    return {
        "clients": len(buses),
        "frames_per_s": round(got / elapsed) if elapsed > 0 else 0,
        "lost": total - got,
        "p50_us": round(statistics.median(latencies) * 1e6) if latencies else None,
        "p99_us": round(latencies[int(len(latencies) * 0.99) - 1] * 1e6) if latencies else None,
    }, keys[-1]


def start_serve(work):
    err = open(os.path.join(work, "serve.err"), "w")
    serve = subprocess.Popen([TOOL, "serve", "--listen", "127.0.0.1:0", "-b", "1M", "0"], stderr=err,
                             stdout=subprocess.DEVNULL)
    err.close()
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        with open(os.path.join(work, "serve.err")) as f:
            match = re.search(r"on 127\.0\.0\.1:(\d+) \(socketcand\)", f.read())
        if match:
            return serve, int(match.group(1))
        if serve.poll() is not None:
            break
        time.sleep(0.05)
    serve.kill()
    raise SystemExit("serve_bench: canhub serve did not start")


def main():
    rows = []
    work = tempfile.mkdtemp()
    sender = CanhubBus(channel=1, bitrate=1000000)
    try:
        local = CanhubBus(channel=0, bitrate=1000000)
        row, key = measure(sender, [local], 0)
        local.shutdown()
        rows.append(dict(row, path="local bus"))
        serve, port = start_serve(work)
        try:
            for count in (1, 8):
                clients = [can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel="port0")
                           for _ in range(count)]
                time.sleep(0.2)  # past the server's pause after each client's < ok >
                try:
                    row, key = measure(sender, clients, key)
                finally:
                    for c in clients:
                        c.shutdown()
                rows.append(dict(row, path="canhub serve"))
        finally:
            serve.send_signal(signal.SIGINT)
            serve.wait(timeout=LIMIT)
        with open(os.path.join(work, "serve.err")) as f:
            summary = [line for line in f.read().splitlines() if "served" in line]
    finally:
        sender.shutdown()
    if JSON:
        print(json.dumps({"rows": rows, "pings": PINGS, "burst": BURST}))
        return
    print("canhub serve bench: %d pings, bursts of %d frames of 4 bytes, virtual bus unpaced;" % (PINGS, BURST))
    print("frames/s are the frames delivered per second, summed over the clients")
    print("%-14s %7s %12s %8s %9s %9s" % ("path", "clients", "frames/s", "lost", "p50 us", "p99 us"))
    for r in rows:
        print("%-14s %7d %12d %8d %9s %9s" % (r["path"], r["clients"], r["frames_per_s"], r["lost"], r["p50_us"],
                                              r["p99_us"]))
    for line in summary:
        print(line)


main()
