# SPDX-License-Identifier: MIT
"""Values the C library cannot take as they are: refused before any call,
never cut to the bits of a C type; and what is taken, taken whole."""

from __future__ import annotations

import array
import mmap
from typing import Any, Callable

import pytest

import tavci64
from tavci64 import sim

UNSUPPORTED = "Error code not supported."


@pytest.fixture
def ready(tavci_sim: sim.Simulator) -> sim.Simulator:
    tavci64.init()
    return tavci_sim


# A code is read as TavCiStatusMessage reads it: 0 to 40 are themselves, and
# every other int is above 40 as the C function's unsigned 32 bits (negative
# ones, as a C int holds them), or no 32-bit code at all. None is cut to 32
# bits first: 2**32 is not 0, 2**40 + 21 not 21.
@pytest.mark.parametrize(
    "code, text",
    [
        (0, "Successful."),
        (21, "The receive fifo is empty."),
        (40, UNSUPPORTED),
        (41, UNSUPPORTED),
        (2**31, UNSUPPORTED),
        (2**32 - 1, UNSUPPORTED),
        (2**32, UNSUPPORTED),
        (2**32 + 21, UNSUPPORTED),
        (2**40, UNSUPPORTED),
        (2**40 + 21, UNSUPPORTED),
        (-1, UNSUPPORTED),
        (-(2**31), UNSUPPORTED),
        (-(2**32) + 21, UNSUPPORTED),
        (-(2**40), UNSUPPORTED),
        (tavci64.Status.CHANNEL_DISCONNECTED, "The target channel has been disconnected due to an adapter reset."),
    ],
)
def test_every_code_reads_as_the_library_reads_it(tavci_sim: sim.Simulator, code: int, text: str) -> None:
    assert tavci64.message(code) == text
    error = tavci64.Error(code)
    assert (str(error), error.text, error.operation) == (text, text, "")
    assert error.status == code
    assert isinstance(error.status, tavci64.Status) == (0 <= code <= 40)
    assert str(tavci64.Error(code, "recv")) == f"recv: {text} (status {code})"


@pytest.mark.parametrize("code", ["21", 21.0, None, True])
def test_a_code_is_an_int(tavci_sim: sim.Simulator, code: Any) -> None:
    with pytest.raises(TypeError):
        tavci64.message(code)
    with pytest.raises(TypeError):
        tavci64.Error(code)


def test_str_of_a_raised_error_is_what_its_docstring_says(ready: sim.Simulator) -> None:
    ready.set_responder(None)
    with tavci64.Channel.create() as ch, pytest.raises(tavci64.RecvFifoEmpty) as info:
        ch.recv(timeout=0)
    assert str(info.value) == "recv: The receive fifo is empty. (status 21)"
    assert (info.value.operation, info.value.text) == ("recv", "The receive fifo is empty.")
    doc = tavci64.Error.__doc__ or ""
    assert '"OPERATION: TEXT (status N)"' in doc and str(info.value) in " ".join(doc.split())


Call = Callable[[sim.Simulator, tavci64.Channel], object]

REFUSED: list[tuple[str, Call, type[Exception]]] = [
    ("Key(2**64 + 15)", lambda s, ch: tavci64.Key(2**64 + 15), OverflowError),
    ("Key(2**63)", lambda s, ch: tavci64.Key(2**63), OverflowError),
    ("Key(-2**63 - 1)", lambda s, ch: tavci64.Key(-(2**63) - 1), OverflowError),
    ("Key('15')", lambda s, ch: tavci64.Key("15"), TypeError),  # type: ignore[arg-type]
    ("Key(15.0)", lambda s, ch: tavci64.Key(15.0), TypeError),  # type: ignore[arg-type]
    ("open(2**32 + 15)", lambda s, ch: tavci64.Channel.open(2**32 + 15), OverflowError),
    ("open(2**31)", lambda s, ch: tavci64.Channel.open(2**31), OverflowError),
    ("open('15')", lambda s, ch: tavci64.Channel.open("15"), TypeError),  # type: ignore[arg-type]
    ("create(send_packets=-1)", lambda s, ch: tavci64.Channel.create(send_packets=-1), OverflowError),
    ("create(recv_packet_size=2**64)", lambda s, ch: tavci64.Channel.create(recv_packet_size=2**64), OverflowError),
    ("create(priority=2**31)", lambda s, ch: tavci64.Channel.create(priority=2**31), OverflowError),
    ("priority=1.5", lambda s, ch: tavci64.Channel.create_shared(priority=1.5), TypeError),  # type: ignore
    ("recv(2**64)", lambda s, ch: ch.recv(2**64), OverflowError),
    ("recv(1.5)", lambda s, ch: ch.recv(1.5), TypeError),  # type: ignore[arg-type]
    ("send('abc')", lambda s, ch: ch.send("abc"), TypeError),  # type: ignore[arg-type]
    ("queue(15, 'abc')", lambda s, ch: s.queue(15, "abc"), TypeError),  # type: ignore[arg-type]
    ("queue(15, 3)", lambda s, ch: s.queue(15, 3), TypeError),  # type: ignore[arg-type]
    ("queue(2**32 + 15, ...)", lambda s, ch: s.queue(2**32 + 15, b"x"), OverflowError),
    ("queue(-1, ...)", lambda s, ch: s.queue(-1, b"x"), ValueError),
    ("take_sent(2**32 + 15)", lambda s, ch: s.take_sent(2**32 + 15), OverflowError),
    ("sent_count(2**32 + 15)", lambda s, ch: s.sent_count(2**32 + 15), OverflowError),
    ("queued_count(2**32 + 15)", lambda s, ch: s.queued_count(2**32 + 15), OverflowError),
    ("hold_channel(2**32 + 14)", lambda s, ch: s.hold_channel(2**32 + 14), OverflowError),
    ("release_channel(2**32 + 15)", lambda s, ch: s.release_channel(2**32 + 15), OverflowError),
    ("set_channels(0, 2**32)", lambda s, ch: s.set_channels(0, 2**32, sim.ChannelState.CHANNEL), OverflowError),
    ("set_channels(0, 10**7)", lambda s, ch: s.set_channels(0, 10**7, sim.ChannelState.CHANNEL), ValueError),
    ("set_channels(-1, 3)", lambda s, ch: s.set_channels(-1, 3, sim.ChannelState.CHANNEL), ValueError),
    ("set_channels(state=7)", lambda s, ch: s.set_channels(0, 3, 7), ValueError),  # type: ignore[arg-type]
    ("configure('channels=0-65535+65536')", lambda s, ch: s.configure("channels=0-65535+65536"), ValueError),
    ("configure(b'host=none')", lambda s, ch: s.configure(5), TypeError),  # type: ignore[arg-type]
    ("configure with a NUL", lambda s, ch: s.configure("count=4\0,host=none"), ValueError),
    ("set_count_file with a NUL", lambda s, ch: s.set_count_file("1\x006"), ValueError),
    ("set_directory(7, ...)", lambda s, ch: s.set_directory(7, sim.Node.ABSENT), TypeError),  # type: ignore[arg-type]
    ("set_send_capacity(-1)", lambda s, ch: s.set_send_capacity(-1), OverflowError),
    ("set_ioctl_result(2**31)", lambda s, ch: s.set_ioctl_result(2**31), OverflowError),
    ("fail_next(READ, 2**32 + 5)", lambda s, ch: s.fail_next(sim.Op.READ, 2**32 + 5), OverflowError),
    ("fail_next(99, ...)", lambda s, ch: s.fail_next(99, 5), ValueError),  # type: ignore[arg-type]
    ("interrupt_next_poll(-1)", lambda s, ch: s.interrupt_next_poll(-1), OverflowError),
    ("TraceSetting(level=1.5)", lambda s, ch: tavci64.TraceSetting(level=1.5), TypeError),  # type: ignore[arg-type]
    ("TraceSetting.from_value(2**32)", lambda s, ch: tavci64.TraceSetting.from_value(2**32), OverflowError),
    ("set_trace(2)", lambda s, ch: tavci64.set_trace(2), TypeError),  # type: ignore[arg-type]
]


@pytest.mark.parametrize("call, error", [(c, e) for _, c, e in REFUSED], ids=[name for name, _, _ in REFUSED])
def test_what_cannot_be_represented_is_refused_before_the_library(
    ready: sim.Simulator, call: Call, error: type[Exception]
) -> None:
    with tavci64.Channel.create() as ch:
        ready.clear_log()
        with pytest.raises(error):
            call(ready, ch)
        assert ready.log() == [], "nothing reached the driver"
        assert ready.queued_count(15) == 0 and ready.open_descriptors() == 1
        assert ready.now_ms() == 0


BYTES_LIKE = [
    b"abc",
    bytearray(b"abc"),
    memoryview(b"xabcx")[1:4],
    array.array("B", b"abc"),
    memoryview(bytearray(b"abc")),
]
BYTES_LIKE_IDS = ["bytes", "bytearray", "memoryview-slice", "array", "writable-memoryview"]


@pytest.mark.parametrize("data", BYTES_LIKE, ids=BYTES_LIKE_IDS)
def test_the_simulated_adapter_queues_what_send_takes(ready: sim.Simulator, data: object) -> None:
    with tavci64.Channel.create() as ch:
        ready.queue(15, data)  # type: ignore[arg-type]  # any of BYTES_LIKE
        assert ch.recv() == b"abc"
    ready.queue(15, array.array("H", [0x0102]))
    assert ready.queued_count(15) == 1


def test_a_message_longer_than_one_write_is_refused(ready: sim.Simulator) -> None:
    # Reserved, never touched: neither copied nor read.
    size = 2**32 + 16
    flags = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | getattr(mmap, "MAP_NORESERVE", 0x4000)  # Linux's, before 3.12
    # Not closed here: the failed send's traceback still holds its view.
    whole = memoryview(mmap.mmap(-1, size, flags=flags))
    with tavci64.Channel.create() as ch:
        ready.clear_log()
        for length in (tavci64.MAX_MESSAGE + 1, 2**32, size):
            with pytest.raises(tavci64.InvalidParameter) as info:
                ch.send(whole[:length])
            assert isinstance(info.value, ValueError) and info.value.status == 39
        assert ready.log() == []
        # The longest goes to the library (the simulated driver takes at most 1 MiB).
        with pytest.raises(tavci64.ChannelDisconnected):
            ch.send(whole[: tavci64.MAX_MESSAGE])
        assert ready.log() == [f"write 3 {tavci64.MAX_MESSAGE} = EMSGSIZE"]
