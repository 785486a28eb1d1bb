#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The round trip: a scenario of the end-to-end client captured on real kernel
# objects (run.sh's namespace, the real library), then the same unchanged
# client replaying that capture strictly on the simulated adapter.
#   replay_e2e.sh BUILD_DIR E2E_CLIENT LIBTAVCI64_CAPTURE_SO TAVCI_SIM SCENARIO
# Exits 77 where run.sh skips.
set -uo pipefail
here=$(dirname "$0")
build=$(readlink -f "$1") client=$(readlink -f "$2") capture=$(readlink -f "$3") sim_tool=$4 scenario=$5
# Inside the namespace only the build tree is shared with this side.
file=$build/tests/replay-e2e-$scenario.pcapng
trap 'rm -f "$file"' EXIT
rm -f "$file"

E2E_WRAPPER="env TAVCI_CAPTURE=$file LD_PRELOAD=$capture" \
    "$here/../e2e/run.sh" "$build" "$client" "$scenario" >"$file.out" 2>&1
status=$?
out=$(cat "$file.out") && rm -f "$file.out"
[ "$status" = 77 ] && { echo "$out"; exit 77; }
if [ "$status" != 0 ] || [ ! -s "$file" ]; then
    echo "FAIL: the captured run of $scenario failed ($status):"
    echo "$out"
    exit 1
fi
# run.sh sets the trace setting for the trace scenario; the replay needs it too.
[ "$scenario" = trace ] && export TAVCITESTFLAG=2
replayed=$("$sim_tool" run --replay "$file" --strict -- "$client" "$scenario" 2>&1)
status=$?
if [ "$status" != 0 ] || [ "$replayed" != "$out" ]; then
    echo "FAIL: the replay of $scenario exited $status; captured run, then replay:"
    echo "$out"
    echo "---"
    echo "$replayed"
    exit 1
fi
echo "ok $scenario captured and replayed"
