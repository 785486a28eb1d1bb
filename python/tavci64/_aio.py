# SPDX-License-Identifier: MIT
"""Waiting for a channel's readiness in an asyncio event loop.

The loop's own selector watches the channel's descriptor (add_reader,
add_writer); no thread waits. A waiter counts as a call in flight on the
channel, so a close() while it waits wakes it (it then raises BadHandle) and
the descriptor is released only once the loop has let go of it.
"""

from __future__ import annotations

import asyncio
import select
import threading
from typing import TYPE_CHECKING, Callable, Dict, List, Optional, Set, Tuple

if TYPE_CHECKING:
    from tavci64 import Channel

#: A channel that polled ready but had nothing for the call (a driver that
#: reports no readiness, or another handle took the message) is waited on
#: again after this many seconds, not at once, so the loop does not spin.
RETRY_SECONDS = 0.001


class Waiters:
    """The futures waiting on one channel's descriptor, per loop and direction.

    Every waiter of a loop and direction shares one registration with the
    loop's selector; it is removed as soon as no waiter is left, on every
    path (readiness, time-out, cancellation, close).
    """

    __slots__ = ("_waiting", "_lock", "_closed", "_abandoned")

    def __init__(self) -> None:
        self._waiting: Dict[Tuple[asyncio.AbstractEventLoop, bool], List[asyncio.Future[None]]] = {}
        self._lock = threading.Lock()  # close() may wake them from another thread
        self._closed = False  # wake_all() was called: a wait ends at once
        # Waiters of a loop that was closed under them: their calls were let go
        # of for them, as their coroutines never run on.
        self._abandoned: Set[asyncio.Future[None]] = set()

    def _wake(self, loop: asyncio.AbstractEventLoop, writing: bool, fd: int) -> None:
        with self._lock:
            futures = self._waiting.pop((loop, writing), [])
        for future in futures:
            if not future.done():
                future.set_result(None)
        (loop.remove_writer if writing else loop.remove_reader)(fd)

    async def wait(
        self,
        loop: asyncio.AbstractEventLoop,
        fd: int,
        writing: bool,
        timeout: Optional[float],
        made: List[asyncio.Future[None]],
    ) -> None:
        """Until fd is ready; asyncio.TimeoutError after timeout seconds. The
        future it waits on is put in made."""
        future: asyncio.Future[None] = loop.create_future()
        made.append(future)
        with self._lock:
            if self._closed:  # closed from another thread as this wait began
                return
            waiting = self._waiting.setdefault((loop, writing), [])
            first = not waiting
            waiting.append(future)
        if first:
            watch: Callable[..., None] = loop.add_writer if writing else loop.add_reader
            watch(fd, self._wake, loop, writing, fd)
        timer = None
        if timeout is not None:
            timer = loop.call_later(max(timeout, 0.0), _time_out, future)
        try:
            await future
        finally:
            if timer is not None:
                timer.cancel()
            self._leave(loop, writing, fd, future)

    def left_for(self, future: Optional[asyncio.Future[None]]) -> bool:
        """Whether wake_all() let go of the waiter's call for it (its loop was closed)."""
        with self._lock:
            if future not in self._abandoned:
                return False
            self._abandoned.discard(future)
            return True

    def _leave(self, loop: asyncio.AbstractEventLoop, writing: bool, fd: int, future: asyncio.Future[None]) -> None:
        with self._lock:
            waiting = self._waiting.get((loop, writing))
            if waiting is None or future not in waiting:
                return
            waiting.remove(future)
            last = not waiting
            if last:
                del self._waiting[(loop, writing)]
        if last:
            (loop.remove_writer if writing else loop.remove_reader)(fd)

    def wake_all(self, leave: Callable[[], None]) -> None:
        """Wakes every waiter, from any thread (the channel was closed). A
        waiter of a loop already closed never runs again: leave() is called for
        it, and its coroutine, if it is ever closed, does not leave again."""
        with self._lock:
            self._closed = True
            waiting = [(loop, list(futures)) for (loop, _), futures in self._waiting.items()]
        for loop, futures in waiting:
            for future in futures:
                try:
                    loop.call_soon_threadsafe(_resolve, future)
                except RuntimeError:  # the loop is closed
                    with self._lock:
                        for key in [(loop, False), (loop, True)]:
                            if future in self._waiting.get(key, []):
                                self._waiting[key].remove(future)
                                if not self._waiting[key]:
                                    del self._waiting[key]
                        self._abandoned.add(future)
                    leave()


def _resolve(future: asyncio.Future[None]) -> None:
    if not future.done():
        future.set_result(None)


def _time_out(future: asyncio.Future[None]) -> None:
    if not future.done():
        future.set_exception(asyncio.TimeoutError())


async def ready(channel: "Channel", writing: bool, deadline: Optional[float]) -> None:
    """Until the channel's descriptor is ready (BadHandle once it is closed).

    A write is first tried on a zero-time poll: a descriptor almost always takes
    one, and the loop then need not watch it for a turn."""
    loop = asyncio.get_running_loop()
    fd = channel._enter_descriptor()
    waiting: List[asyncio.Future[None]] = []
    try:
        if writing and _writable_now(fd):
            return
        timeout = None if deadline is None else deadline - loop.time()
        await channel._waiters.wait(loop, fd, writing, timeout, waiting)
    finally:
        if not channel._waiters.left_for(waiting[0] if waiting else None):
            channel._leave()


def _writable_now(fd: int) -> bool:
    probe = select.poll()
    probe.register(fd, select.POLLOUT)
    return any(events & select.POLLOUT for _, events in probe.poll(0))
