# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# skip REASON: for a test that needs what this machine lacks. Exits 77, which
# CTest reports as skipped, except under CI=true, where every test must run.
skip() {
    if [ "${CI:-}" = true ]; then
        echo "FAIL: $1 (under CI=true this test must run)" >&2
        exit 1
    fi
    echo "SKIP: $1"
    exit 77
}
