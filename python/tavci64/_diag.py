# SPDX-License-Identifier: MIT
"""The diagnosis library, libtavci64-diag.so.1 (internal): why no channel
could be had, as the process sees the host. Where it cannot be loaded, or the
package runs on the simulated adapter (whose host it does not see), there is
no explanation and nothing else changes."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Optional

from tavci64 import _lib

SONAME = "libtavci64-diag.so.1"

#: The failed call, as tavci64-diag.h numbers them.
INITIALIZE, CREATE, OPEN = 1, 2, 3

_lock = threading.Lock()
_loaded: Optional[ctypes.CDLL] = None
_tried = False


def _load() -> Optional[ctypes.CDLL]:
    global _loaded, _tried
    with _lock:
        if _tried:
            return _loaded
        _tried = True
        env = os.environ.get("TAVCI64_DIAG_LIBRARY")
        candidates = [env] if env else [SONAME]
        if not env and _lib.INSTALLED_LIBDIR:
            candidates.append(os.path.join(_lib.INSTALLED_LIBDIR, SONAME))
        for path in candidates:
            try:
                lib = ctypes.CDLL(path, mode=os.RTLD_LOCAL | os.RTLD_NOW)
            except OSError:
                continue
            lib.tavci_diag_explain.argtypes = [
                ctypes.c_int,
                ctypes.c_int,
                ctypes.POINTER(_lib.TavCiKey),
                ctypes.c_uint,
                ctypes.POINTER(ctypes.c_void_p),
            ]
            lib.tavci_diag_explain.restype = ctypes.c_int
            lib.tavci_diag_free.argtypes = [ctypes.c_void_p]
            lib.tavci_diag_free.restype = None
            _loaded = lib
            break
        return _loaded


def explain(lib: ctypes.CDLL, call: int, status: int, key: Optional[_lib.TavCiKey]) -> Optional[str]:
    """The explanation of a failed call made through lib, or None."""
    if _lib.simulated(lib):
        return None
    diag = _load()
    if diag is None:
        return None
    text = ctypes.c_void_p()
    key_arg = None if key is None else ctypes.byref(key)
    if diag.tavci_diag_explain(call, status, key_arg, 0, ctypes.byref(text)) != 0:
        return None
    try:
        why = ctypes.string_at(text.value).decode("utf-8", "replace") if text.value else ""
    finally:
        diag.tavci_diag_free(text)
    return why.rstrip("\n") or None
