#!/usr/bin/env bash
# Compiles a translation unit that includes only tavci64.hpp with g++ and
# clang++, each with exceptions and without, warnings as errors.
#   header_alone.sh INCLUDE_DIR SOURCE
set -euo pipefail
include=$1 source=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for cxx in g++ clang++; do
    command -v "$cxx" >/dev/null || { echo "FAIL: $cxx is not installed"; exit 1; }
    for mode in -fexceptions -fno-exceptions; do
        "$cxx" -std=c++20 -Wall -Wextra -Werror -pedantic -Wshadow -Wconversion "$mode" -O2 \
            -I "$include" -c -o "$out/header_alone.o" "$source"
        echo "$cxx $mode: compiles"
    done
done
