#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every fuzz target: first over its committed corpus (a regression pass),
# then for SECONDS seconds of new inputs, which are kept out of the tree; the
# targets run at the same time.
#   fuzz/run.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$1 seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One target: its report goes to $work/TARGET.result, its verdict to TARGET.status.
fuzz_one() {
    local target=$1
    local fuzzer=$build/fuzz/fuzz_$target corpus=$here/corpus/$target
    mkdir -p "$work/$target"
    if ! "$fuzzer" -runs=0 "$corpus" >"$work/$target.replay" 2>&1; then
        { echo "fuzz_$target: the committed corpus fails"; tail -40 "$work/$target.replay"; } \
            >"$work/$target.result"
        echo 1 >"$work/$target.status"
        return
    fi
    if "$fuzzer" -max_total_time="$seconds" -max_len=2048 -print_final_stats=1 \
        -artifact_prefix="$work/$target-" "$work/$target" "$corpus" >"$work/$target.log" 2>&1; then
        local runs found
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
        found=$(find "$work/$target" -type f | wc -l)
        echo "fuzz_$target: $runs executions in ${seconds}s, corpus $(find "$corpus" -type f | wc -l) committed + $found new, nothing found" \
            >"$work/$target.result"
        echo 0 >"$work/$target.status"
    else
        {
            echo "fuzz_$target: FAILED"
            tail -60 "$work/$target.log"
            for a in "$work/$target-"*; do
                [ -e "$a" ] && echo "reproducer ($a): $(od -An -tx1 "$a" | head -5)"
            done
        } >"$work/$target.result"
        echo 1 >"$work/$target.status"
    fi
}

# The targets run side by side, each for its full time.
targets=(dump parse session capture replay replay_buffers)
for target in "${targets[@]}"; do
    fuzz_one "$target" &
done
wait
status=0
for target in "${targets[@]}"; do
    cat "$work/$target.result"
    [ "$(cat "$work/$target.status")" = 0 ] || status=1
done
exit $status
