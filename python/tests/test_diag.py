# SPDX-License-Identifier: MIT
"""The diagnosis in the errors of init, create and open, in a fresh
interpreter each: on this host, which has no adapter, with the diagnosis
library, without it, and on the simulated adapter."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

REPORT = """
import tavci64
try:
    tavci64.init()
except tavci64.DeviceNotFound as e:
    print(repr(e.why))
    print(str(e))
"""

NO_DEVICE = (
    "  neither /dev/zukel (native) nor /vmfs/devices/char/vmkdriver (ESXi) is a directory:\n"
    "  /dev/zukel: absent\n"
    "  /vmfs/devices/char/vmkdriver: absent\n"
    "  /sys/module/zukel/parameters/max_ccb is missing too: the zukel driver is not loaded (modprobe zukel)"
)


def run(code: str, **env: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-c", code], env={**os.environ, **env}, capture_output=True, text=True, timeout=60
    )


def needs_libraries() -> None:
    if not os.environ.get("TAVCI64_LIBRARY") or not os.environ.get("TAVCI64_DIAG_LIBRARY"):
        pytest.skip("TAVCI64_LIBRARY and TAVCI64_DIAG_LIBRARY name no built libraries")
    if os.path.exists("/dev/zukel") or os.path.exists("/vmfs/devices/char/vmkdriver"):
        pytest.skip("this host has a device directory")


def test_the_message_says_why() -> None:
    needs_libraries()
    done = run(REPORT)
    assert done.returncode == 0, done.stderr
    why, *message = done.stdout.splitlines()
    assert why == repr(NO_DEVICE)
    assert "\n".join(message) == "init: Unable to locate the device on this system. (status 2)\n" + NO_DEVICE


@pytest.mark.parametrize("library", ["/nonexistent/libtavci64-diag.so.1", "/dev/null"])
def test_without_the_diagnosis_library_nothing_changes(library: str) -> None:
    needs_libraries()
    done = run(REPORT, TAVCI64_DIAG_LIBRARY=library)
    assert (done.returncode, done.stdout, done.stderr) == (
        0,
        "None\ninit: Unable to locate the device on this system. (status 2)\n",
        "",
    )


def test_on_the_simulated_adapter_nothing_is_explained(tavci_sim: object) -> None:
    import tavci64

    from tavci64 import sim

    assert isinstance(tavci_sim, sim.Simulator)
    tavci_sim.configure("count=1,mode=0:0600")
    tavci64.init()
    with pytest.raises(tavci64.DriverNotLoaded) as caught:
        tavci64.Channel.create()
    assert caught.value.why is None
    assert str(caught.value) == "create: DADORUDU driver is not loaded. (status 1)"


def test_an_error_made_by_hand_has_no_explanation() -> None:
    import tavci64

    assert tavci64.Error(21).why is None
    assert tavci64.DriverNotLoaded(1, "open", "  channel 9: absent").why == "  channel 9: absent"
