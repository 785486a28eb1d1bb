#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares the ABI of the built shared library (functions, variables and the
# types they reach, as its debug information describes them) with the
# committed baseline, and fails on any difference. A deliberate change of the
# baseline is explained in libtavci64.abi.why beside it.
#   abidiff.sh LIBRARY SOURCE_DIR BASELINE            compare
#   abidiff.sh LIBRARY SOURCE_DIR BASELINE --update   write the baseline
#
# Both sides go through the same abidw call, so they differ only where the
# ABI does: only exported interfaces, only types the public headers define
# (the handle record is the one tavci64.h defines), no source locations, no build directory.
# Exits 77 (skipped) without abigail-tools or debug information, except under
# CI=true.
set -euo pipefail
lib=$1 source=$(readlink -f "$2") baseline=$3 mode=${4:-}

# shellcheck source=tests/skip.sh
. "$(dirname "$0")/../skip.sh"
if ! command -v abidw >/dev/null || ! command -v abidiff >/dev/null; then
    skip "abidw and abidiff (abigail-tools) are not installed"
fi
readelf -S -W "$lib" | grep -q '\.debug_info' ||
    skip "$lib has no debug information (build with RelWithDebInfo or Debug)"

# abidw names each translation unit by its full source path: keep it relative.
describe() {
    abidw --exported-interfaces-only --drop-private-types --headers-dir "$source/include" \
        --no-corpus-path --no-comp-dir-path --no-show-locs --type-id-style hash "$lib" |
        sed "s|path='$source/|path='|"
}

if [ "$mode" = --update ]; then
    describe >"$baseline"
    echo "wrote $baseline"
    exit 0
fi

fresh=$(mktemp)
trap 'rm -f "$fresh"' EXIT
describe >"$fresh"
# --harmless: a change abidiff deems compatible (a typedef for its type, a
# signedness) still changes what callers were compiled against.
if ! abidiff --harmless --no-default-suppression --no-show-locs "$baseline" "$fresh"; then
    echo "the ABI of $lib differs from $baseline (above); libtavci64.so.3 must keep it"
    exit 1
fi
echo "ABI matches $baseline"
