# SPDX-License-Identifier: MIT
"""A Channel never reaches a descriptor it no longer owns: not after close()
while another call is in flight, not after the simulated adapter's reset."""

from __future__ import annotations

import gc
import os
import threading
from typing import Callable, Dict, List

import pytest

import tavci64
from tavci64 import sim


@pytest.fixture
def ready(tavci_sim: sim.Simulator) -> sim.Simulator:
    tavci64.init()
    return tavci_sim


CALLS: List[Callable[[tavci64.Channel], object]] = [
    lambda ch: ch.send(b"late"),
    lambda ch: ch.recv(timeout=0),
    lambda ch: ch.ioctl(bytearray(4)),
]


def test_a_close_during_a_call_waits_for_it(ready: sim.Simulator) -> None:
    # The responder runs inside the Send, on its thread: the call is in flight
    # while it closes the channel and makes another. Before, the close took
    # descriptor 3 at once and the new channel got the same number, which
    # the call still in flight (a recv waiting in another thread, say) then
    # read from.
    ch = tavci64.Channel.create()
    seen: Dict[str, object] = {}

    def responder(channel: int, message: bytes) -> None:
        ch.close()
        seen["closed"] = ch.closed
        refused = 0
        for call in CALLS:
            try:
                call(ch)
            except tavci64.BadHandle:
                refused += 1
        seen["refused"] = refused
        seen["descriptors"] = ready.open_descriptors()
        seen["other"] = tavci64.Channel.create()
        seen["opened"] = [line for line in ready.log() if line.startswith(("open", "close"))]

    ready.set_responder(responder)
    ready.clear_log()
    assert ch.send(b"ping") == 4, "the call made before the close completes"
    other = seen.pop("other")
    assert isinstance(other, tavci64.Channel)
    assert seen == {
        "closed": True,
        "refused": len(CALLS),
        "descriptors": 1,
        "opened": ["open /dev/zukel/d0ccb15 RDWR|EXCL = EBUSY", "open /dev/zukel/d0ccb14 RDWR|EXCL = 4"],
    }
    # The last call in flight released the handle, once.
    assert [line for line in ready.log() if line.startswith("close")] == ["close 3"]
    assert ready.open_descriptors() == 1 and ready.live_handles() == 1
    ch.close()
    ready.set_responder("echo")
    with other:
        other.send(b"mine")
        assert other.recv() == b"mine"
    for call in CALLS:
        with pytest.raises(tavci64.BadHandle):
            call(ch)


def test_threads_calling_while_another_closes(ready: sim.Simulator) -> None:
    # Each call runs on the channel's own descriptor or raises BadHandle: the
    # message for a channel made after the close always reaches that channel.
    stolen: List[bytes] = []
    errors: List[BaseException] = []

    def use(ch: tavci64.Channel) -> None:
        while True:
            try:
                got = ch.recv(timeout=0)
            except tavci64.RecvFifoEmpty:
                continue
            except tavci64.BadHandle:
                return
            except BaseException as e:  # reported below
                errors.append(e)
                return
            stolen.append(got)

    for _ in range(50):
        ch = tavci64.Channel.create()
        threads = [threading.Thread(target=use, args=(ch,)) for _ in range(3)]
        for t in threads:
            t.start()
        ch.close()
        other, key = tavci64.Channel.create_shared()
        with other:
            ready.queue(key.channel_index, b"for the new channel")
            for t in threads:
                t.join()
            assert other.recv(timeout=0) == b"for the new channel"
    assert (stolen, errors) == ([], [])


def test_a_channel_that_outlives_a_reset_touches_no_later_channel(tavci_sim: sim.Simulator) -> None:
    tavci64.init()
    old = tavci64.Channel.create()  # descriptor 3
    old_fd = old.fileno()
    tavci_sim.reset()
    tavci64.init()
    new = tavci64.Channel.create()  # descriptor 3 again in the log, another of the process
    assert new.fileno() != old_fd
    tavci_sim.clear_log()
    assert old.closed and not new.closed
    for call in CALLS:
        with pytest.raises(tavci64.BadHandle):
            call(old)
    old.close()
    del old
    gc.collect()
    assert tavci_sim.log() == [], "nothing reached the driver, least of all a close of 3"
    with pytest.raises(OSError):  # and its descriptor is gone with it
        os.fstat(old_fd)
    with new:
        new.send(b"still mine")
        assert new.recv() == b"still mine"
    assert tavci_sim.open_descriptors() == 0
