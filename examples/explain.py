# SPDX-License-Identifier: MIT
"""A Python program that says why it got no channel: where the diagnosis
library is installed, the error's message carries the explanation (and
``error.why`` holds it alone)."""

import sys

import tavci64

try:
    tavci64.init()
    with tavci64.Channel.create():
        print("explain: a channel is free")
except (tavci64.DriverNotLoaded, tavci64.DeviceNotFound) as e:
    print(f"explain: {e}", file=sys.stderr)
    sys.exit(1)
