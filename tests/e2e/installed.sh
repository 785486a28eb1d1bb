#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds a C program against the installed header and library (a scratch
# install of the build tree, under it so the namespace sees it) and runs it in
# an end-to-end scenario.
#   installed.sh BUILD_DIR PROGRAM.c SCENARIO
set -euo pipefail
build=$(readlink -f "$1") program=$2 scenario=$3
prefix=$(mktemp -d "$build/installed.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libtavci64.so.3.0)")
# Built with the build's own flags, so that a sanitized library has its
# runtime loaded first.
read -ra flags <<<"$(sed -n 's/^CMAKE_C_FLAGS:STRING=//p' "$build/CMakeCache.txt")"
cc -std=c99 -Wall -Wextra -Werror "${flags[@]}" -I"$prefix/include" -o "$prefix/client" "$program" \
    -L"$libdir" -ltavci64 -Wl,-rpath,"$libdir"
"$(dirname "$0")/run.sh" "$build" "$prefix/client" "$scenario"
