# SPDX-License-Identifier: MIT
"""Finding and declaring the C library (internal)."""

from __future__ import annotations

import ctypes
import operator
import os
import threading
from typing import Dict, Optional, Tuple

SONAME = "libtavci64.so.3"

#: Where an installed package was told the libraries are (filled in by the
#: build's install step; empty in a source tree).
INSTALLED_LIBDIR: Optional[str] = None
try:
    from tavci64 import _install  # type: ignore[attr-defined]

    INSTALLED_LIBDIR = os.path.normpath(
        os.path.join(os.path.dirname(_install.__file__), _install.LIBDIR_FROM_PACKAGE)
    )
except ImportError:  # a source tree or a plain pip install
    pass


class LibraryNotFound(OSError):
    """The C library could not be loaded; the text says what was tried."""


# The ranges of the C types the package passes numbers in.
INT = (-(2**31), 2**31 - 1)
INT64 = (-(2**63), 2**63 - 1)
UINT32 = (0, 2**32 - 1)
UINT64 = (0, 2**64 - 1)
SIZE = UINT64


def integer(value: object, what: str, limits: Tuple[int, int]) -> int:
    """value as an int the C type of limits holds: TypeError for what is no
    integer, OverflowError for one outside the type (ctypes would keep only
    its low bits)."""
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None
    low, high = limits
    if not low <= number <= high:
        raise OverflowError(f"{what} {number} is out of range ({low} to {high})")
    return number


def text_argument(value: object, what: str) -> bytes:
    """A str (or bytes) as a C string: TypeError for anything else, ValueError
    for a NUL, which would end the C string early."""
    if isinstance(value, str):
        data = value.encode()
    elif isinstance(value, bytes):
        data = value
    else:
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    if b"\0" in data:
        raise ValueError(f"{what} must not contain a NUL character: {value!r}")
    return data


def _view(data: object) -> memoryview:
    """A view of a bytes-like object; TypeError for anything else (a str
    above all, whose characters are not bytes)."""
    if isinstance(data, str):
        raise TypeError("a message is bytes-like (bytes, bytearray, memoryview, ...), not str: encode it")
    return memoryview(data)  # type: ignore[arg-type]


def nbytes(data: object) -> int:
    """The size of a bytes-like object; TypeError as _view() for anything else."""
    return _view(data).nbytes


def readable(data: object) -> Tuple[object, int]:
    """A pointer argument and length for a bytes-like object, copying only if needed."""
    if isinstance(data, bytes):
        return data, len(data)
    view = _view(data)
    if view.readonly or not view.c_contiguous:
        copy = view.tobytes()
        return copy, len(copy)
    return (ctypes.c_char * view.nbytes).from_buffer(view), view.nbytes


# How often each simulated adapter was reset. A channel made before its
# adapter's last reset has lost its descriptor, whose number the adapter may
# have given to a later channel: it must not be used or closed.
_generations: Dict[int, int] = {}


def generation(lib: ctypes.CDLL) -> int:
    return _generations.get(id(lib), 0)


def next_generation(lib: ctypes.CDLL) -> None:
    _generations[id(lib)] = generation(lib) + 1


def forget_stale(lib: ctypes.CDLL, handle: int) -> None:
    """Drops a handle that outlived a reset of the simulated adapter lib."""
    forget = lib.tavci_sim_forget_handle
    forget.restype = ctypes.c_int
    forget.argtypes = [ctypes.c_void_p]
    forget(handle)


class _DlInfo(ctypes.Structure):
    _fields_ = [
        ("dli_fname", ctypes.c_char_p),
        ("dli_fbase", ctypes.c_void_p),
        ("dli_sname", ctypes.c_char_p),
        ("dli_saddr", ctypes.c_void_p),
    ]


def path_of(lib: ctypes.CDLL, name: str = "TavCiInitialize") -> Optional[str]:
    """The file the loader took the function name of lib from, or None."""
    try:
        dladdr = ctypes.CDLL(None).dladdr
        address = ctypes.cast(getattr(lib, name), ctypes.c_void_p)
    except AttributeError:
        return None
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
    dladdr.restype = ctypes.c_int
    info = _DlInfo()
    if not dladdr(address, ctypes.byref(info)) or not info.dli_fname:
        return None
    return os.fsdecode(info.dli_fname)


class TavCiKey(ctypes.Structure):
    _fields_ = [
        ("Reserved0", ctypes.c_uint64 * 7),
        ("ChannelIndex", ctypes.c_int64),
        ("Reserved1", ctypes.c_uint64 * 8),
    ]


assert ctypes.sizeof(TavCiKey) == 128


class TavCiHandle(ctypes.Structure):
    """The library's record behind a handle, as tavci64.h lays it out."""

    _fields_ = [
        ("Priority", ctypes.c_int32),
        ("SendPackets", ctypes.c_uint64),
        ("SendPacketSize", ctypes.c_uint64),
        ("RecvPackets", ctypes.c_uint64),
        ("RecvPacketSize", ctypes.c_uint64),
        ("Shared", ctypes.c_int32),
        ("Key", TavCiKey),
        ("WaitTime", ctypes.c_uint64),
        ("Descriptor", ctypes.c_int32),
    ]


assert ctypes.sizeof(TavCiHandle) == 192 and TavCiHandle.Descriptor.offset == 184


def descriptor(handle: int) -> int:
    """The Descriptor of the record at handle (which the library keeps)."""
    return int(TavCiHandle.from_address(handle).Descriptor)

_u64 = ctypes.c_uint64
_u64p = ctypes.POINTER(ctypes.c_uint64)
_intp = ctypes.POINTER(ctypes.c_int)
_handle = ctypes.c_void_p


def declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    """Gives the library's functions their C signatures."""
    lib.TavCiStatusMessage.argtypes = [ctypes.c_uint32]
    lib.TavCiStatusMessage.restype = ctypes.c_char_p
    lib.TavCiPrintBuffer.argtypes = [ctypes.c_void_p, _u64]
    lib.TavCiPrintBuffer.restype = None
    lib.TavCiInitialize.argtypes = [ctypes.c_void_p]
    lib.TavCiInitialize.restype = ctypes.c_int
    lib.TavCiCreate.argtypes = [
        ctypes.POINTER(TavCiKey),
        ctypes.POINTER(_handle),
        _u64,
        _u64,
        _u64,
        _u64,
        ctypes.c_int,
        _u64p,
    ]
    lib.TavCiCreate.restype = ctypes.c_int
    lib.TavCiOpen.argtypes = [ctypes.POINTER(TavCiKey), ctypes.POINTER(_handle)]
    lib.TavCiOpen.restype = ctypes.c_int
    lib.TavCiClose.argtypes = [_handle]
    lib.TavCiClose.restype = ctypes.c_int
    for name in ("TavCiSend", "TavCiRecv", "TavCiIoctl"):
        fn = getattr(lib, name)
        fn.argtypes = [_handle, ctypes.c_void_p, _u64, _intp, _u64p]
        fn.restype = ctypes.c_int64
    return lib


def _global_scope() -> ctypes.CDLL:
    # dlopen(NULL): lookups go through the process's global scope in the
    # loader's order, so definitions preloaded into the process (the capture
    # module, the simulated adapter under tavci-sim run) come before the
    # library's own, as they do for a program linked against it.
    return ctypes.CDLL(None, mode=os.RTLD_GLOBAL | os.RTLD_NOW)


def _defines(lib: ctypes.CDLL, name: str) -> bool:
    try:
        getattr(lib, name)
    except AttributeError:
        return False
    return True


def simulated(lib: ctypes.CDLL) -> bool:
    """Whether lib's functions are the simulated adapter's."""
    return _defines(lib, "tavci_sim_configure")


def load_real() -> ctypes.CDLL:
    """libtavci64.so.3 from $TAVCI64_LIBRARY, else by its SONAME, else beside
    the install; its functions as the process sees them."""
    # Something in the process already defines the functions: a preloaded
    # module, or the program embedding Python is linked against the library.
    # Then the calls go through the global scope, and the library joins it
    # (RTLD_GLOBAL) so that a preloaded module finds it with RTLD_NEXT.
    # Otherwise the library stays local: the simulated adapter, which exports
    # the same names, may be loaded beside it, and its references to the
    # library's variables (TavCi, TavCiTestFlag) must not bind to these.
    scope = _global_scope()
    preloaded = _defines(scope, "TavCiInitialize")
    mode = (os.RTLD_GLOBAL if preloaded else os.RTLD_LOCAL) | os.RTLD_NOW
    tried = []
    candidates = []
    env = os.environ.get("TAVCI64_LIBRARY")
    if env:
        candidates.append(env)
    else:
        candidates.append(SONAME)
        if INSTALLED_LIBDIR:
            candidates.append(os.path.join(INSTALLED_LIBDIR, SONAME))
    for path in candidates:
        try:
            lib = ctypes.CDLL(path, mode=mode)
        except OSError as e:
            tried.append(f"{path} ({e})")
            continue
        return declare(scope if preloaded else lib)
    # A preloaded simulated adapter (tavci-sim run) stands in for the whole
    # library: no real one is needed.
    if preloaded and _defines(scope, "tavci_sim_configure"):
        return declare(scope)
    raise LibraryNotFound(
        "cannot load the tavci64 C library; tried: "
        + "; ".join(tried)
        + ". Install libtavci64 (libtavci64.so.3) or set TAVCI64_LIBRARY to its path"
        + " (libtavci64-sim.so for the simulated adapter)."
    )


class _Active:
    """The library the package's calls go to: the real one unless switched."""

    def __init__(self) -> None:
        self._lib: Optional[ctypes.CDLL] = None
        self._lock = threading.Lock()

    def get(self) -> ctypes.CDLL:
        lib = self._lib
        if lib is None:
            with self._lock:
                if self._lib is None:
                    self._lib = load_real()
                lib = self._lib
        return lib

    def use(self, lib: Optional[ctypes.CDLL]) -> None:
        """Switches to lib (None: back to the real library on next use)."""
        with self._lock:
            self._lib = lib


active = _Active()
