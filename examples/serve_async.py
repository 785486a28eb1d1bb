#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Many channels served at once by one asyncio loop, no thread per channel.

Opens channels 0 to CHANNELS - 1 (default 64) and waits on all of them together;
then sends one message on each in turn (the adapter answers on the channel,
as a loopback does) and checks that each arrives once, on its own channel.
First, a receive that is cancelled while it waits leaves its channel usable.

    python3 serve_async.py [CHANNELS]
"""

import asyncio
import sys
from typing import List

import tavci64


async def serve(channel: tavci64.Channel) -> bytes:
    return await channel.recv_async(64, timeout=10)


async def main(count: int) -> None:
    tavci64.init()
    channels = [tavci64.Channel.open(number) for number in range(count)]
    try:
        # Cancelling a receive that waits: the channel stays as it was.
        waiting = asyncio.create_task(serve(channels[0]))
        await asyncio.sleep(0)
        waiting.cancel()
        try:
            await waiting
        except asyncio.CancelledError:
            pass

        servers = [asyncio.create_task(serve(channel)) for channel in channels]
        await asyncio.sleep(0)  # every one of them waits before the first message
        for i, channel in enumerate(channels):
            await channel.send_async(b"message %d" % i)
        replies: List[bytes] = await asyncio.gather(*servers)
        assert replies == [b"message %d" % i for i in range(count)], replies
        for channel in channels:  # nothing came twice
            try:
                await channel.recv_async(64, timeout=0)
                raise AssertionError("a message arrived twice")
            except asyncio.TimeoutError:
                pass
    finally:
        for channel in channels:
            channel.close()
    print(f"{count} channels served at once, each message once")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 64))
