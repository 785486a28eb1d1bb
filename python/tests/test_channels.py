# SPDX-License-Identifier: MIT
"""The package on the simulated adapter: every operation, its statuses, and
what reaches the driver."""

from __future__ import annotations

import array
import errno
import math
import threading
from decimal import Decimal

import pytest

import tavci64
from tavci64 import sim


@pytest.fixture
def ready(tavci_sim: sim.Simulator) -> sim.Simulator:
    tavci64.init()
    return tavci_sim


def test_typical_exchange(ready: sim.Simulator) -> None:
    with tavci64.Channel.create() as ch:
        assert ch.send(b"ping") == 4
        assert ch.recv(64, timeout=0.5) == b"ping"
    assert ready.open_descriptors() == 0
    assert ready.now_ms() == 2  # two 1 ms pauses; the reply was there at once


def test_shared_channel_and_key(ready: sim.Simulator) -> None:
    a, key = tavci64.Channel.create_shared()
    assert key.channel_index == 15
    assert bytes(key) == bytes(56) + (15).to_bytes(8, "little") + bytes(64)
    with a, tavci64.Channel.open(key) as b, tavci64.Channel.open(15) as c:
        assert b.key == key == c.key
        assert ready.open_descriptors() == 3
        a.send(b"x")
        assert b.recv(timeout=0) == b"x"  # one channel, three handles
    assert ready.open_descriptors() == 0


def test_close_closes_exactly_once(ready: sim.Simulator) -> None:
    ch = tavci64.Channel.create()
    with ch:
        pass
    ch.close()
    assert ch.closed
    assert [line for line in ready.log() if line.startswith("close")] == ["close 3"]
    with pytest.raises(tavci64.BadHandle):
        ch.send(b"late")


@pytest.mark.parametrize(
    "layout, error, status",
    [
        ("host=none", tavci64.DeviceNotFound, 2),
        ("channels=none", tavci64.DriverNotLoaded, 1),
        ("busy=0-15", tavci64.DriverNotLoaded, 1),
        ("count=-3", tavci64.DriverNotLoaded, 1),
    ],
)
def test_no_channel(tavci_sim: sim.Simulator, layout: str, error: type[tavci64.Error], status: int) -> None:
    tavci_sim.configure(layout)
    with pytest.raises(error) as info:
        tavci64.init()
        tavci64.Channel.create()
    assert info.value.status == status
    assert str(info.value).endswith(f"{tavci64.message(status)} (status {status})")


def test_transfer_failures(ready: sim.Simulator) -> None:
    ready.set_responder(None)
    ready.set_send_capacity(1)
    with tavci64.Channel.create() as ch:
        ch.send(b"fills the fifo")
        with pytest.raises(tavci64.SendFifoFull) as full:
            ch.send(b"one too many")
        assert isinstance(full.value, BlockingIOError) and full.value.status == tavci64.Status.SEND_FIFO_FULL
        with pytest.raises(TimeoutError) as empty:
            ch.recv(timeout=0.25)
        assert isinstance(empty.value, tavci64.Error)
        assert empty.value.status == 21 and empty.value.errno is None
        assert ready.now_ms() == 1 + 250 + 1
        ready.fail_next(sim.Op.READ, errno.EIO)
        with pytest.raises(tavci64.ChannelDisconnected):
            ch.recv()
        ready.fail_next(sim.Op.WRITE, errno.ENODEV)
        with pytest.raises(ConnectionError):
            ch.send(b"gone")
        assert ready.take_sent(15) == b"fills the fifo"
        assert ready.take_sent(15) is None


def test_ioctl(ready: sim.Simulator) -> None:
    with tavci64.Channel.create() as ch:
        ready.set_ioctl_result(7, 0)
        buf = bytearray(16)
        assert ch.ioctl(buf) == 7
        assert ch.ioctl(None) == 7
        ready.clear_log()
        with pytest.raises(tavci64.RecvFifoEmpty):
            ch.ioctl(buf, timeout=0.01)  # the poll runs out: no request
        assert ready.log() == ["poll 3 10 = 0"]
        ready.set_ioctl_result(-1, errno.EAGAIN)
        with pytest.raises(tavci64.RecvFifoEmpty):
            ch.ioctl(buf)
        ready.set_ioctl_result(-1, errno.EIO)
        with pytest.raises(tavci64.ChannelDisconnected):
            ch.ioctl(buf)
        with pytest.raises(TypeError):
            ch.ioctl(b"read-only")


@pytest.mark.parametrize(
    "data",
    [b"abc", bytearray(b"abc"), memoryview(b"xabcx")[1:4], array.array("B", b"abc"), memoryview(bytearray(b"abc"))],
    ids=["bytes", "bytearray", "memoryview-slice", "array", "writable-memoryview"],
)
def test_bytes_like_messages(ready: sim.Simulator, data: object) -> None:
    with tavci64.Channel.create() as ch:
        assert ch.send(data) == 3  # type: ignore[arg-type]
        assert ch.recv() == b"abc"


def test_a_message_of_16_bit_items_is_sent_as_its_bytes(ready: sim.Simulator) -> None:
    with tavci64.Channel.create() as ch:
        assert ch.send(array.array("H", [0x0102, 0x0304])) == 4
        assert ch.recv() == b"\x02\x01\x04\x03"


@pytest.mark.parametrize(
    "timeout, ms",
    [
        (None, None),
        (0, 0),
        (0.0, 0),
        (0.0005, 1),  # part of a ms rounds up: a wait is never cut short
        (0.5, 500),
        (0.1, 100),  # as written, not its binary neighbour
        (2.5, 2500),
        (Decimal("0.001"), 1),
        (2147483.647, 2**31 - 1),
        (math.inf, 0xFFFFFFFF),
    ],
)
def test_timeouts_in_seconds(timeout: float, ms: int) -> None:
    assert tavci64.wait_ms(timeout) == ms


@pytest.mark.parametrize("timeout", [-1, -0.001, math.nan, -math.inf, 2**31 / 1000, 1e10, Decimal("NaN")])
def test_timeouts_the_library_would_misread_are_refused(timeout: float) -> None:
    with pytest.raises(ValueError):
        tavci64.wait_ms(timeout)


def test_timeouts_reach_the_driver(ready: sim.Simulator) -> None:
    ready.set_responder(None)
    with tavci64.Channel.create() as ch:
        ready.clear_log()
        for timeout in (0.5, math.inf):
            with pytest.raises(tavci64.RecvFifoEmpty):
                ch.recv(timeout=timeout)
        with pytest.raises(tavci64.RecvFifoEmpty):
            ch.recv(timeout=None)
    polls = [line for line in ready.log() if line.startswith(("poll", "read"))]
    assert polls == ["poll 3 500 = 0", "poll 3 -1 = 0", "read 3 4096 = EAGAIN"]


def test_responder_in_python(ready: sim.Simulator) -> None:
    seen = []

    def upper(channel: int, message: bytes) -> None:
        seen.append((channel, message))
        ready.queue(channel, message.upper())

    ready.set_responder(upper)
    with tavci64.Channel.create() as ch:
        ch.send(b"hello")
        assert ch.recv() == b"HELLO"
    assert seen == [(15, b"hello")]


@pytest.mark.parametrize("silent", [None, "silent"])
def test_a_silent_adapter_keeps_what_was_sent(ready: sim.Simulator, silent: None | str) -> None:
    ready.set_responder(silent)
    with tavci64.Channel.create() as ch:
        ch.send(b"kept")
        with pytest.raises(tavci64.RecvFifoEmpty):
            ch.recv(timeout=0)
    assert ready.take_sent(15) == b"kept"
    with pytest.raises(TypeError):
        ready.set_responder("loud")


def test_threads_on_their_own_channels(ready: sim.Simulator) -> None:
    errors = []

    def worker(n: int) -> None:
        try:
            with tavci64.Channel.create() as ch:
                for i in range(200):
                    message = f"{n}:{i}".encode()
                    ch.send(message)
                    assert ch.recv(timeout=1) == message
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_trace_setting_and_dump(ready: sim.Simulator, capfd: pytest.CaptureFixture[str]) -> None:
    assert tavci64.get_trace() is None  # not loaded until the first create
    tavci64.set_trace(tavci64.TraceSetting(level=2, width=4))
    assert tavci64.get_trace() == tavci64.TraceSetting(2, 0, 4)
    tavci64.dump(b"abcde")
    assert capfd.readouterr().out == (
        "Length: 5 (0005)\n"
        "0000:\t61 62   63 64 \n"
        "0000:\t a  b    c  d \n"
        "0004:\t65   \n"
        "0004:\t e   \n"
        "\n"
    )
    tavci64.set_trace(tavci64.TraceSetting())
    with pytest.raises(ValueError):
        tavci64.TraceSetting(level=256)


def test_statuses_and_texts(ready: sim.Simulator) -> None:
    assert len(tavci64.Status) == 41
    assert tavci64.message(0) == "Successful."
    assert tavci64.message(tavci64.Status.RECV_FIFO_EMPTY) == "The receive fifo is empty."
    assert tavci64.message(-1) == tavci64.message(2**32 - 1) == "Error code not supported."
