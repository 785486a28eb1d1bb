# SPDX-License-Identifier: MIT
"""A capture replayed on the simulated adapter: the capture is made here, of a
Python exchange run with the capture module and the simulated adapter
preloaded, then replayed strictly under the code that made it."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
from typing import Optional

import pytest

import tavci64
from tavci64 import sim

EXCHANGE = """
import tavci64
tavci64.init()
with tavci64.Channel.create() as ch:
    ch.send(b"Hello")
    print(ch.recv(timeout=0.5).decode())
"""


@pytest.fixture(scope="module")
def capture(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    module = os.environ.get("TAVCI64_CAPTURE_LIBRARY")
    simulated = os.environ.get("TAVCI64_SIM_LIBRARY")
    if not module or not simulated:
        pytest.skip("TAVCI64_CAPTURE_LIBRARY and TAVCI64_SIM_LIBRARY name no built modules")
    path = tmp_path_factory.mktemp("capture") / "exchange.pcapng"
    env = {**os.environ, "LD_PRELOAD": f"{module} {simulated}", "TAVCI_CAPTURE": str(path)}
    done = subprocess.run([sys.executable, "-c", EXCHANGE], env=env, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "Hello\n"), done.stderr
    return path


def exchange(request: Optional[bytes]) -> Optional[bytes]:
    """The code under test: a request and its reply (None: no request)."""
    tavci64.init()
    with tavci64.Channel.create() as ch:
        if request is None:
            return None
        ch.send(request)
        return ch.recv(timeout=0.5)


@pytest.mark.parametrize(
    "request_, strict, mismatch",
    [
        (b"Hello", True, None),
        (b"Hellp", True, (1, 15, 4, 0x6F, 0x70)),
        (b"Hello!", True, (1, 15, 5, -1, 0x21)),
        (None, True, (1, 15, -1, -1, -1)),
        (b"Hellp", False, None),  # not strict: the replies are replayed, nothing is judged
    ],
    ids=["as-recorded", "a-byte-differs", "longer", "never-sent", "not-strict"],
)
def test_a_capture_replays(
    tavci_sim: sim.Simulator,
    capture: pathlib.Path,
    request_: Optional[bytes],
    strict: bool,
    mismatch: Optional[tuple[int, int, int, int, int]],
) -> None:
    tavci_sim.replay(capture, strict=strict)
    assert tavci_sim.replay_note() is None, "a whole capture"
    assert tavci_sim.replay_remaining() == 2  # the Send and the reply
    reply = exchange(request_)
    if request_ is not None:
        assert reply == b"Hello", "the recorded reply, whatever was sent"
    found = tavci_sim.replay_finish()
    assert tavci_sim.replay_mismatch() == found
    if mismatch is None:
        assert found is None
        assert tavci_sim.replay_remaining() == 0
        return
    assert found is not None
    assert (found.send, found.channel, found.offset, found.expected, found.got) == mismatch
    assert str(found) == found.text and found.text.startswith(f"call {found.call} (Send 1 on channel 15)")


def test_a_file_that_cannot_be_replayed(tavci_sim: sim.Simulator, tmp_path: pathlib.Path) -> None:
    text = tmp_path / "notes.txt"
    text.write_text("not a capture\n")
    for path in (tmp_path / "none.pcapng", text):
        with pytest.raises(sim.ReplayError) as info:
            tavci_sim.replay(path, strict=True)
        why = str(info.value)
        assert why.startswith(f"{path}: ") and len(why) > len(f"{path}: ") and "\n" not in why, why
    assert tavci_sim.replay_remaining() == 0 and tavci_sim.replay_finish() is None


def test_a_cut_capture_replays_its_whole_records_with_a_note(
    tavci_sim: sim.Simulator, capture: pathlib.Path, tmp_path: pathlib.Path
) -> None:
    cut = tmp_path / "cut.pcapng"
    data = capture.read_bytes()
    cut.write_bytes(data[:-10])
    tavci_sim.replay(cut, strict=False)
    note = tavci_sim.replay_note()
    assert note is not None and "\n" not in note, note
    with pytest.raises(ValueError):
        tavci_sim.replay("x\0y")
    with pytest.raises(TypeError):
        tavci_sim.replay(7)  # type: ignore[arg-type]
