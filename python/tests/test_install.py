"""The driver of a native install, found without CANHUB_LIBRARY: CTest's native_install puts
canhub into a prefix (CANHUB_TEST_PREFIX), and a Python whose PATH has that prefix's bin/, as
after `cmake --install`, loads PREFIX/lib/libcanhub.so and runs on it. Each check runs in a
process of its own, since the suite's own process has the build's driver loaded already."""

import os
import subprocess
import sys

import pytest

from conftest import LIMIT_S, environment

# Two ports of the installed driver exchange a frame; prints the file that was loaded.
PROGRAM = """
import can
from can_canhub import driver
with can.Bus(interface="canhub", channel=0) as a, can.Bus(interface="canhub", channel=1) as b:
    a.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\\x11\\x22"))
    got = b.recv(10)
    assert got is not None and got.arbitration_id == 0x123 and bytes(got.data) == b"\\x11\\x22", got
    print(a._driver.name)
"""


def run_without_the_build(path_dirs, tmp_path):
    env = {key: value for key, value in os.environ.items() if key not in ("CANHUB_LIBRARY", "LD_LIBRARY_PATH")}
    env["PATH"] = os.pathsep.join(path_dirs + ["/usr/bin", "/bin"])
    return subprocess.run(
        [sys.executable, "-c", PROGRAM], env=env, cwd=tmp_path, capture_output=True, text=True, timeout=LIMIT_S
    )


def test_the_driver_of_a_native_install_is_found_by_the_tool_on_path(tmp_path):
    prefix = os.path.realpath(environment("CANHUB_TEST_PREFIX"))
    done = run_without_the_build([os.path.join(prefix, "bin")], tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == os.path.join(prefix, "lib", "libcanhub.so")


def test_without_an_install_the_error_says_where_it_looked(tmp_path):
    if os.path.exists("/usr/local/lib/libcanhub.so") or os.path.exists(os.path.join(sys.prefix, "lib", "libcanhub.so")):
        pytest.skip("this machine has a native install of canhub in a place looked at")
    done = run_without_the_build([], tmp_path)
    assert done.returncode != 0
    assert "CANHUB_LIBRARY" in done.stderr and "native install" in done.stderr, done.stderr
