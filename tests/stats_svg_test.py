"""`canhub stats` against logs whose figures are known: one written here at known rates with a
gap, one written by python-can's writer, and one through can-utils' log2asc and asc2log. The
text report and the SVG picture (parsed as XML) are checked against figures computed here from
the log itself; a real browser then renders the picture: headless Chromium takes a screenshot,
a step skipped, saying so, where /usr/bin/chromium is missing.

    stats_svg_test.py EMULATOR CANHUB

EMULATOR is empty natively, or build/win64/wine-run.sh for the Windows build. Run with Debian's
/usr/bin/python3, which sees python3-can.
"""

import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

import can

EMULATOR = sys.argv[1] if len(sys.argv) > 1 else ""
CANHUB = sys.argv[2] if len(sys.argv) > 2 else ""
LIMIT = 60
CHROMIUM = "/usr/bin/chromium"
SVG = "{http://www.w3.org/2000/svg}"
BITS_PER_S = 500000


def tool_command(*args):
    command = [CANHUB, *args]
    return [EMULATOR, *command] if EMULATOR else command


def nominal_bits(ident, extended, remote, length):
    return (67 if extended else 47) + (0 if remote else 8 * min(length, 8))


def parse_log(text):
    """(stamp in microseconds, interface, identifier text, extended, remote, length) per data or
    remote frame."""
    frames = []
    for line in text.splitlines():
        m = re.match(r"^\((\d+)\.(\d{6})\) (\S+) ([0-9A-F]+)#(R\d?|[0-9A-F]*)", line)
        if not m:
            continue
        stamp = int(m.group(1)) * 1000000 + int(m.group(2))
        ident = m.group(4)
        if len(ident) == 8 and int(ident, 16) & 0x20000000:
            continue  # an error frame: the adapter's report, not traffic
        body = m.group(5)
        remote = body.startswith("R")
        frames.append((stamp, m.group(3), ident, len(ident) == 8, remote, 0 if remote else len(body) // 2))
    return frames


def parse_error_frames(text):
    """Interface to the stamps in microseconds of its error frames."""
    errors = {}
    for line in text.splitlines():
        m = re.match(r"^\((\d+)\.(\d{6})\) (\S+) ([0-9A-F]{8})#", line)
        if m and int(m.group(4), 16) & 0x20000000:
            errors.setdefault(m.group(3), []).append(int(m.group(1)) * 1000000 + int(m.group(2)))
    return errors


def expected_figures(frames):
    """Per interface: frames, peak load per 100 ms window, and per identifier count, mean
    period (ms) and largest gap (ms)."""
    figures = {}
    for stamp, name, ident, extended, remote, length in frames:
        f = figures.setdefault(name, {"frames": 0, "windows": {}, "ids": {}})
        f["frames"] += 1
        window = stamp // 100000
        f["windows"][window] = f["windows"].get(window, 0) + nominal_bits(ident, extended, remote, length)
        key = ident + (" R" if remote else "")
        f["ids"].setdefault(key, []).append(stamp)
    for f in figures.values():
        f["peak"] = 100.0 * max(f["windows"].values()) / (BITS_PER_S * 0.1)
        for key, stamps in f["ids"].items():
            gaps = [b - a for a, b in zip(stamps, stamps[1:])]
            f["ids"][key] = {
                "count": len(stamps),
                "mean": sum(gaps) / len(gaps) / 1000 if gaps else None,
                "gap": max(gaps) / 1000 if gaps else None,
                "stamps": stamps,
            }
    return figures


class Stats(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.work, name)

    def stats(self, log, *args):
        result = subprocess.run(tool_command("stats", *args, log), capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.replace("\r", "")

    def check_text(self, text, figures):
        for name, f in figures.items():
            self.assertRegex(text, r"(?m)^%s: %d frames, " % (re.escape(name), f["frames"]))
            m = re.search(r"(?m)^%s: .*\n  load at 500K: mean [0-9.]+%%, peak ([0-9.]+)%%" % re.escape(name), text)
            self.assertIsNotNone(m, text)
            self.assertAlmostEqual(float(m.group(1)), f["peak"], places=2)
            for key, i in f["ids"].items():
                m = re.search(r"(?m)^  %s +(\d+) +(\S+) +(\S+) +(\S+)  (\S+)$" % re.escape(key), text)
                self.assertIsNotNone(m, "%s in\n%s" % (key, text))
                self.assertEqual(int(m.group(1)), i["count"])
                if i["mean"] is not None:
                    self.assertAlmostEqual(float(m.group(2)), i["mean"], places=3)
                    self.assertAlmostEqual(float(m.group(4)), i["gap"], places=3)

    def check_svg(self, svg_path, figures, errors=None):
        """errors: interface to its error frames' stamps (none when not given)."""
        errors = errors or {}
        root = ET.parse(svg_path).getroot()
        self.assertEqual(root.tag, SVG + "svg")
        self.assertEqual(root.findall(".//" + SVG + "script"), [], "the picture holds a script")
        first = int(root.get("data-first-us"))
        span = int(root.get("data-span-us"))
        left = int(root.get("data-plot-left"))
        width = int(root.get("data-plot-width"))

        def columns_of(stamp):
            """The plot columns of the 100 ms window that holds the stamp, as the tool lays them."""
            window = stamp // 100000

            def column(us):
                return int(min(max((us - first) / span, 0.0), 1.0) * width)

            start = min(column(window * 100000), width - 1)
            end = max(start + 1, column((window + 1) * 100000))
            return set(range(start, end))

        def columns_of_rects(rects):
            cols = set()
            for r in rects:
                x = int(r.get("x")) - left
                cols.update(range(x, x + int(r.get("width"))))
            return cols

        # The title counts as the interfaces do: frames, and error frames apart.
        title = next(t for t in root.iter(SVG + "text")).text
        self.assertIn("%d frames and %d error frames over" % (sum(f["frames"] for f in figures.values()),
                                                              sum(len(e) for e in errors.values())), title)
        groups = {g.get("data-name"): g for g in root.iter(SVG + "g") if g.get("class") == "interface"}
        self.assertEqual(set(groups), set(figures))
        for name, f in figures.items():
            g = groups[name]
            self.assertEqual(int(g.get("data-frames")), f["frames"])
            self.assertEqual(int(g.get("data-error-frames")), len(errors.get(name, [])))
            # A mark over the columns of each error frame's 100 ms window, and none elsewhere.
            marks = [r for r in g.iter(SVG + "rect") if r.get("class") == "error"]
            want = set()
            for stamp in errors.get(name, []):
                want |= columns_of(stamp)
            self.assertEqual(columns_of_rects(marks), want, "error marks of %s" % name)
            self.assertEqual(max((int(r.get("data-error-frames")) for r in marks), default=0),
                             max((sum(1 for t in errors.get(name, []) if t // 100000 == s // 100000)
                                  for s in errors.get(name, [])), default=0))
            self.assertAlmostEqual(float(g.get("data-peak-load")), f["peak"], places=2)
            bars = [r for r in g.iter(SVG + "rect") if r.get("class") == "load"]
            self.assertAlmostEqual(max(float(r.get("data-load")) for r in bars), f["peak"], places=2)
            # Bars over the columns of the windows with frames, and nowhere else.
            want = set()
            for stamp in (s for i in f["ids"].values() for s in i["stamps"]):
                want |= columns_of(stamp)
            self.assertEqual(columns_of_rects(bars), want)
            strips = {s.get("data-id"): s for s in g.iter(SVG + "g") if s.get("class") == "identifier"}
            self.assertEqual(set(strips), set(f["ids"]))
            for key, i in f["ids"].items():
                strip = strips[key]
                self.assertEqual(int(strip.get("data-count")), i["count"])
                ticks = columns_of_rects(r for r in strip.iter(SVG + "rect") if r.get("class") == "tick")
                # Ticks over the columns of every frame's 100 ms window, and none elsewhere.
                want = set()
                for stamp in i["stamps"]:
                    want |= columns_of(stamp)
                self.assertEqual(ticks, want, key)
        return root

    def screenshot(self, svg_path, height):
        if not os.path.exists(CHROMIUM):
            print("SKIP screenshot: %s is missing, so the picture was not rendered in a browser "
                  "(the SVG was still parsed and checked)" % CHROMIUM)
            return
        png = self.path("stats.png")
        # A profile of its own and nothing that reaches for the network; the sandbox stays on
        # except for root, as whom Chromium will not start with it.
        command = [CHROMIUM, "--headless", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--disable-quic", "--user-data-dir=" + self.path("chromium-profile"),
                   "--screenshot=" + png, "--window-size=1000,%d" % height, "file://" + svg_path]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            command.insert(1, "--no-sandbox")
        result = subprocess.run(command, capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        print("screenshot of the picture by %s: %d bytes" % (CHROMIUM, os.path.getsize(png)))

    def test_a_log_at_known_rates_with_a_gap(self):
        lines = []
        base = 1700000000 * 1000000
        for i in range(300):  # 123 every 10 ms for 3 s
            lines.append((base + i * 10000, "can0", "123#0011223344556677"))
        for i in range(30):  # 456 every 100 ms, but none from 1.0 s to 1.6 s
            if not 10 <= i < 16:
                lines.append((base + i * 100000 + 5000, "can0", "456#11"))
        for i in range(12):  # remote requests every 250 ms on another interface
            lines.append((base + i * 250000, "vcan1", "7FF#R"))
        lines.append((base + 2000000, "can0", "20000040#0000000000000000"))  # a bus off
        lines.append((base + 2050000, "can0", "20000004#0030000000000000"))  # error passive, same window
        lines.append((base + 2700000, "vcan1", "20000004#000C000000000000"))  # error warning
        lines.sort()
        text = "".join("(%d.%06d) %s %s\n" % (s // 1000000, s % 1000000, n, f) for s, n, f in lines)
        with open(self.path("known.log"), "w") as f:
            f.write(text)
        figures = expected_figures(parse_log(text))
        self.assertEqual(figures["can0"]["ids"]["456"]["gap"], 700.0)
        out = self.stats(self.path("known.log"), "--svg", self.path("known.svg"))
        self.check_text(out, figures)
        self.assertIn("  error frames: bus off 1, error passive 1\n", out)
        self.assertRegex(out, r"(?m)^can0: %d frames, 2 error frames" % figures["can0"]["frames"])
        root = self.check_svg(self.path("known.svg"), figures, parse_error_frames(text))
        self.screenshot(self.path("known.svg"), int(root.get("height")))

    def test_a_log_written_by_python_can(self):
        writer = can.CanutilsLogWriter(self.path("python.log"), channel="vcan0")
        t = 1700000100.0
        for i in range(50):
            writer.on_message_received(can.Message(timestamp=t + i * 0.02, arbitration_id=0x321, is_extended_id=False,
                                                   data=bytes([i, 1, 2])))
            if i % 5 == 0:
                writer.on_message_received(can.Message(timestamp=t + i * 0.02 + 0.001, arbitration_id=0x1ABCDEF,
                                                       is_extended_id=True, data=b"\x01\x02\x03\x04"))
        writer.stop()
        with open(self.path("python.log")) as f:
            text = f.read()
        figures = expected_figures(parse_log(text))
        self.assertEqual(figures["vcan0"]["frames"], 60)
        out = self.stats(self.path("python.log"), "--svg", self.path("python.svg"))
        self.check_text(out, figures)
        self.check_svg(self.path("python.svg"), figures)

    @unittest.skipUnless(shutil.which("log2asc") and shutil.which("asc2log"), "can-utils' log2asc and asc2log are missing")
    def test_a_log_through_log2asc_and_asc2log(self):
        text = "".join("(1700000200.%06d) port0 %s\n" % (i * 40000, f)
                       for i, f in enumerate(["123#11", "123#12", "7FF#R", "123#13", "00001234#AABB"]))
        with open(self.path("source.log"), "w") as f:
            f.write(text)
        subprocess.run(["log2asc", "-I", self.path("source.log"), "-O", self.path("source.asc"), "port0"],
                       check=True, timeout=LIMIT)
        subprocess.run(["asc2log", "-I", self.path("source.asc"), "-O", self.path("back.log")], check=True, timeout=LIMIT)
        with open(self.path("back.log")) as f:
            back = f.read()
        figures = expected_figures(parse_log(back))
        self.assertEqual(sum(f["frames"] for f in figures.values()), 5)
        self.check_text(self.stats(self.path("back.log")), figures)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
