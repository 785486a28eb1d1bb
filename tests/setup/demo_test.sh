#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's first command, ./demo, in a fresh copy of the source tree (the
# files git knows, as they are now): it must build and show the traced
# exchange without calling apt, since every package is present here.
# The handle's address changes from run to run and the package count with
# the list, so both are masked; the rest is compared byte for byte.
#   demo_test.sh SOURCE_DIR EXPECTED_OUTPUT
set -euo pipefail
source=$1 expected=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/tree" "$work/bin"
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$source" ls-files -z --cached --others --exclude-standard |
        tar -C "$source" --null -T - -cf - | tar -C "$work/tree" -xf -
else
    tar -C "$source" --exclude='./build*' -cf - . | tar -C "$work/tree" -xf -
fi
for tool in apt-get sudo; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/apt-calls"\nexit 1\n' "$tool" "$work" >"$work/bin/$tool"
    chmod +x "$work/bin/$tool"
done

rc=0
PATH=$work/bin:$PATH CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4} \
    "$work/tree/demo" >"$work/out" 2>&1 || rc=$?
if [ -e "$work/apt-calls" ]; then
    echo "FAIL: ./demo called apt with every package present:"
    cat "$work/apt-calls"
    exit 1
fi
sed -e 's/Handle=[0-9a-f]*/Handle=HANDLE/g' -e 's/all [0-9]* packages/all N packages/' \
    "$work/out" >"$work/masked"
if [ "$rc" != 0 ] || ! cmp -s "$work/masked" "$expected"; then
    echo "FAIL: ./demo exited $rc; its output against the expected:"
    diff "$expected" "$work/masked" || true
    exit 1
fi
echo "./demo in a fresh copy built and ran the exchange without apt"
