# SPDX-License-Identifier: MIT
"""One simulated adapter for the test and every program it starts.

:func:`host` makes this process's simulated adapter (:mod:`tavci64.sim`) the
adapter of every program started with :attr:`SharedAdapter.env`: an unchanged
program linked against ``libtavci64.so.3`` (C, C++, or Python with this
package) runs with ``libtavci64-sim.so`` preloaded and reaches the adapter here
over a Unix-domain socket in a private directory. The test drives it while the
programs run: it queues messages, takes what they sent, answers them with a
responder (a Python callable, called on the adapter's own thread), holds
channels, makes the next call fail and reads the log of every process's calls,
each line starting with the process id (``"[1234] open ... = 3"``).

Time is real here: a program's wait lasts until a message arrives for it or
its time-out passes, and its 1 ms pauses are slept. When the hosting process
ends or is killed, every program's next call fails (a transfer with status 38,
``ChannelDisconnected``), never hangs.

With pytest, the ``tavci_shared`` fixture (``tavci64.pytest_plugin``) yields a
hosted adapter for one test::

    def test_request(tavci_shared):
        tavci_shared.set_responder(None)          # keep what the program sends
        program = subprocess.Popen(["./app"], env=tavci_shared.env)
        assert tavci_shared.wait_sent(15, timeout=5) == b"request"
        tavci_shared.queue(15, b"reply")
        assert program.wait(timeout=5) == 0
"""

from __future__ import annotations

import ctypes
import os
import threading
import time
from typing import Any, Dict, List, Optional, Union

from tavci64 import sim

__all__ = ["SharedAdapter", "host"]


def _declare(lib: ctypes.CDLL) -> None:
    lib.tavci_sim_host_start.restype = ctypes.c_int
    lib.tavci_sim_host_start.argtypes = []
    lib.tavci_sim_host_stop.restype = None
    lib.tavci_sim_host_stop.argtypes = []
    lib.tavci_sim_host_socket.restype = ctypes.c_char_p
    lib.tavci_sim_host_socket.argtypes = []


#: The errors of a Python responder a :class:`SharedAdapter` keeps.
RESPONDER_ERRORS_KEPT = 16


class SharedAdapter:
    """The hosted simulated adapter: every method of :class:`tavci64.sim.Simulator`,
    and what a test needs to start programs on it."""

    def __init__(self, simulator: sim.Simulator) -> None:
        self.simulator = simulator
        lib = simulator.lib
        _declare(lib)
        err = lib.tavci_sim_host_start()
        if err != 0:
            raise OSError(err, f"cannot host the simulated adapter: {os.strerror(err)}")
        path = lib.tavci_sim_host_socket()
        #: The socket the programs reach the adapter by.
        self.socket: str = path.decode()
        #: Errors a Python responder raised on the adapter's thread: the first
        #: RESPONDER_ERRORS_KEPT of them, each with its traceback.
        self.responder_errors: List[BaseException] = []
        #: How many errors it raised in all, those kept and the others.
        self.responder_error_count = 0
        preload = os.environ.get("LD_PRELOAD", "")
        library = str(lib._name)
        #: The environment to start a program with: this one, the simulated
        #: adapter preloaded (after anything preloaded already, such as the
        #: capture module) and the socket.
        self.env: Dict[str, str] = dict(os.environ)
        self.env["LD_PRELOAD"] = f"{preload} {library}".strip()
        self.env["TAVCI_SIM_SHARED"] = self.socket
        self.env["TAVCI64_SIM_LIBRARY"] = library

    def __getattr__(self, name: str) -> Any:
        return getattr(self.simulator, name)

    def set_responder(self, responder: Union[sim.Responder, str, None]) -> None:
        """As :meth:`tavci64.sim.Simulator.set_responder`. A callable runs on the
        adapter's thread while the sending program waits for its Send to
        return; what it raises is kept in :attr:`responder_errors` (the first
        RESPONDER_ERRORS_KEPT) and counted in :attr:`responder_error_count`."""
        if not callable(responder):
            self.simulator.set_responder(responder)
            return
        answer = responder

        def guarded(channel: int, message: bytes) -> None:
            try:
                answer(channel, message)
            except BaseException as e:  # noqa: B036 - nothing may unwind into C
                # Each error holds its frames and the message: a responder
                # that raises at every Send of a long run keeps a few.
                self.responder_error_count += 1
                if len(self.responder_errors) < RESPONDER_ERRORS_KEPT:
                    self.responder_errors.append(e)

        self.simulator.set_responder(guarded)

    def wait_sent(self, channel: int, timeout: float = 5.0) -> Optional[bytes]:
        """The oldest message a program sent on the channel (with no responder),
        waiting for it up to timeout seconds; None when none came."""
        deadline = time.monotonic() + timeout
        while True:
            message = self.simulator.take_sent(channel)
            if message is not None or time.monotonic() >= deadline:
                return message
            time.sleep(0.002)

    def stop(self) -> None:
        """Ends the hosting: the programs' channels close, their next call fails."""
        self.simulator.lib.tavci_sim_host_stop()

    def __enter__(self) -> "SharedAdapter":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


_lock = threading.Lock()


def host(path: Optional[str] = None) -> SharedAdapter:
    """Loads the simulated adapter (:func:`tavci64.sim.load`, which switches this
    package to it), resets it and hosts it for the programs this process starts."""
    with _lock:
        simulator = sim.load(path)
        simulator.reset()
        return SharedAdapter(simulator)
