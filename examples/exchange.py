#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The typical exchange with the adapter: initialise, create a channel, send a
request, receive the reply with a 500 ms wait, close (the with block)."""

import sys

import tavci64


def main() -> int:
    try:
        tavci64.init()
        with tavci64.Channel.create() as channel:
            channel.send(b"Hello")
            reply = channel.recv(capacity=64, timeout=0.5)
    except tavci64.RecvFifoEmpty:
        print("no reply within 500 ms", file=sys.stderr)
        return 4
    except (tavci64.Error, tavci64.LibraryNotFound) as e:
        print(f"exchange: {e}", file=sys.stderr)
        return 1
    print(f"reply: {reply.hex()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
