#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a program and compares what it writes (standard output, then standard
# error) and its exit status with what is expected, byte for byte.
#   expect-output.sh STATUS EXPECTED_FILE COMMAND [ARG...]
# A command that exits 77 (skipped) is passed through as skipped.
set -uo pipefail
status=$1 expected=$2
shift 2
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$@" >"$out" 2>"$err"
rc=$?
cat "$err" >>"$out"
if [ "$rc" = 77 ]; then
    cat "$out"
    exit 77
fi
if [ "$rc" != "$status" ] || ! cmp -s "$out" "$expected"; then
    echo "exit status $rc (expected $status); output against the expected:"
    diff "$expected" "$out"
    exit 1
fi
