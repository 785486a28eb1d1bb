#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The simulated adapter's call log has a bound: tavci-sim on a count of 2^31-1
# with every channel file busy probes some 268 million absent channels, a log
# line each, in memory that does not grow with them. Under a limit of 128 MiB
# on its address space it either finishes with its diagnosis or, when the
# seconds this test gives it run out first, is still at work: the limit never
# stops it. (An unbounded log passes the limit within a second.)
#   log_bound_test.sh TAVCI_SIM
set -uo pipefail
sim_tool=$1
seconds=3 limit_mib=128
out=$(mktemp "${TMPDIR:-/tmp}/tavci-log-bound.XXXXXX")
trap 'rm -f "$out"' EXIT
command=("$sim_tool" --count 2147483647 --channels 0-15 --busy 0-15 send 41)

if grep -qa -e __asan_init -e __tsan_init "$sim_tool"; then
    # A sanitizer's runtime reserves terabytes of address space: its resident
    # memory is watched instead.
    "${command[@]}" >"$out" 2>&1 &
    pid=$!
    peak=0
    for ((tick = 0; tick < seconds * 10; ++tick)); do
        rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || break
        [ -n "$rss" ] || break
        ((rss > peak)) && peak=$rss
        ((rss > (limit_mib + 256) * 1024)) && break
        sleep 0.1
    done
    if kill "$pid" 2>/dev/null; then
        wait "$pid"
        status=124
    else
        wait "$pid"
        status=$?
    fi
    if ((peak > (limit_mib + 256) * 1024)); then
        echo "FAIL: the resident memory grew to $peak KiB"
        exit 1
    fi
else
    timeout "$seconds" prlimit --as=$((limit_mib << 20)) "${command[@]}" >"$out" 2>&1
    status=$?
fi
case $status in
124)
    echo "still probing after $seconds s within $limit_mib MiB"
    exit 0
    ;;
1)
    if grep -q "268435454 absent before it finds channel 14" "$out"; then
        echo "finished within $limit_mib MiB"
        exit 0
    fi
    ;;
esac
echo "FAIL: status $status:"
sed 's/^/    | /' "$out"
exit 1
