# SPDX-License-Identifier: MIT
"""Channels in an event loop: fileno(), recv_async() and send_async() on the
simulated adapter, in this process and shared with a program it starts."""

from __future__ import annotations

import asyncio
import importlib.util
import json
import os
import select
import selectors
import subprocess
import sys
import threading
from pathlib import Path
from typing import Callable, Coroutine

import pytest

import tavci64
from tavci64 import shared, sim

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "serve_async.py"
WIDE = "count=64,channels=0-63"


@pytest.fixture
def ready(tavci_sim: sim.Simulator) -> sim.Simulator:
    tavci64.init()
    return tavci_sim


def watched(loop: asyncio.AbstractEventLoop, fd: int) -> bool:
    """Whether the loop's selector still has a reader or writer on fd."""
    selector: selectors.BaseSelector = getattr(loop, "_selector")
    return fd in selector.get_map()


def test_fileno_polls_readable_exactly_while_a_message_waits(ready: sim.Simulator) -> None:
    with tavci64.Channel.create() as ch, tavci64.Channel.create() as other:
        fd = ch.fileno()
        assert fd != other.fileno() and os.get_inheritable(fd) is False
        assert select.select([ch, other], [], [], 0)[0] == []
        ready.queue(15, b"one")
        ready.queue(15, b"two")
        assert select.select([ch, other], [], [], 0)[0] == [ch]
        assert ch.recv() == b"one"
        assert select.select([ch], [], [], 0)[0] == [ch]
        assert ch.recv() == b"two"
        assert select.select([ch], [], [], 0)[0] == []
    with pytest.raises(tavci64.BadHandle):
        ch.fileno()


def test_recv_async_waits_in_the_loop_then_reads_without_a_wait(ready: sim.Simulator) -> None:
    async def scenario() -> None:
        with tavci64.Channel.create() as ch:
            loop = asyncio.get_running_loop()
            loop.call_later(0.01, ready.queue, 15, b"late")
            assert await ch.recv_async(8) == b"late"
            assert not watched(loop, ch.fileno())
            assert await ch.send_async(b"echo") == 4
            assert await ch.recv_async(2, timeout=1) == b"ec"  # the library's capacity rule

    asyncio.run(scenario())
    # Only reads with no wait reached the driver: the loop did the waiting.
    assert [line for line in ready.log() if line.startswith("poll")] == ["poll 3 0 = 0"]


# How a waiting recv_async ends, what it raises, and whether the channel is still usable.
Ending = Callable[[tavci64.Channel, "asyncio.Task[bytes]"], None]
ENDINGS = [
    ("cancelled", lambda ch, task: task.cancel(), asyncio.CancelledError, True),
    ("timed out", lambda ch, task: None, asyncio.TimeoutError, True),
    ("channel closed", lambda ch, task: ch.close(), tavci64.BadHandle, False),
]


@pytest.mark.parametrize("name, end, raised, usable", ENDINGS, ids=[e[0] for e in ENDINGS])
def test_a_waiting_recv_ends(ready: sim.Simulator, name: str, end: Ending, raised: type, usable: bool) -> None:
    async def scenario() -> None:
        loop = asyncio.get_running_loop()
        ch = tavci64.Channel.create()
        fd = ch.fileno()
        waiting = asyncio.create_task(ch.recv_async(64, timeout=0.05))
        other = asyncio.create_task(ch.recv_async(64, timeout=0.05 if name == "timed out" else 5))
        await asyncio.sleep(0)
        assert watched(loop, fd)  # one reader for both
        end(ch, waiting)
        with pytest.raises(raised):
            await waiting
        if name == "cancelled":
            assert not other.done() and watched(loop, fd)  # the other waiter still has it
            other.cancel()
        # A close wakes every waiter; the other times out as the first did.
        with pytest.raises(tavci64.BadHandle if name == "channel closed" else (asyncio.CancelledError, asyncio.TimeoutError)):
            await other
        assert not watched(loop, fd)
        if usable:
            ready.queue(15, b"still there")
            assert await ch.recv_async(64, timeout=1) == b"still there"
            ch.close()
        assert ready.open_descriptors() == 0

    asyncio.run(scenario())


def test_a_close_from_another_thread_as_the_wait_begins_wakes_it(
    ready: sim.Simulator, monkeypatch: pytest.MonkeyPatch
) -> None:
    entered = tavci64.Channel._enter_descriptor

    def then_closed(channel: tavci64.Channel) -> int:
        fd = entered(channel)
        closer = threading.Thread(target=channel.close)
        closer.start()
        closer.join()  # before this thread's wait is registered
        return fd

    monkeypatch.setattr(tavci64.Channel, "_enter_descriptor", then_closed)

    async def scenario() -> None:
        ch = tavci64.Channel.create()
        with pytest.raises(tavci64.BadHandle):
            await ch.recv_async(64, timeout=5)

    asyncio.run(scenario())
    assert ready.open_descriptors() == 0


def test_a_close_after_the_loop_was_closed_under_a_wait_releases_the_channel(ready: sim.Simulator) -> None:
    loop = asyncio.new_event_loop()
    ch = tavci64.Channel.create()
    wait = ch.recv_async(64)
    waiting = loop.create_task(wait)
    loop.run_until_complete(asyncio.sleep(0))
    loop.close()  # the wait never runs on
    ch.close()
    assert (ready.open_descriptors(), ready.live_handles()) == (0, 0)
    assert not waiting.done()
    wait.close()  # as when the task is collected: nothing is released twice
    assert ready.live_handles() == 0


def in_child(work: Callable[[], object]) -> None:
    """Runs work in a child forked without exec, which then ends."""
    pid = os.fork()
    if pid == 0:
        try:
            work()
        finally:
            os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0


def adapter_descriptors() -> int:
    """What this process holds of the kinds the simulated adapter makes: its
    eventfds, and the non-blocking sockets of a host's pairs (for another
    process's open)."""
    held = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{fd}")
            blocking = os.get_blocking(int(fd)) if link.startswith("socket:") else True
        except OSError:
            continue  # the directory's own
        held += link == "anon_inode:[eventfd]" or not blocking
    return held


# What a child forked without exec does with its copy of a channel, and
# whether the parent's then polls readable: as the parent's own adapter says.
FORKED = [
    ("takes its copy of the message", True, lambda ch: ch.recv(64)),
    ("closes its copy", False, lambda ch: ch.close()),
]


@pytest.mark.parametrize("name, queued, work", FORKED, ids=[f[0] for f in FORKED])
def test_a_forked_child_moves_nothing_of_what_its_parents_descriptor_polls(
    ready: sim.Simulator, name: str, queued: bool, work: Callable[[tavci64.Channel], object]
) -> None:
    with tavci64.Channel.create() as ch:
        if queued:
            ready.queue(15, b"the parent's")
        in_child(lambda: work(ch))
        assert bool(select.select([ch], [], [], 0)[0]) is queued
        if queued:
            assert ch.recv(64) == b"the parent's"
        assert select.select([ch], [], [], 0)[0] == []


def test_a_child_forked_from_the_hosting_process_holds_none_of_its_descriptors(
    tavci_shared: shared.SharedAdapter,
) -> None:
    tavci64.init()
    with tavci64.Channel.create():
        held = os.pipe()
        in_child(lambda: os.write(held[1], b"%d" % adapter_descriptors()))
        assert os.read(held[0], 16) == b"0"
        os.close(held[0])
        os.close(held[1])


def test_send_async_keeps_the_librarys_statuses(ready: sim.Simulator) -> None:
    ready.set_responder(None)
    ready.set_send_capacity(1)

    async def scenario() -> None:
        with tavci64.Channel.create() as ch:
            assert await ch.send_async(b"a") == 1
            with pytest.raises(tavci64.SendFifoFull):
                await ch.send_async(b"b")
        with pytest.raises(tavci64.BadHandle):
            await ch.send_async(b"c")

    asyncio.run(scenario())
    assert ready.take_sent(15) == b"a" and ready.take_sent(15) is None


def load_example() -> Callable[[int], Coroutine[None, None, None]]:
    found = importlib.util.spec_from_file_location("serve_async", EXAMPLE)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    main: Callable[[int], Coroutine[None, None, None]] = module.main
    return main


WATCHER = """
import select, sys, tavci64
tavci64.init()
with tavci64.Channel.open(15) as ch:
    print(bool(select.select([ch], [], [], 0)[0]), flush=True)
    sys.stdin.readline()
    print(bool(select.select([ch], [], [], 5)[0]), ch.recv(), flush=True)
    print(bool(select.select([ch], [], [], 0)[0]), flush=True)
"""


def test_a_channel_of_another_process_polls_readable_while_a_message_waits(
    tavci_shared: shared.SharedAdapter,
) -> None:
    program = subprocess.Popen(
        [sys.executable, "-c", WATCHER],
        env=tavci_shared.env,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    assert program.stdin is not None and program.stdout is not None
    assert program.stdout.readline() == "False\n"
    tavci_shared.queue(15, b"x")
    program.stdin.write("\n")
    program.stdin.flush()
    assert program.stdout.readline() == "True b'x'\n"
    assert program.stdout.readline() == "False\n"
    assert program.wait(timeout=30) == 0


HOLDER = """
import sys, tavci64
tavci64.init()
ch = tavci64.Channel.open(15)
print("open", flush=True)
sys.stdin.readline()
keep = tavci64.Channel.open(14)  # the process stays connected
try:
    ch.send(b"after the reset")
except tavci64.ChannelDisconnected:
    print("lost", flush=True)
ch.close()
print("closed", flush=True)
sys.stdin.readline()
"""


def test_a_reset_closes_the_hosts_copy_once_the_process_closes_its_own(
    tavci_shared: shared.SharedAdapter,
) -> None:
    def host_descriptors() -> int:
        """The adapter's descriptors in this (the hosting) process."""
        tavci_shared.log()  # the host has taken in what the program did
        return adapter_descriptors()

    before = host_descriptors()
    program = subprocess.Popen(
        [sys.executable, "-c", HOLDER], env=tavci_shared.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    assert program.stdin is not None and program.stdout is not None
    assert program.stdout.readline() == "open\n"
    assert host_descriptors() == before + 2  # the host's of the channel, both ends of its socket pair
    tavci_shared.reset()
    program.stdin.write("\n")
    program.stdin.flush()
    assert program.stdout.readline() == "lost\n"
    assert program.stdout.readline() == "closed\n"
    assert host_descriptors() == before + 2  # channel 14's, while the program still runs
    program.stdin.write("\n")
    program.stdin.flush()
    assert program.wait(timeout=30) == 0


HOST = """
import json, sys
from tavci64 import shared
adapter = shared.host()
print(json.dumps({k: adapter.env[k] for k in ("LD_PRELOAD", "TAVCI_SIM_SHARED", "TAVCI64_SIM_LIBRARY")}), flush=True)
sys.stdin.readline()
adapter.stop()
print("stopped", flush=True)
sys.stdin.readline()
"""

WAITER = """
import asyncio, tavci64
tavci64.init()
async def wait():
    with tavci64.Channel.open(15) as ch:
        print("waiting", flush=True)
        try:
            await ch.recv_async(64, timeout=20)
        except Exception as e:
            print(type(e).__name__, flush=True)
asyncio.run(wait())
"""


@pytest.mark.parametrize("ending", ["stopped", "killed"])
def test_a_coroutine_of_another_process_wakes_when_the_host_is_gone(ending: str) -> None:
    host = subprocess.Popen([sys.executable, "-c", HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert host.stdin is not None and host.stdout is not None
    try:
        env = dict(os.environ, **json.loads(host.stdout.readline()))
        waiter = subprocess.Popen(
            [sys.executable, "-c", WAITER], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True
        )
        assert waiter.stdout is not None
        assert waiter.stdout.readline() == "waiting\n"
        if ending == "killed":
            host.kill()
        else:
            host.stdin.write("\n")
            host.stdin.flush()
            assert host.stdout.readline() == "stopped\n"
        assert waiter.communicate(timeout=10)[0] == "ChannelDisconnected\n"  # not a time-out after 20 s
    finally:
        host.kill()
        host.communicate()


def test_the_readme_shows_the_example() -> None:
    example = EXAMPLE.read_text()
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text()
    shown = readme.split("```python\n" + "import asyncio\n", 1)[1].split("```", 1)[0]
    assert "import asyncio\n" + shown == example[example.index("import asyncio\n") :]


def test_64_channels_in_this_process(ready: sim.Simulator, capsys: pytest.CaptureFixture[str]) -> None:
    ready.configure(WIDE)
    asyncio.run(load_example()(64))
    assert capsys.readouterr().out == "64 channels served at once, each message once\n"


def test_64_channels_of_another_process(tavci_shared: shared.SharedAdapter) -> None:
    tavci_shared.configure(WIDE)
    program = subprocess.run(
        [sys.executable, str(EXAMPLE), "64"], env=tavci_shared.env, capture_output=True, text=True, timeout=60
    )
    assert program.returncode == 0, program.stderr
    assert program.stdout == "64 channels served at once, each message once\n"
    assert tavci_shared.open_descriptors() == 0
