#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shared simulated adapter preloaded in front of libtavci64.so.3: an
# unchanged program linked against the real library talks to the simulation,
# laid out by TAVCI_SIM_LAYOUT.
#   preload_test.sh LIBTAVCI64_SIM_SO TAVCI
set -uo pipefail
sim=$1 tool=$2
failed=0 passed=0

# expect TEXT LAYOUT ARGS...: the tool, preloaded with LAYOUT, exits 0 printing TEXT.
expect() {
    local text=$1 layout=$2
    shift 2
    local out
    if out=$(TAVCI_SIM_LAYOUT=$layout LD_PRELOAD=$sim "$tool" "$@" 2>&1 </dev/null) &&
        grep -qF -- "$text" <<<"$out"; then
        passed=$((passed + 1))
    else
        echo "FAIL: TAVCI_SIM_LAYOUT='$layout' $tool $* printed:"
        sed 's/^/    | /' <<<"$out"
        failed=$((failed + 1))
    fi
}

expect $'0000:\t48 65 6c 6c 6f' "" --trace 2 exchange 48656c6c6f
expect "channel 7" "host=esxi,count=24,channels=0-7" send --shared 00
expect "channel 13" "busy=15+14" send --shared 00

# A layout it cannot take is reported, and the default layout stays.
out=$(TAVCI_SIM_LAYOUT=host=mars LD_PRELOAD=$sim "$tool" send --shared 00 2>&1)
if grep -qF 'item 1 of "host=mars" is not understood' <<<"$out" && grep -qF "channel 15" <<<"$out"; then
    passed=$((passed + 1))
else
    echo "FAIL: a bad layout was not reported: $out"
    failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
