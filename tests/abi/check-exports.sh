#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the shared library's file name, SONAME and dynamic symbol table
# against the list of exported names (functions, and data with their sizes).
#   check-exports.sh LIBRARY EXPECTED
set -euo pipefail
lib=$1 expected=$2
status=0

[ "$(basename "$(readlink -f "$lib")")" = libtavci64.so.3.0 ] ||
    { echo "library file is $(readlink -f "$lib"), not libtavci64.so.3.0"; status=1; }
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libtavci64.so.3 ] || { echo "SONAME is '$soname'"; status=1; }

# The C library is all it needs: nothing ties it to the C++ runtime.
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
[ "$needed" = "libc.so.6 " ] || { echo "library needs: $needed(only libc.so.6 expected)"; status=1; }

# Defined global symbols: "FUNC name" or "OBJECT size name".
actual=$(readelf --dyn-syms -W "$lib" | awk '
    $7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") {
        if ($4 == "FUNC") print "FUNC", $8; else print $4, $3, $8
    }' | sort)
if ! diff <(sort "$expected") <(echo "$actual"); then
    echo "exported symbols differ from $expected (< expected, > exported)"
    status=1
fi
exit $status
