#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks a shared library's file name, SONAME, the libraries it needs and its
# dynamic symbol table against the list of exported names (functions, and
# data with their sizes). Without the last three arguments: libtavci64.so.3.
#   check-exports.sh LIBRARY EXPECTED [FILE_NAME SONAME NEEDED]
set -euo pipefail
lib=$1 expected=$2
file=${3:-libtavci64.so.3.0} want_soname=${4:-libtavci64.so.3} want_needed=${5:-libc.so.6}
status=0

[ "$(basename "$(readlink -f "$lib")")" = "$file" ] ||
    { echo "library file is $(readlink -f "$lib"), not $file"; status=1; }
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "$want_soname" ] || { echo "SONAME is '$soname'"; status=1; }

# The C library (and, for a library over it, libtavci64.so.3) is all it
# needs: nothing ties it to the C++ runtime.
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
[ "$needed" = "$want_needed " ] || { echo "library needs: $needed(only $want_needed expected)"; status=1; }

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
