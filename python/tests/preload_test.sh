#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Python example with modules preloaded into the interpreter: the
# simulated adapter of tavci-sim run and the capture module of tavci capture
# get its calls, as they get those of a program linked against the library.
#   preload_test.sh run|capture TAVCI_SIM TAVCI PYTHON EXAMPLE
# (PYTHONPATH and TAVCI64_LIBRARY come from the environment.)
set -uo pipefail
mode=$1 sim_tool=$2 tool=$3 python=$4 example=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/tavci-python.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../../tests/capture/checks.sh"

case $mode in
run)
    same "the example under tavci-sim run" "$("$sim_tool" run -- "$python" "$example" 2>&1)" \
        "reply: 48656c6c6f"
    # The preloaded adapter stands in for the whole library: none need be found.
    same "the example under tavci-sim run with no library to load" \
        "$(TAVCI64_LIBRARY=$work/none "$sim_tool" run -- "$python" "$example" 2>&1)" \
        "reply: 48656c6c6f"
    # Its layout reaches the calls made from Python.
    same "a layout under tavci-sim run" \
        "$("$sim_tool" run --responder silent -- "$python" "$example" 2>&1; echo "status $?")" \
        "no reply within 500 ms
status 4"
    ;;
capture)
    out=$("$sim_tool" run -- "$tool" capture -w "$work/x.pcapng" -- "$python" "$example" 2>&1)
    same "the example under tavci capture" "$out" "reply: 48656c6c6f
tavci capture: 5 calls captured in $work/x.pcapng"
    same "its calls" "$(calls "$work/x.pcapng")" "- Initialize 0 0 Successful.
15 Create 0 0 Successful. /dev/zukel/d0ccb15
15 Send 5 0 Successful. length 5
15 Recv 5 0 Successful. length 5, wait 500 ms
15 Close 0 0 Successful."
    # On the real library, no simulation: the module finds the library Python
    # loaded after it. Without a device only the first call is made.
    "$tool" capture -w "$work/real.pcapng" -- "$python" "$example" >/dev/null 2>&1
    same "the example on the real library under tavci capture" \
        "$(calls "$work/real.pcapng" | sed -n '1s/^\(- Initialize\) .*/\1/p')" "- Initialize"
    ;;
*)
    echo "usage: preload_test.sh run|capture TAVCI_SIM TAVCI PYTHON EXAMPLE" >&2
    exit 2
    ;;
esac
finish
