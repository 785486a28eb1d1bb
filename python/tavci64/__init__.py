# SPDX-License-Identifier: MIT
"""tavci64: message channels to the Kel adapter, over libtavci64.so.3.

The typical exchange::

    import tavci64

    tavci64.init()
    with tavci64.Channel.create() as ch:
        ch.send(b"ping")
        reply = ch.recv(timeout=0.5)

Every failure raises a :class:`tavci64.Error` subclass that carries the
library's :class:`Status` and its text. Time-outs are in seconds: ``None``
(and 0) do not wait, ``math.inf`` waits without limit. A number that the C
library could not take as it is (a channel number beyond a C int, a count
beyond 64 bits) raises OverflowError, and a value of the wrong kind TypeError,
before the library is called.
"""

from __future__ import annotations

import asyncio
import ctypes
import math
import sys
import threading
from dataclasses import dataclass
from decimal import Decimal
from enum import IntEnum
from typing import TYPE_CHECKING, Optional, Tuple, Type, Union

from tavci64 import _aio, _diag, _lib
from tavci64._lib import LibraryNotFound

LibraryNotFound.__module__ = "tavci64"

if TYPE_CHECKING:
    import array
    import mmap

    #: What send(), ioctl() and dump() take: objects with the buffer protocol.
    BytesLike = Union[bytes, bytearray, memoryview, array.array[int], mmap.mmap]
    Seconds = Union[float, int, Decimal, None]

__all__ = [
    "Status",
    "Error",
    "DriverNotLoaded",
    "DeviceNotFound",
    "OutOfMemory",
    "BadHandle",
    "SendFifoFull",
    "RecvFifoEmpty",
    "KeyRequired",
    "ChannelDisconnected",
    "InvalidParameter",
    "LibraryNotFound",
    "Key",
    "Channel",
    "TraceSetting",
    "init",
    "message",
    "dump",
    "get_trace",
    "set_trace",
    "wait_ms",
    "MAX_WAIT_MS",
    "MAX_MESSAGE",
    "WAIT_FOREVER",
]

__version__ = "3.0.0"


class Status(IntEnum):
    """The library's status codes."""

    SUCCESS = 0
    DRIVER_NOT_LOADED = 1
    DEVICE_NOT_FOUND = 2
    NO_MEMORY = 3
    BAD_HANDLE = 4
    DESCRIPTOR_COUNT_UNSUPPORTED = 5
    DESCRIPTOR_SIZE_UNSUPPORTED = 6
    BAR_MAP_FAILED = 7
    DOORBELL_MAP_FAILED = 8
    SHARED_RAM_MAP_FAILED = 9
    NO_SHARED_MEMORY_REGION = 10
    PRIORITY_UNSUPPORTED = 11
    PRIORITY_CHANNELS_BUSY = 12
    CONNECTIONS_BUSY = 13
    CHANNEL_MEMORY_FAILED = 14
    CHANNEL_MEMORY_MAP_FAILED = 15
    SEND_POOL_MAP_FAILED = 16
    RECV_POOL_MAP_FAILED = 17
    DOORBELL_APERTURE_MAP_FAILED = 18
    OBJECT_TYPE_UNSUPPORTED = 19
    SEND_FIFO_FULL = 20
    RECV_FIFO_EMPTY = 21
    MESSAGE_TOO_LARGE = 22
    CHANNEL_IN_USE = 23
    ACCESS_DENIED = 24
    CHANNEL_DELETED = 25
    KEY_REQUIRED = 26
    SIGNATURE_MISMATCH = 27
    NO_CHANNELS_PENDING = 28
    EVENT_CREATE_FAILED = 29
    EVENT_CONNECT_FAILED = 30
    NOT_IMPLEMENTED = 31
    NO_WAITERS = 32
    POLLING_ONLY = 33
    TIMEOUT = 34
    NOT_INITIALIZED = 35
    ADAPTER_NOT_RESPONDING = 36
    BAD_CONTEXT = 37
    CHANNEL_DISCONNECTED = 38
    INVALID_PARAMETER = 39
    UNSUPPORTED_CODE = 40


def _code(status: object) -> int:
    """A status code as TavCiStatusMessage reads it: an int of 0 to 40 is
    itself; every other int, negative ones too, is above 40 when read as the
    C function's unsigned 32 bits or is no 32-bit code at all, and stands for
    40 ("Error code not supported.")."""
    if isinstance(status, bool) or not isinstance(status, int):
        raise TypeError(f"a status code is an int, not {type(status).__name__}")
    return int(status) if 0 <= status <= Status.UNSUPPORTED_CODE else int(Status.UNSUPPORTED_CODE)


def message(status: int) -> str:
    """The library's fixed English text for a status code: codes 0 to 40 have
    their own, any other int (above 40, or negative) the text of 40, "Error
    code not supported.". Python's ints are not cut to 32 bits first: 2**32
    is not 0."""
    text: bytes = _lib.active.get().TavCiStatusMessage(_code(status))
    return text.decode("ascii")


class Error(OSError):
    """A status other than 0 from the library.

    ``status`` is the :class:`Status` (or the plain int for a code without a
    name), ``text`` the library's text for it, as :func:`message` gives it,
    and ``operation`` what failed ("recv", "create", ...; empty when not
    given). ``str(error)`` is "OPERATION: TEXT (status N)", for instance
    "recv: The receive fifo is empty. (status 21)", or TEXT alone without an
    operation. ``errno`` is not set: statuses are not errno values.

    ``why`` is the explanation of the diagnosis library (libtavci64-diag.so.1)
    where it has one (for DriverNotLoaded and DeviceNotFound from init, create
    and open); ``str(error)`` then carries it too, on the lines after the
    first. Without the library, ``why`` is None.
    """

    status: Union[Status, int]
    why: Optional[str]

    def __init__(self, status: int, operation: str = "", why: Optional[str] = None) -> None:
        code = _code(status)
        self.status = Status(status) if code == status else int(status)
        self.operation = operation
        self.text = message(code)
        self.why = why
        text = f"{operation}: {self.text} (status {status})" if operation else self.text
        super().__init__(f"{text}\n{why}" if why else text)


class DriverNotLoaded(Error):
    """Status 1: no channel could be had (or the keyed channel did not open)."""


class DeviceNotFound(Error, FileNotFoundError):
    """Status 2: no device directory on this host."""


class OutOfMemory(Error, MemoryError):
    """Status 3."""


class BadHandle(Error):
    """Status 4: the channel is closed."""


class SendFifoFull(Error, BlockingIOError):
    """Status 20: the driver refused the message as busy; try again later."""


class RecvFifoEmpty(Error, TimeoutError):
    """Status 21: nothing arrived within the wait."""


class KeyRequired(Error, ValueError):
    """Status 26."""


class ChannelDisconnected(Error, ConnectionError):
    """Status 38: the device call failed; the channel was lost."""


class InvalidParameter(Error, ValueError):
    """Status 39."""


_ERRORS: dict[int, Type[Error]] = {
    1: DriverNotLoaded,
    2: DeviceNotFound,
    3: OutOfMemory,
    4: BadHandle,
    20: SendFifoFull,
    21: RecvFifoEmpty,
    26: KeyRequired,
    38: ChannelDisconnected,
    39: InvalidParameter,
}


def _check(status: int, operation: str) -> None:
    if status != 0:
        raise _ERRORS.get(status, Error)(status, operation)


def _check_explained(
    lib: ctypes.CDLL, status: int, operation: str, call: int, key: Optional[_lib.TavCiKey]
) -> None:
    """_check for init, create and open: the error says why, where the diagnosis can."""
    if status != 0:
        why = _diag.explain(lib, call, status, key) if status in (1, 2) else None
        raise _ERRORS.get(status, Error)(status, operation, why)


#: Longest wait the library takes as a time-out, in ms (the largest int).
MAX_WAIT_MS = 2**31 - 1
#: The WaitTime the library waits on without limit (its low 32 bits are -1).
WAIT_FOREVER = 0xFFFFFFFF
#: The longest message send() takes: Linux moves at most this much in one
#: write, and the library writes each message in one call.
MAX_MESSAGE = 0x7FFFF000


def wait_ms(timeout: Seconds) -> Optional[int]:
    """Seconds (as Python gives them) to the library's WaitTime in ms.

    None -> None (no wait), 0 -> 0 (no wait), math.inf -> WAIT_FOREVER.
    A time is taken as written (0.1 is 100 ms, not a float's binary
    neighbour) and a part of a ms rounds up, so a wait is never cut short.
    Negative, NaN and times the library would read as something else (above
    MAX_WAIT_MS ms) raise ValueError.
    """
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float, Decimal)):
        raise TypeError(f"timeout must be seconds as a number or None, not {type(timeout).__name__}")
    if isinstance(timeout, float):
        if math.isnan(timeout):
            raise ValueError("timeout is NaN")
        if timeout == math.inf:
            return WAIT_FOREVER
        seconds = Decimal(repr(timeout))
    else:
        seconds = Decimal(timeout)
        if seconds.is_nan():
            raise ValueError("timeout is NaN")
        if seconds.is_infinite() and seconds > 0:
            return WAIT_FOREVER
    if seconds < 0:
        raise ValueError(f"timeout must not be negative: {timeout!r}")
    ms = int((seconds * 1000).to_integral_value(rounding="ROUND_CEILING"))
    if ms > MAX_WAIT_MS:
        raise ValueError(
            f"timeout {timeout!r} s is above the longest the library takes "
            f"({MAX_WAIT_MS} ms); use math.inf to wait without limit"
        )
    return ms


def _wait_arg(timeout: Seconds) -> Optional[ctypes._Pointer[ctypes.c_uint64]]:
    ms = wait_ms(timeout)
    return None if ms is None else ctypes.pointer(ctypes.c_uint64(ms))


def init() -> None:
    """Finds the driver's device directory; raises DeviceNotFound without one."""
    lib = _lib.active.get()
    _check_explained(lib, lib.TavCiInitialize(None), "init", _diag.INITIALIZE, None)


class Key:
    """Names a shared channel so another handle (or process) can open it."""

    __slots__ = ("_key",)

    def __init__(self, channel_index: int = 0) -> None:
        self._key = _lib.TavCiKey()
        self._key.ChannelIndex = _lib.integer(channel_index, "channel index", _lib.INT64)

    @classmethod
    def from_bytes(cls, data: bytes) -> "Key":
        """A key from the 128 bytes of a C TavCiKey."""
        if len(data) != ctypes.sizeof(_lib.TavCiKey):
            raise ValueError(f"a key is {ctypes.sizeof(_lib.TavCiKey)} bytes, not {len(data)}")
        key = cls()
        key._key = _lib.TavCiKey.from_buffer_copy(data)
        return key

    @property
    def channel_index(self) -> int:
        """The channel the key names."""
        return int(self._key.ChannelIndex)

    def __bytes__(self) -> bytes:
        return bytes(memoryview(self._key).cast("B"))

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Key) and bytes(self) == bytes(other)

    def __hash__(self) -> int:
        return hash(bytes(self))

    def __repr__(self) -> str:
        return f"Key(channel_index={self.channel_index})"


def _message(data: BytesLike) -> Tuple[object, int]:
    """A message's pointer argument and length; one longer than MAX_MESSAGE is
    refused before it is copied."""
    size = len(data) if isinstance(data, bytes) else _lib.nbytes(data)
    if size > MAX_MESSAGE:
        raise InvalidParameter(int(Status.INVALID_PARAMETER), f"send: a message is at most {MAX_MESSAGE} bytes")
    return _lib.readable(data)


def _capacity(capacity: int) -> int:
    capacity = _lib.integer(capacity, "capacity", (-(2**63), _lib.SIZE[1]))
    if capacity < 0:
        raise ValueError("capacity must not be negative")
    return capacity


class Channel:
    """An open channel; closed by close(), by ``with``, or when collected.

    A Channel may be shared between threads. close() makes every later call
    on it raise BadHandle at once; the library's handle and its descriptor are
    released when the last call already in flight (a recv waiting in another
    thread) returns, so that no call ever reaches a descriptor that was
    closed, and whose number the system may have given to another channel.
    A channel that outlives a reset of the simulated adapter raises BadHandle
    too, and closing it leaves the descriptor numbers alone, as they belong to
    the channels made since.

    fileno() gives the channel's descriptor, so select, selectors and an
    event loop take a Channel; recv_async() and send_async() wait for it in
    the running asyncio loop.
    """

    __slots__ = (
        "_lib",
        "_handle",
        "_fd",
        "_generation",
        "_lock",
        "_calls",
        "_closed",
        "_waiters",
        "key",
        "__weakref__",
    )

    def __init__(self, lib: ctypes.CDLL, handle: int, key: Optional[Key]) -> None:
        self._lib = lib
        self._handle = handle
        self._fd = _lib.descriptor(handle)
        self._waiters = _aio.Waiters()
        self._generation = _lib.generation(lib)
        self._lock = threading.Lock()
        self._calls = 0  # calls in flight on the handle
        self._closed = False
        #: The channel's key when it was created shared or opened by key.
        self.key = key

    @classmethod
    def create(
        cls,
        send_packets: int = 0,
        send_packet_size: int = 0,
        recv_packets: int = 0,
        recv_packet_size: int = 0,
        priority: int = 0,
    ) -> "Channel":
        """A free channel, opened for exclusive use. Raises DriverNotLoaded."""
        return cls._create(None, send_packets, send_packet_size, recv_packets, recv_packet_size, priority)

    @classmethod
    def create_shared(
        cls,
        send_packets: int = 0,
        send_packet_size: int = 0,
        recv_packets: int = 0,
        recv_packet_size: int = 0,
        priority: int = 0,
    ) -> Tuple["Channel", Key]:
        """A free channel, opened shareably, and the key that names it."""
        key = Key()
        channel = cls._create(key, send_packets, send_packet_size, recv_packets, recv_packet_size, priority)
        return channel, key

    @classmethod
    def _create(cls, key: Optional[Key], *fields: int) -> "Channel":
        names = ("send_packets", "send_packet_size", "recv_packets", "recv_packet_size")
        counts = [_lib.integer(value, name, _lib.UINT64) for name, value in zip(names, fields)]
        priority = _lib.integer(fields[4], "priority", _lib.INT)
        lib = _lib.active.get()
        handle = ctypes.c_void_p()
        status = lib.TavCiCreate(
            None if key is None else ctypes.byref(key._key),
            ctypes.byref(handle),
            *counts,
            priority,
            None,
        )
        _check_explained(lib, status, "create", _diag.CREATE, None if key is None else key._key)
        assert handle.value is not None
        return cls(lib, handle.value, key)

    @classmethod
    def open(cls, key: Union[Key, int]) -> "Channel":
        """Another handle on the shared channel a key (or channel number, a C int) names."""
        if not isinstance(key, Key):
            key = Key(_lib.integer(key, "channel number", _lib.INT))
        lib = _lib.active.get()
        handle = ctypes.c_void_p()
        status = lib.TavCiOpen(ctypes.byref(key._key), ctypes.byref(handle))
        _check_explained(lib, status, "open", _diag.OPEN, key._key)
        assert handle.value is not None
        return cls(lib, handle.value, Key.from_bytes(bytes(key)))

    def _stale(self) -> bool:
        return _lib.generation(self._lib) != self._generation

    @property
    def closed(self) -> bool:
        """True once close() was called, or the simulated adapter was reset."""
        return self._closed or self._stale()

    def _enter(self) -> int:
        """The handle for one call, counted in flight until _leave()."""
        with self._lock:
            if self._closed or self._stale():
                raise BadHandle(int(Status.BAD_HANDLE), "channel is closed")
            self._calls += 1
            return self._handle

    def _enter_descriptor(self) -> int:
        """The descriptor for one wait, counted in flight until _leave()."""
        self._enter()
        return self._fd

    def fileno(self) -> int:
        """The channel's file descriptor (the handle's Descriptor), still owned
        by the channel: it polls readable when a message is waiting. Raises
        BadHandle once the channel is closed."""
        with self._lock:
            if self._closed or self._stale():
                raise BadHandle(int(Status.BAD_HANDLE), "channel is closed")
            return self._fd

    def _leave(self) -> None:
        with self._lock:
            self._calls -= 1
            if self._calls or not self._closed:
                return
        self._release()

    def _release(self) -> None:
        # Runs once: when close() finds no call in flight, or else when the
        # last one leaves, as _enter() lets none start after close().
        # After a reset the library's close is no longer this handle's to make;
        # the simulated adapter drops the handle and its descriptor itself.
        if not self._stale():
            self._lib.TavCiClose(self._handle)
        else:
            _lib.forget_stale(self._lib, self._handle)

    def send(self, data: BytesLike) -> int:
        """Writes one message (any bytes-like object); returns the bytes written.

        A message longer than MAX_MESSAGE bytes raises InvalidParameter (a
        ValueError) before the library is called: one write would take only
        its first part.
        """
        pointer, length = _message(data)
        err = ctypes.c_int(0)
        handle = self._enter()
        try:
            n: int = self._lib.TavCiSend(handle, pointer, length, ctypes.byref(err), None)
        finally:
            self._leave()
        _check(err.value, "send")
        return n

    def recv(self, capacity: int = 4096, timeout: Seconds = None) -> bytes:
        """Reads one message of at most capacity bytes, waiting up to timeout seconds.

        Raises RecvFifoEmpty (a TimeoutError) when nothing arrived.
        """
        capacity = _capacity(capacity)
        wait = _wait_arg(timeout)
        buffer = ctypes.create_string_buffer(capacity)
        err = ctypes.c_int(0)
        handle = self._enter()
        try:
            n: int = self._lib.TavCiRecv(handle, buffer, capacity, ctypes.byref(err), wait)
        finally:
            self._leave()
        _check(err.value, "recv")
        return buffer.raw[: max(n, 0)]

    async def recv_async(self, capacity: int = 4096, timeout: Seconds = None) -> bytes:
        """recv() in the running asyncio loop: waits there (never in a thread)
        until the channel's descriptor is readable, then reads one message of
        at most capacity bytes without a wait, so statuses are the library's.

        timeout follows asyncio: None (and math.inf) waits without limit; when
        it passes first, asyncio.TimeoutError. Cancelling the wait leaves the
        channel as it was. A close() while it waits raises BadHandle.
        """
        capacity = _capacity(capacity)
        loop = asyncio.get_running_loop()
        ms = wait_ms(timeout)
        deadline = None if ms is None or ms == WAIT_FOREVER else loop.time() + ms / 1000
        while True:
            await _aio.ready(self, False, deadline)
            try:
                return self.recv(capacity)
            except RecvFifoEmpty:
                # Ready with nothing to read: a driver without readiness
                # reporting, or another handle of the channel took it.
                await asyncio.sleep(_aio.RETRY_SECONDS)

    async def send_async(self, data: BytesLike) -> int:
        """send() in the running asyncio loop: waits there until the channel's
        descriptor takes a write, then writes the message as send() does (a
        full send fifo raises SendFifoFull). A close() while it waits raises
        BadHandle; cancelling the wait sends nothing."""
        _message(data)
        await _aio.ready(self, True, None)
        return self.send(data)

    def ioctl(self, buffer: Optional[BytesLike] = None, timeout: Seconds = None) -> int:
        """The driver's control request on a writable buffer (or None); its result.

        With a timeout, first waits for input; RecvFifoEmpty when none came.
        """
        if buffer is None:
            pointer: object = None
            length = 0
        else:
            view = memoryview(buffer)
            if view.readonly or not view.c_contiguous:
                raise TypeError("ioctl needs a writable, contiguous buffer (bytearray, array, ...)")
            length = view.nbytes
            pointer = (ctypes.c_char * length).from_buffer(view)
        wait = _wait_arg(timeout)
        err = ctypes.c_int(0)
        handle = self._enter()
        try:
            r: int = self._lib.TavCiIoctl(handle, pointer, length, ctypes.byref(err), wait)
        finally:
            self._leave()
        _check(err.value, "ioctl")
        return r

    def close(self) -> None:
        """Closes the channel; closing again does nothing. A call in flight in
        another thread finishes first, and the last one releases the handle."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            calls = self._calls
        # A coroutine waiting for the descriptor wakes to find it closed.
        self._waiters.wake_all(self._leave)
        if calls:
            return
        self._release()

    def __enter__(self) -> "Channel":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if hasattr(self, "_closed"):
            self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"handle={self._handle:#x}"
        return f"<tavci64.Channel {state} key={self.key!r}>"


@dataclass(frozen=True)
class TraceSetting:
    """The library's trace setting: level (0 off, 1 records, 2+ dumps), the
    most bytes a dump shows (0: all) and the bytes per dump row (0: 16)."""

    level: int = 0
    limit: int = 0
    width: int = 0

    def __post_init__(self) -> None:
        for name in ("level", "limit", "width"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, int):
                raise TypeError(f"{name} must be an int, not {type(value).__name__}")
            if not 0 <= value <= 255:
                raise ValueError(f"{name} must be 0 to 255, not {value}")

    @property
    def value(self) -> int:
        """As the library keeps it: level | limit << 8 | width << 16."""
        return self.level | self.limit << 8 | self.width << 16

    @classmethod
    def from_value(cls, value: int) -> "TraceSetting":
        """The setting of a TavCiTestFlag value (32 bits; the top byte is not read)."""
        value = _lib.integer(value, "trace setting", _lib.UINT32)
        return cls(value & 0xFF, value >> 8 & 0xFF, value >> 16 & 0xFF)


_NOT_LOADED = 0x80000000


def _flag() -> ctypes.c_uint32:
    return ctypes.c_uint32.in_dll(_lib.active.get(), "TavCiTestFlag")


def get_trace() -> Optional[TraceSetting]:
    """The trace setting, or None while it is not loaded yet (the first
    create reads it from TAVCITESTFLAG)."""
    value = _flag().value
    return None if value == _NOT_LOADED else TraceSetting.from_value(value)


def set_trace(setting: TraceSetting) -> None:
    """Sets the trace setting (it then overrides TAVCITESTFLAG)."""
    if not isinstance(setting, TraceSetting):
        raise TypeError(f"set_trace takes a TraceSetting, not {type(setting).__name__}")
    _flag().value = setting.value


def _flush_c_stdout() -> None:
    ctypes.CDLL(None).fflush(None)


def dump(data: BytesLike) -> None:
    """Writes the library's dump of data to standard output, as the trace
    setting shapes it (nothing at level 0)."""
    pointer, length = _lib.readable(data)
    sys.stdout.flush()
    _lib.active.get().TavCiPrintBuffer(pointer, length)
    _flush_c_stdout()
