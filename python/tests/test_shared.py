# SPDX-License-Identifier: MIT
"""The shared simulated adapter: this test hosts it, programs started with its
environment use it at the same time."""

from __future__ import annotations

import errno
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from typing import Dict, List

import pytest

import tavci64
from tavci64 import shared
from tavci64.sim import Op


def start(code: str, env: Dict[str, str], *args: str) -> "subprocess.Popen[str]":
    """A Python program using the package, on the adapter env names."""
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def line_of(program: "subprocess.Popen[str]") -> str:
    assert program.stdout is not None
    return program.stdout.readline().strip()


def finish(program: "subprocess.Popen[str]") -> List[str]:
    out, err = program.communicate(timeout=30)
    assert program.returncode == 0, err
    return out.split()


CREATOR = """
    import tavci64
    tavci64.init()
    channel, key = tavci64.Channel.create_shared()
    print(key.channel_index, flush=True)
    print(channel.recv(timeout=10).decode(), flush=True)
    channel.close()
"""

OPENER = """
    import sys, tavci64
    tavci64.init()
    with tavci64.Channel.open(int(sys.argv[1])) as channel:
        channel.send(b"ping")
"""


def test_creator_and_opener_by_key(tavci_shared: shared.SharedAdapter) -> None:
    creator = start(CREATOR, tavci_shared.env)
    channel = line_of(creator)
    assert channel == "15"
    opener = start(OPENER, tavci_shared.env, channel)
    assert finish(opener) == []
    # What the opener sent came back (the echo) to the creator, waiting in the other process.
    assert finish(creator) == ["ping"]
    log = tavci_shared.log()
    for program in (creator, opener):
        assert f"[{program.pid}] open /dev/zukel/d0ccb15 RDWR = 3" in log or any(
            line.startswith(f"[{program.pid}] open /dev/zukel/d0ccb15 RDWR = ") for line in log
        )
    assert tavci_shared.open_descriptors() == 0


ASKER = """
    import time, tavci64
    tavci64.init()
    with tavci64.Channel.create_shared()[0] as channel:
        channel.send(b"question")
        print(channel.recv(timeout=5).decode(), flush=True)
"""


def test_python_responder_answers_another_process(tavci_shared: shared.SharedAdapter) -> None:
    seen = []

    def answer(channel: int, message: bytes) -> None:
        seen.append((channel, message))
        tavci_shared.queue(channel, b"answer-to-" + message)

    tavci_shared.set_responder(answer)
    assert finish(start(ASKER, tavci_shared.env)) == ["answer-to-question"]
    assert seen == [(15, b"question")]


def test_a_raising_responder_is_reported() -> None:
    with shared.host() as adapter:
        try:
            def broken(channel: int, message: bytes) -> None:
                raise ZeroDivisionError(channel)

            adapter.set_responder(broken)
            program = start(ASKER, adapter.env)
            program.communicate(timeout=30)
            assert program.returncode != 0  # no answer came within its wait
            assert [type(e) for e in adapter.responder_errors] == [ZeroDivisionError]
        finally:
            adapter.set_responder("echo")
            tavci64.sim.unload()


def test_a_responder_raising_at_every_send_keeps_a_few_errors() -> None:
    with shared.host() as adapter:
        try:
            def broken(channel: int, message: bytes) -> None:
                raise ZeroDivisionError(len(message))

            adapter.set_responder(broken)
            tavci64.init()
            with tavci64.Channel.create() as channel:
                for _ in range(200):
                    channel.send(bytes(4096))
            assert len(adapter.responder_errors) == shared.RESPONDER_ERRORS_KEPT
            assert adapter.responder_error_count == 200
        finally:
            adapter.set_responder("echo")
            tavci64.sim.unload()


def test_a_raising_responder_fails_the_test_with_its_traceback(pytester: pytest.Pytester) -> None:
    pytester.makepyfile(
        """
        import tavci64

        def broken(channel, message):
            raise ZeroDivisionError("the responder's own error")

        def test_send(tavci_shared):
            tavci_shared.set_responder(broken)
            tavci64.init()
            with tavci64.Channel.create() as channel:
                channel.send(b"x")
        """
    )
    result = pytester.runpytest_subprocess("-p", "tavci64.pytest_plugin", "-p", "no:cacheprovider")
    result.assert_outcomes(passed=1, errors=1)
    result.stdout.fnmatch_lines(
        [
            "*the responder raised ZeroDivisionError(\"the responder's own error\"):",
            "Traceback (most recent call last):",
            "*in broken",
            "*raise ZeroDivisionError*",
            "ZeroDivisionError: the responder's own error",
        ]
    )


WAITER = """
    import time, tavci64
    tavci64.init()
    with tavci64.Channel.create_shared()[0] as channel:
        print("ready", flush=True)
        started = time.monotonic()
        try:
            data = channel.recv(timeout={wait})
        except tavci64.Error as e:
            data = b"status-%d" % e.status
        print(data.decode(), time.monotonic() - started, flush=True)
"""


def test_wait_answered_after_100_ms(tavci_shared: shared.SharedAdapter) -> None:
    tavci_shared.set_responder(None)
    program = start(WAITER.format(wait=2), tavci_shared.env)
    assert line_of(program) == "ready"
    time.sleep(0.1)
    tavci_shared.queue(15, b"late")
    data, seconds = finish(program)
    assert data == "late"
    assert 0.1 <= float(seconds) < 2.0  # woken by the message, not by the end of the wait


HOLDER = """
    import time, tavci64
    tavci64.init()
    channel = tavci64.Channel.create()
    print("holding", flush=True)
    time.sleep(60)
"""


def opened(log: List[str], channel: int) -> bool:
    mine = f"[{os.getpid()}] open /dev/zukel/d0ccb{channel} RDWR|EXCL = "
    return any(line.startswith(mine) and not line.endswith("EBUSY") for line in log)


def test_sigkilled_holder_frees_its_channel(tavci_shared: shared.SharedAdapter) -> None:
    tavci64.init()
    holder = start(HOLDER, tavci_shared.env)
    assert line_of(holder) == "holding"
    with tavci64.Channel.create():
        assert opened(tavci_shared.log(), 14)  # 15 is the other process's
    holder.kill()
    holder.wait(timeout=30)
    assert f"[{holder.pid}] process ended; its channels close" in tavci_shared.log()
    tavci_shared.clear_log()
    with tavci64.Channel.create():
        assert opened(tavci_shared.log(), 15)


def test_hold_fail_next_and_the_log(tavci_shared: shared.SharedAdapter) -> None:
    tavci_shared.hold_channel(15)
    tavci_shared.fail_next(Op.WRITE, errno.EIO)
    program = start(
        """
        import tavci64
        tavci64.init()
        with tavci64.Channel.create_shared()[0] as channel:
            print(channel.key.channel_index)
            try:
                channel.send(b"x")
            except tavci64.ChannelDisconnected as e:
                print(int(e.status))
        """,
        tavci_shared.env,
    )
    assert finish(program) == ["14", "38"]
    assert f"[{program.pid}] write 3 1 = EIO" in tavci_shared.log()
    tavci_shared.release_channel(15)


HOST = """
    import json, sys, time
    from tavci64 import shared
    adapter = shared.host()
    print(json.dumps(adapter.env), flush=True)
    time.sleep(60)
"""


def test_killed_host_gives_status_38_not_a_hang() -> None:
    host = start(HOST, dict(os.environ))
    try:
        env = json.loads(line_of(host))
        program = start(WAITER.format(wait=10), env)
        assert line_of(program) == "ready"
    finally:
        host.send_signal(signal.SIGKILL)
        host.communicate(timeout=30)
    data, seconds = finish(program)
    assert data == "status-38"
    assert float(seconds) < 10.0
    # A killed host leaves its socket behind.
    os.unlink(env["TAVCI_SIM_SHARED"])
    os.rmdir(os.path.dirname(env["TAVCI_SIM_SHARED"]))


@pytest.mark.parametrize("garbage", [b"not the protocol", b"\0" * 48, b"TaS1" + b"\xff" * 60])
def test_garbage_costs_one_line(tavci_shared: shared.SharedAdapter, garbage: bytes) -> None:
    import socket

    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as peer:
        peer.connect(tavci_shared.socket)
        peer.send(garbage)
        assert peer.recv(1) == b""  # closed on it
    assert finish(start(ASKER, tavci_shared.env)) == ["question"]
    refused = [line for line in tavci_shared.log() if "not a request of the shared adapter" in line]
    assert len(refused) == 1
