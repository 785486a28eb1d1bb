#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tavci carries its diagnosis: no run loads libtavci64-diag.so.1, and a
# diagnosis is the same in the build tree, installed, with a libtavci64.so.3
# from LD_LIBRARY_PATH, and where the diagnosis library was removed. On a host
# without the adapter, so that send and info fail.
#   diag_load_test.sh BUILD_DIR
set -uo pipefail
build=$1
here=$(dirname "$0")
# shellcheck source=tests/skip.sh
. "$here/../skip.sh"
if [ -e /dev/zukel ] || [ -e /vmfs/devices/char/vmkdriver ]; then
    skip "this host has the adapter: no call fails for want of it"
fi
failed=0 passed=0
check() { # WHAT OK
    if [ "$2" = 0 ]; then passed=$((passed + 1)); else echo "FAIL: $1"; failed=$((failed + 1)); fi
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null || { echo "install fails"; exit 1; }
libdir=$(dirname "$(find "$work/prefix" -name libtavci64.so.3)")
mkdir "$work/alone"
cp "$libdir/libtavci64.so.3" "$work/alone/"
cp -a "$work/prefix" "$work/missing"
rm "$work/missing/${libdir#"$work/prefix/"}"/libtavci64-diag.so*

run() { # LAYOUT ARGS...: the tool's standard error and exit status
    local layout=$1
    shift
    case $layout in
    build) "$build/tools/tavci" "$@" ;;
    installed) "$work/prefix/bin/tavci" "$@" ;;
    alone) LD_LIBRARY_PATH=$work/alone "$work/prefix/bin/tavci" "$@" ;;
    missing) "$work/missing/bin/tavci" "$@" ;;
    esac 2>&1 >/dev/null </dev/null
    echo "exit $?"
}

no_adapter='tavci: no adapter: Unable to locate the device on this system. (status 2)'
reference() { # ARGS...: what the build tree's tool gives, the diagnosis from the library
    run build "$@" >"$work/expected"
    grep -qF -- "$no_adapter" "$work/expected" && grep -qF 'is a directory:' "$work/expected"
    local rc=$?
    check "the build tree's tavci $* gives no diagnosis: $(cat "$work/expected")" $rc
}
# LAYOUT | ARGUMENTS | STANDARD ERROR (\n between lines; "diagnosis": the build tree's)
while IFS='|' read -r layout args want; do
    # shellcheck disable=SC2086
    [ "$want" = diagnosis ] && reference $args
    [ "$want" = diagnosis ] || printf '%b\n' "$want" >"$work/expected"
    # shellcheck disable=SC2086
    run "$layout" $args >"$work/got"
    diff "$work/expected" "$work/got" >"$work/diff"
    rc=$?
    check "$layout: tavci $args:"$'\n'"$(sed 's/^/    /' "$work/diff")" $rc
done <<END
installed|send 41|diagnosis
alone|send 41|diagnosis
installed|info|diagnosis
missing|send 41|diagnosis
missing|info|diagnosis
missing|status 0|exit 0
END

# What the loader maps for a run that gives no diagnosis, and for ones that do.
for layout in build installed; do
    tool=$work/prefix/bin/tavci
    [ "$layout" = build ] && tool=$build/tools/tavci
    for args in "status 0" "send 41" info; do
        # shellcheck disable=SC2086
        LD_DEBUG=files "$tool" $args 2>&1 >/dev/null | grep -q 'file=[^ ]*libtavci64-diag'
        check "$layout: tavci $args loads libtavci64-diag.so.1" $((!$?))
    done
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
