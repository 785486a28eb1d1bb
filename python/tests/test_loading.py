# SPDX-License-Identifier: MIT
"""Which library the package's calls reach, in a fresh interpreter each."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

import pytest

# The real library first, then the simulated adapter: each keeps its own
# variables, whichever was loaded first.
APART = """
import ctypes, tavci64
from tavci64 import _lib, sim
real = _lib.load_real()
simulated = sim.load().lib
flag = [ctypes.c_uint32.in_dll(lib, "TavCiTestFlag") for lib in (real, simulated)]
context = [ctypes.c_void_p.in_dll(lib, "TavCi") for lib in (real, simulated)]
assert ctypes.addressof(flag[0]) != ctypes.addressof(flag[1])
assert ctypes.addressof(context[0]) != ctypes.addressof(context[1])
tavci64.init()
assert context[1].value is not None and context[0].value is None
print("apart")
"""


def run(code: str, **env: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-c", code], env={**os.environ, **env}, capture_output=True, text=True, timeout=60
    )


def test_the_simulated_adapter_beside_the_real_library() -> None:
    if not os.environ.get("TAVCI64_LIBRARY"):
        pytest.skip("TAVCI64_LIBRARY names no built library")
    done = run(APART)
    assert (done.returncode, done.stdout, done.stderr) == (0, "apart\n", "")


def test_a_missing_library_is_named() -> None:
    done = run("import tavci64; tavci64.init()", TAVCI64_LIBRARY="/nonexistent/libtavci64.so.3")
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == (
        "tavci64.LibraryNotFound: cannot load the tavci64 C library; tried: /nonexistent/libtavci64.so.3"
        " (/nonexistent/libtavci64.so.3: cannot open shared object file: No such file or directory)."
        " Install libtavci64 (libtavci64.so.3) or set TAVCI64_LIBRARY to its path"
        " (libtavci64-sim.so for the simulated adapter)."
    )


LEAKS = """
import tavci64

kept = []  # open until the end of the session, past the fixture's check


def test_leaks(tavci_sim):
    tavci64.init()
    for _ in range({channels}):
        kept.append(tavci64.Channel.create())
"""


@pytest.mark.parametrize("channels, left", [(1, "1 descriptor, 1 handle"), (2, "2 descriptors, 2 handles")])
def test_the_fixture_names_what_a_test_left_open(tmp_path: pathlib.Path, channels: int, left: str) -> None:
    if not os.environ.get("TAVCI64_SIM_LIBRARY"):
        pytest.skip("TAVCI64_SIM_LIBRARY names no built simulated adapter")
    (tmp_path / "test_leaks.py").write_text(LEAKS.format(channels=channels))
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "tavci64.pytest_plugin", str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=60,
        cwd=tmp_path,
    )
    assert done.returncode == 1
    assert f"AssertionError: the test left {left} open" in done.stdout, done.stdout
