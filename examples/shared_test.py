# SPDX-License-Identifier: MIT
"""A pytest test of an unchanged C program: exchange.c, linked against
libtavci64.so.3, runs as a subprocess on the simulated adapter this test hosts;
the test answers its request and checks what it sent.

    EXCHANGE=./exchange pytest -p tavci64.pytest_plugin examples/shared_test.py
"""

import os
import subprocess

from tavci64.shared import SharedAdapter

PROGRAM = os.environ.get("EXCHANGE", "./exchange")


def test_exchange_gets_the_tests_answer(tavci_shared: SharedAdapter) -> None:
    requests = []

    def answer(channel: int, message: bytes) -> None:
        requests.append((channel, message))
        tavci_shared.queue(channel, b"World")

    tavci_shared.set_responder(answer)  # called while the program's Send is under way
    program = subprocess.Popen(
        [PROGRAM], env=tavci_shared.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    out, err = program.communicate(timeout=30)
    assert program.returncode == 0, err
    assert requests == [(15, b"Hello")]
    assert out.splitlines()[-1] == "received 5 bytes: 57 6f 72 6c 64"
    # Each line of the log starts with the id of the process that made the call.
    assert f"[{program.pid}] write 3 5 = 5" in tavci_shared.log()
