#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The RUNPATH of every program and library built, and of every one installed
# (into a prefix, and with DESTDIR into a relative one): each entry is an
# absolute directory or starts with $ORIGIN, none is empty or relative, since
# the loader would search the working directory for them (libc.so.6 too).
#   runpath_test.sh BUILD_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
failed=0 checked=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
check_tree() { # DIR: every ELF file under it
    local f runpath entry
    while IFS= read -r -d '' f; do
        [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
        checked=$((checked + 1))
        runpath=$(readelf -d "$f" 2>/dev/null | sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]$/\1/p')
        [ -n "$runpath" ] || continue
        # An entry per line; an empty one shows as an empty line (a trailing ':' too).
        while IFS= read -r entry; do
            case $entry in
            /* | '$ORIGIN' | '$ORIGIN/'*) ;;
            *)
                echo "FAIL: ${f#"$work/"}: RUNPATH [$runpath] has the entry '$entry'"
                failed=$((failed + 1))
                ;;
            esac
        done <<<"${runpath//:/$'\n'}"
    done < <(find "$2" -type f \( -perm -u+x -o -name '*.so*' \) ! -path '*/CMakeFiles/*' -print0)
}
check_tree build "$build"
cmake --install "$build" --prefix "$work/prefix" >/dev/null || { echo "install fails"; exit 1; }
(cd "$work" && DESTDIR=$work/staged cmake --install "$build" --prefix rel >/dev/null) ||
    { echo "install with DESTDIR and a relative prefix fails"; exit 1; }
check_tree installed "$work/prefix"
check_tree staged "$work/staged"
echo "$checked ELF files, $failed entries wrong"
[ "$failed" = 0 ]
