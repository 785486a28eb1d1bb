#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""An asyncio loop against a thread per channel, serving 64 channels of the
shared simulated adapter (bench/run runs it; no root).

This process hosts the adapter. A served process opens channels 0 to 63 and
serves them either with one asyncio loop (recv_async, then send_async of an
acknowledgement) or with a thread per channel blocked in recv (then send).
The messages go to the channels in turn: the adapter queues the next one, on
the next channel, when the acknowledgement of the last arrives, so one
message is under way at a time and every channel waits for its turn. Runs of
the two kinds alternate; each figure is the median of its runs: the wall time
per message (the library's two 1 ms pauses, a Recv's and a Send's, included
in both) and the served process's processor time (user and system, while it
serves) per message.

    bench_asyncio.py [RUNS] [ROUNDS]          prints one line of key=value figures
    bench_asyncio.py serve loop|threads N M   (the served process)
"""

from __future__ import annotations

import asyncio
import math
import os
import resource
import statistics
import subprocess
import sys
import threading
import time
from typing import Dict, List

import tavci64
from tavci64 import shared

CHANNELS = 64


def serve_loop(channels: List[tavci64.Channel], rounds: int) -> None:
    async def serve(channel: tavci64.Channel) -> None:
        for _ in range(rounds):
            await channel.send_async(await channel.recv_async(64))

    async def main() -> None:
        await asyncio.gather(*(serve(channel) for channel in channels))

    asyncio.run(main())


def serve_threads(channels: List[tavci64.Channel], rounds: int) -> None:
    def serve(channel: tavci64.Channel) -> None:
        for _ in range(rounds):
            channel.send(channel.recv(64, timeout=math.inf))

    threads = [threading.Thread(target=serve, args=(channel,)) for channel in channels]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def served(mode: str, count: int, rounds: int) -> None:
    tavci64.init()
    channels = [tavci64.Channel.open(n) for n in range(count)]
    print("ready", flush=True)
    before = resource.getrusage(resource.RUSAGE_SELF)
    (serve_loop if mode == "loop" else serve_threads)(channels, rounds)
    after = resource.getrusage(resource.RUSAGE_SELF)
    for channel in channels:
        channel.close()
    used = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    print(f"cpu_s={used:.6f}", flush=True)


def one_run(adapter: shared.SharedAdapter, mode: str, rounds: int) -> Dict[str, float]:
    total = CHANNELS * rounds
    done = threading.Event()
    acknowledged = [0]

    def next_message(channel: int, message: bytes) -> None:
        acknowledged[0] += 1
        if acknowledged[0] < total:
            adapter.queue((channel + 1) % CHANNELS, b"m")
        else:
            done.set()

    adapter.set_responder(next_message)
    program = subprocess.Popen(
        [sys.executable, __file__, "serve", mode, str(CHANNELS), str(rounds)],
        env=adapter.env,
        stdout=subprocess.PIPE,
        text=True,
    )
    assert program.stdout is not None and program.stdout.readline() == "ready\n"
    time.sleep(0.2)  # every channel waits
    start = time.perf_counter()
    adapter.queue(0, b"m")
    if not done.wait(120):
        program.kill()
        raise SystemExit(f"bench_asyncio: {mode}: {acknowledged[0]} of {total} messages came back")
    wall = time.perf_counter() - start
    cpu = program.stdout.readline()
    if program.wait(30) != 0 or not cpu.startswith("cpu_s="):
        raise SystemExit(f"bench_asyncio: the {mode} process failed ({program.returncode})")
    # The served process's own processor time while it served (start-up left out).
    return {"wall_us": wall / total * 1e6, "cpu_us": float(cpu[6:]) / total * 1e6}


def main(runs: int, rounds: int) -> None:
    adapter = shared.host()
    try:
        adapter.configure(f"count={CHANNELS},channels=0-{CHANNELS - 1}")
        figures: Dict[str, List[Dict[str, float]]] = {"loop": [], "threads": []}
        for _ in range(runs):
            for mode in ("threads", "loop"):
                figures[mode].append(one_run(adapter, mode, rounds))
    finally:
        adapter.stop()
    median = {
        f"{mode}_{key}": statistics.median(run[key] for run in figures[mode])
        for mode in figures
        for key in ("wall_us", "cpu_us")
    }
    print(
        " ".join(f"{k}={v:.1f}" for k, v in median.items())
        + f" wall_ratio={median['loop_wall_us'] / median['threads_wall_us']:.3f}"
        + f" cpu_ratio={median['loop_cpu_us'] / median['threads_cpu_us']:.3f}"
        + f" channels={CHANNELS} messages={CHANNELS * rounds} runs={runs}"
    )


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "serve":
        served(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        main(int(sys.argv[1]) if len(sys.argv) > 1 else 5, int(sys.argv[2]) if len(sys.argv) > 2 else 8)
