# SPDX-License-Identifier: MIT
"""pytest plugin: the ``tavci_sim`` fixture, a fresh simulated adapter per test,
and ``tavci_shared``, one hosted for the test and the programs it starts.

Installed packages register it through the ``pytest11`` entry point (named,
like this module, ``tavci64.pytest_plugin``, so that naming it as well does no
harm); in a source tree, run ``pytest -p tavci64.pytest_plugin`` or add
``pytest_plugins = ["tavci64.pytest_plugin"]`` to conftest.py.
"""

from __future__ import annotations

import traceback
from typing import Iterator

import pytest

from tavci64 import shared, sim


def _count(n: int, thing: str) -> str:
    return f"{n} {thing}" if n == 1 else f"{n} {thing}s"


@pytest.fixture
def tavci_sim() -> Iterator[sim.Simulator]:
    """The simulated adapter, reset; the test must leave no channel open."""
    simulator = sim.load()
    simulator.reset()
    try:
        yield simulator
        leaked = simulator.open_descriptors(), simulator.live_handles()
        assert leaked == (0, 0), f"the test left {_count(leaked[0], 'descriptor')}, {_count(leaked[1], 'handle')} open"
    finally:
        simulator.set_responder("echo")
        sim.unload()


@pytest.fixture
def tavci_shared() -> Iterator[shared.SharedAdapter]:
    """The simulated adapter, reset and hosted for the programs the test starts
    with ``tavci_shared.env``; a Python responder must not have raised (the
    test fails at teardown with the first error's traceback)."""
    adapter = shared.host()
    try:
        yield adapter
        errors = adapter.responder_errors
        if errors:
            first = errors[0]
            trace = "".join(traceback.format_exception(type(first), first, first.__traceback__))
            others = adapter.responder_error_count - 1
            more = f" (and {_count(others, 'more error')})" if others > 0 else ""
            pytest.fail(f"the responder raised {first!r}{more}:\n{trace}", pytrace=False)
    finally:
        adapter.stop()
        adapter.simulator.set_responder("echo")
        sim.unload()
