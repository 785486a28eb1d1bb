# SPDX-License-Identifier: MIT
"""The simulated adapter, for tests without an adapter.

:func:`load` loads ``libtavci64-sim.so`` (from ``$TAVCI64_SIM_LIBRARY``, else
from the install's private library directory) and switches the whole
``tavci64`` package to it; :func:`unload` switches back to the real library.
The simulated adapter starts as :func:`reset` leaves it: the native device
directory, 16 channels, readiness reporting on, and a responder that echoes
every message back. Waits and pauses advance a simulated clock; nothing
sleeps.

With pytest, the ``tavci_sim`` fixture (``tavci64.pytest_plugin``) gives each
test a freshly reset adapter and checks afterwards that the test left no
channel open.

:meth:`Simulator.replay` answers the program's calls from a capture (a file
written by ``tavci capture``), as the recorded adapter did; strictly, every
message the program sends must be the recorded one, and
:meth:`Simulator.replay_finish` gives the first difference.
"""

from __future__ import annotations

import ctypes
import os
import threading
from dataclasses import dataclass
from enum import IntEnum
from typing import TYPE_CHECKING, Callable, List, Optional, Union

from tavci64 import _lib

if TYPE_CHECKING:
    from tavci64 import BytesLike

__all__ = [
    "Op",
    "Node",
    "ChannelState",
    "Simulator",
    "ReplayError",
    "ReplayMismatch",
    "MAX_CHANNELS",
    "load",
    "unload",
]

SIM_LIBRARY = "libtavci64-sim.so"


class Op(IntEnum):
    """Driver calls whose next occurrence can be made to fail."""

    STAT = 0
    OPEN = 1
    READ = 2
    WRITE = 3
    POLL = 4
    IOCTL = 5
    COUNT_OPEN = 6
    COUNT_READ = 7
    ALLOC = 8


class Node(IntEnum):
    """What stands at a device directory's path."""

    ABSENT = 0
    DIRECTORY = 1
    REGULAR_FILE = 2


class ChannelState(IntEnum):
    NO_CHANNEL = 0
    CHANNEL = 1
    REFUSING = 2


NATIVE_DIR = "/dev/zukel"
ESXI_DIR = "/vmfs/devices/char/vmkdriver"

#: A capture's path, as open() takes one.
Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

#: A responder gets (channel, message) for every message the application sends.
Responder = Callable[[int, bytes], None]

_RESPONDER = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t)
_MAX_MESSAGE = 1 << 20

#: The most channel files the simulated host has at once (numbered from 0).
MAX_CHANNELS = 65536
#: tavci_sim_replay's flag: every Send must carry the recorded bytes.
_REPLAY_STRICT = 1


class ReplayError(OSError):
    """A capture that cannot be replayed; the text says why, in one line."""


@dataclass(frozen=True)
class ReplayMismatch:
    """The first difference of a strict replay.

    ``call`` is the 1-based position of the recorded Send in the capture (0
    for a Send beyond what the capture has on its channel), ``send`` the
    number of the program's Send on the channel, ``offset`` the first byte
    that differs (-1 for a Send never made), ``expected`` and ``got`` the
    recorded and the sent byte there (-1 past the end of either), ``text`` all
    of it in one line, e.g. "call 5 (Send 1 on channel 15): byte 2 is 0x6d,
    the capture has 0x6c".
    """

    call: int
    send: int
    channel: int
    offset: int
    expected: int
    got: int
    text: str

    def __str__(self) -> str:
        return self.text


class _Mismatch(ctypes.Structure):
    _fields_ = [
        ("call", ctypes.c_uint64),
        ("send", ctypes.c_uint64),
        ("channel", ctypes.c_int),
        ("offset", ctypes.c_int64),
        ("expected", ctypes.c_int),
        ("got", ctypes.c_int),
        ("text", ctypes.c_char_p),
    ]


def _mismatch(pointer: "ctypes._Pointer[_Mismatch]") -> Optional[ReplayMismatch]:
    if not pointer:
        return None
    m = pointer.contents
    text = m.text.decode("utf-8", "replace") if m.text is not None else ""
    return ReplayMismatch(int(m.call), int(m.send), int(m.channel), int(m.offset), int(m.expected), int(m.got), text)


def _channel(value: object) -> int:
    return _lib.integer(value, "channel", _lib.INT)


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    _lib.declare(lib)
    sig = {
        "tavci_sim_reset": (None, []),
        "tavci_sim_configure": (ctypes.c_int, [ctypes.c_char_p]),
        "tavci_sim_set_directory": (None, [ctypes.c_char_p, ctypes.c_int]),
        "tavci_sim_set_count_file": (None, [ctypes.c_char_p]),
        "tavci_sim_set_channels": (ctypes.c_int, [ctypes.c_int, ctypes.c_int, ctypes.c_int]),
        "tavci_sim_hold_channel": (None, [ctypes.c_int, ctypes.c_int]),
        "tavci_sim_release_channel": (None, [ctypes.c_int]),
        "tavci_sim_set_readiness": (None, [ctypes.c_int]),
        "tavci_sim_set_send_capacity": (None, [ctypes.c_size_t]),
        "tavci_sim_set_ioctl_result": (None, [ctypes.c_int, ctypes.c_int]),
        "tavci_sim_queue_message": (ctypes.c_int, [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]),
        "tavci_sim_take_sent": (ctypes.c_int64, [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]),
        "tavci_sim_sent_count": (ctypes.c_size_t, [ctypes.c_int]),
        "tavci_sim_queued_count": (ctypes.c_size_t, [ctypes.c_int]),
        "tavci_sim_set_responder": (None, [ctypes.c_void_p, ctypes.c_void_p]),
        "tavci_sim_fail_next": (None, [ctypes.c_int, ctypes.c_int]),
        "tavci_sim_interrupt_next_poll": (None, [ctypes.c_uint64]),
        "tavci_sim_open_descriptors": (ctypes.c_int, []),
        "tavci_sim_live_handles": (ctypes.c_int, []),
        "tavci_sim_now_ms": (ctypes.c_uint64, []),
        "tavci_sim_pauses": (ctypes.c_uint64, []),
        "tavci_sim_set_logging": (None, [ctypes.c_int]),
        "tavci_sim_log_size": (ctypes.c_size_t, []),
        "tavci_sim_log_line": (ctypes.c_char_p, [ctypes.c_size_t]),
        "tavci_sim_clear_log": (None, []),
        "tavci_sim_replay": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int]),
        "tavci_sim_replay_error": (ctypes.c_char_p, []),
        "tavci_sim_replay_mismatch": (ctypes.POINTER(_Mismatch), []),
        "tavci_sim_replay_remaining": (ctypes.c_size_t, []),
        "tavci_sim_replay_finish": (ctypes.POINTER(_Mismatch), []),
    }
    for name, (restype, argtypes) in sig.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def _beside_the_library() -> Optional[str]:
    """Where CMake installs the simulated adapter for the libtavci64.so.3 the
    loader finds: <libdir>/tavci64/, beside it (a pip install knows no prefix)."""
    try:
        real = _lib.load_real()
    except _lib.LibraryNotFound:
        return None
    path = _lib.path_of(real)
    if path is None or not os.path.basename(path).startswith(_lib.SONAME):
        return None
    return os.path.join(os.path.dirname(path), "tavci64", SIM_LIBRARY)


def _candidates() -> List[str]:
    env = os.environ.get("TAVCI64_SIM_LIBRARY")
    if env:
        return [env]
    paths = []
    if _lib.INSTALLED_LIBDIR:
        paths.append(os.path.join(_lib.INSTALLED_LIBDIR, "tavci64", SIM_LIBRARY))
    beside = _beside_the_library()
    if beside is not None and beside not in paths:
        paths.append(beside)
    for libdir in ("/usr/local/lib", "/usr/lib"):
        for sub in ("", "x86_64-linux-gnu"):
            path = os.path.join(libdir, sub, "tavci64", SIM_LIBRARY)
            if path not in paths:
                paths.append(path)
    return paths


class Simulator:
    """The loaded simulated adapter: lay out the host, play the adapter's side,
    inject faults and read the log of driver calls."""

    def __init__(self, lib: ctypes.CDLL) -> None:
        self.lib = lib
        self._responder: Optional[object] = None  # keeps the C callback alive
        self._lock = threading.Lock()
        self._take = ctypes.create_string_buffer(_MAX_MESSAGE)

    # The host.
    def reset(self) -> None:
        """Back to the starting adapter, and the library to its state at process start.

        Channels still open lose their descriptors: from now on they raise
        BadHandle, and closing them closes nothing (the numbers go to new channels).
        """
        _lib.next_generation(self.lib)
        self.lib.tavci_sim_reset()
        self._responder = None

    def configure(self, layout: str) -> None:
        """Lays out the host from a text such as "host=esxi,count=24,channels=0-7".

        ValueError for an item it does not take (nothing is changed then),
        among them one that would leave more than MAX_CHANNELS channel files.
        """
        bad = self.lib.tavci_sim_configure(_lib.text_argument(layout, "layout"))
        if bad:
            raise ValueError(f"item {bad} of layout {layout!r} is not understood")

    def layout(
        self,
        host: Optional[str] = None,
        count: Union[int, str, None] = None,
        channels: Optional[str] = None,
        refusing: Optional[str] = None,
        busy: Optional[str] = None,
        readiness: Optional[bool] = None,
    ) -> None:
        """configure() by keywords: host="native"|"esxi"|"both"|"none", count (or
        "none" for no count file), channels/refusing/busy as "0-7+12"."""
        items = []
        for key, value in (
            ("host", host),
            ("count", count),
            ("channels", channels),
            ("refusing", refusing),
            ("busy", busy),
        ):
            if value is not None:
                items.append(f"{key}={value}")
        if readiness is not None:
            items.append(f"readiness={'on' if readiness else 'off'}")
        self.configure(",".join(items))

    def set_directory(self, path: str, node: Node) -> None:
        self.lib.tavci_sim_set_directory(_lib.text_argument(path, "path"), int(Node(node)))

    def set_count_file(self, text: Optional[str]) -> None:
        self.lib.tavci_sim_set_count_file(None if text is None else _lib.text_argument(text, "count file text"))

    def set_channels(self, first: int, last: int, state: ChannelState) -> None:
        """The state of channels first to last. ValueError (changing nothing)
        for a negative channel or more than MAX_CHANNELS channel files."""
        first, last = _channel(first), _channel(last)
        if self.lib.tavci_sim_set_channels(first, last, int(ChannelState(state))) != 0:
            raise ValueError(
                f"channels {first} to {last}: channels are numbered from 0, and a host has"
                f" at most {MAX_CHANNELS} channel files"
            )

    def hold_channel(self, channel: int, exclusive: bool = True) -> None:
        """Another process holds the channel open until released."""
        self.lib.tavci_sim_hold_channel(_channel(channel), int(exclusive))

    def release_channel(self, channel: int) -> None:
        self.lib.tavci_sim_release_channel(_channel(channel))

    def set_readiness(self, reported: bool) -> None:
        self.lib.tavci_sim_set_readiness(int(reported))

    def set_send_capacity(self, messages: int) -> None:
        self.lib.tavci_sim_set_send_capacity(_lib.integer(messages, "capacity", _lib.SIZE))

    def set_ioctl_result(self, result: int, err: int = 0) -> None:
        self.lib.tavci_sim_set_ioctl_result(
            _lib.integer(result, "result", _lib.INT), _lib.integer(err, "errno", _lib.INT)
        )

    # The adapter's side of the channels.
    def queue(self, channel: int, data: BytesLike) -> None:
        """The adapter sends data (any bytes-like object, as send() takes) to
        whoever reads the channel. ValueError when the channel has no file."""
        channel = _channel(channel)
        pointer, length = _lib.readable(data)
        if self.lib.tavci_sim_queue_message(channel, pointer, length) != 0:
            raise ValueError(f"channel {channel} has no device file")

    def take_sent(self, channel: int) -> Optional[bytes]:
        """The oldest message the application sent (with no responder), or None."""
        channel = _channel(channel)
        with self._lock:
            n = self.lib.tavci_sim_take_sent(channel, self._take, _MAX_MESSAGE)
            return None if n < 0 else self._take.raw[:n]

    def sent_count(self, channel: int) -> int:
        return int(self.lib.tavci_sim_sent_count(_channel(channel)))

    def queued_count(self, channel: int) -> int:
        return int(self.lib.tavci_sim_queued_count(_channel(channel)))

    def set_responder(self, responder: Union[Responder, str, None]) -> None:
        """A callable(channel, message) that may queue replies; "echo" (the
        default) sends each message back; None or "silent" (the layout's name
        for it) keeps messages for take_sent()."""
        if responder == "echo":
            self.lib.tavci_sim_set_responder(ctypes.cast(self.lib.tavci_sim_echo, ctypes.c_void_p), None)
            self._responder = None
            return
        if responder is None or responder == "silent":
            self.lib.tavci_sim_set_responder(None, None)
            self._responder = None
            return
        if not callable(responder):
            raise TypeError("a responder is a callable(channel, message), 'echo', 'silent' or None")
        python_responder = responder

        def call(_context: Optional[int], channel: int, message: Optional[int], length: int) -> None:
            python_responder(channel, ctypes.string_at(message, length) if message and length else b"")

        callback = _RESPONDER(call)
        self.lib.tavci_sim_set_responder(ctypes.cast(callback, ctypes.c_void_p), None)
        self._responder = callback

    # Faults.
    def fail_next(self, op: Op, err: int) -> None:
        """The next driver call of this kind fails with errno err."""
        self.lib.tavci_sim_fail_next(int(Op(op)), _lib.integer(err, "errno", _lib.INT))

    def interrupt_next_poll(self, after_ms: int) -> None:
        self.lib.tavci_sim_interrupt_next_poll(_lib.integer(after_ms, "after_ms", _lib.UINT64))

    # Replay.
    def replay(self, capture: Path, strict: bool = False) -> None:
        """Answers the program's calls from the capture at a path, as the recorded adapter did.

        Lays out the host the capture shows and queues, per channel and in
        order, every recorded reply (message, time-out, failure). With strict,
        every Send must carry the recorded bytes: replay_mismatch() and
        replay_finish() give the first difference. ReplayError ("PATH:
        why"; the adapter is unchanged) for a file that cannot be replayed. A
        new replay replaces the last one; reset() ends it.
        """
        path = os.fsencode(capture)
        if b"\0" in path:
            raise ValueError(f"a path must not contain a NUL character: {capture!r}")
        if self.lib.tavci_sim_replay(path, _REPLAY_STRICT if strict else 0) != 0:
            why = self.lib.tavci_sim_replay_error()
            reason = why.decode("utf-8", "replace") if why is not None else "cannot be replayed"
            raise ReplayError(f"{os.fsdecode(path)}: {reason}")

    def replay_note(self) -> Optional[str]:
        """After a replay that started, a note on the capture (its last block
        cut short, the records before it replayed), or None."""
        note = self.lib.tavci_sim_replay_error()
        return None if note is None else str(note.decode("utf-8", "replace"))

    def replay_mismatch(self) -> Optional[ReplayMismatch]:
        """The first difference of a strict replay so far, or None."""
        return _mismatch(self.lib.tavci_sim_replay_mismatch())

    def replay_remaining(self) -> int:
        """Recorded calls (Sends and replies) the program has not reached yet."""
        return int(self.lib.tavci_sim_replay_remaining())

    def replay_finish(self) -> Optional[ReplayMismatch]:
        """Ends a strict replay: a recorded Send the program never made becomes
        the mismatch (unless the program opened no channel). The first
        difference, or None when the program sent what was recorded."""
        return _mismatch(self.lib.tavci_sim_replay_finish())

    # What the application did.
    def open_descriptors(self) -> int:
        return int(self.lib.tavci_sim_open_descriptors())

    def live_handles(self) -> int:
        return int(self.lib.tavci_sim_live_handles())

    def now_ms(self) -> int:
        """The simulated clock."""
        return int(self.lib.tavci_sim_now_ms())

    def pauses(self) -> int:
        return int(self.lib.tavci_sim_pauses())

    def log(self) -> List[str]:
        """The driver calls so far, e.g. "open /dev/zukel/d0ccb15 RDWR|EXCL = 3": the
        most recent 65536 of them (TAVCI_SIM_LOG_LINES), oldest first."""
        lines = []
        for i in range(self.lib.tavci_sim_log_size()):
            line = self.lib.tavci_sim_log_line(i)
            lines.append(line.decode("ascii", "replace") if line is not None else "")
        return lines

    def clear_log(self) -> None:
        self.lib.tavci_sim_clear_log()


_loaded: Optional[Simulator] = None
_load_lock = threading.Lock()


def load(path: Optional[str] = None) -> Simulator:
    """Loads the simulated adapter (once) and switches tavci64 to it."""
    global _loaded
    with _load_lock:
        if _loaded is None:
            tried = []
            for candidate in [path] if path else _candidates():
                try:
                    lib = ctypes.CDLL(candidate, mode=os.RTLD_LOCAL | os.RTLD_NOW)
                except OSError as e:
                    tried.append(f"{candidate} ({e})")
                    continue
                _loaded = Simulator(_declare(lib))
                break
            else:
                raise _lib.LibraryNotFound(
                    "cannot load the simulated adapter; tried: "
                    + "; ".join(tried)
                    + ". Set TAVCI64_SIM_LIBRARY to the path of libtavci64-sim.so."
                )
        _lib.active.use(_loaded.lib)
        return _loaded


def unload() -> None:
    """Switches tavci64 back to the real library (the simulation stays loaded)."""
    _lib.active.use(None)
