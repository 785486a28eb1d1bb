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
"""

from __future__ import annotations

import ctypes
import os
import threading
from enum import IntEnum
from typing import Callable, List, Optional, Union

from tavci64 import _lib

__all__ = [
    "Op",
    "Node",
    "ChannelState",
    "Simulator",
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

#: A responder gets (channel, message) for every message the application sends.
Responder = Callable[[int, bytes], None]

_RESPONDER = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t)
_MAX_MESSAGE = 1 << 20


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    _lib.declare(lib)
    sig = {
        "tavci_sim_reset": (None, []),
        "tavci_sim_configure": (ctypes.c_int, [ctypes.c_char_p]),
        "tavci_sim_set_directory": (None, [ctypes.c_char_p, ctypes.c_int]),
        "tavci_sim_set_count_file": (None, [ctypes.c_char_p]),
        "tavci_sim_set_channels": (None, [ctypes.c_int, ctypes.c_int, ctypes.c_int]),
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
    }
    for name, (restype, argtypes) in sig.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def _candidates() -> List[str]:
    env = os.environ.get("TAVCI64_SIM_LIBRARY")
    if env:
        return [env]
    paths = []
    if _lib.INSTALLED_LIBDIR:
        paths.append(os.path.join(_lib.INSTALLED_LIBDIR, "tavci64", SIM_LIBRARY))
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
        """Back to the starting adapter, and the library to its state at process start."""
        self.lib.tavci_sim_reset()
        self._responder = None

    def configure(self, layout: str) -> None:
        """Lays out the host from a text such as "host=esxi,count=24,channels=0-7"."""
        bad = self.lib.tavci_sim_configure(layout.encode())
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
        self.lib.tavci_sim_set_directory(path.encode(), int(node))

    def set_count_file(self, text: Optional[str]) -> None:
        self.lib.tavci_sim_set_count_file(None if text is None else text.encode())

    def set_channels(self, first: int, last: int, state: ChannelState) -> None:
        self.lib.tavci_sim_set_channels(first, last, int(state))

    def hold_channel(self, channel: int, exclusive: bool = True) -> None:
        """Another process holds the channel open until released."""
        self.lib.tavci_sim_hold_channel(channel, int(exclusive))

    def release_channel(self, channel: int) -> None:
        self.lib.tavci_sim_release_channel(channel)

    def set_readiness(self, reported: bool) -> None:
        self.lib.tavci_sim_set_readiness(int(reported))

    def set_send_capacity(self, messages: int) -> None:
        self.lib.tavci_sim_set_send_capacity(messages)

    def set_ioctl_result(self, result: int, err: int = 0) -> None:
        self.lib.tavci_sim_set_ioctl_result(result, err)

    # The adapter's side of the channels.
    def queue(self, channel: int, data: bytes) -> None:
        """The adapter sends data to whoever reads the channel."""
        if self.lib.tavci_sim_queue_message(channel, data, len(data)) != 0:
            raise ValueError(f"channel {channel} has no device file")

    def take_sent(self, channel: int) -> Optional[bytes]:
        """The oldest message the application sent (with no responder), or None."""
        with self._lock:
            n = self.lib.tavci_sim_take_sent(channel, self._take, _MAX_MESSAGE)
            return None if n < 0 else self._take.raw[:n]

    def sent_count(self, channel: int) -> int:
        return int(self.lib.tavci_sim_sent_count(channel))

    def queued_count(self, channel: int) -> int:
        return int(self.lib.tavci_sim_queued_count(channel))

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
        self.lib.tavci_sim_fail_next(int(op), err)

    def interrupt_next_poll(self, after_ms: int) -> None:
        self.lib.tavci_sim_interrupt_next_poll(after_ms)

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
        """The driver calls so far, e.g. "open /dev/zukel/d0ccb15 RDWR|EXCL = 3"."""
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
