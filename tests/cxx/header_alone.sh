#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compiles a translation unit that includes only tavci64.hpp with g++ and
# clang++, each with exceptions and without, warnings as errors.
#   header_alone.sh SOURCE INCLUDE_DIR... (the headers, and the generated ones)
set -euo pipefail
# shellcheck source=../skip.sh
. "$(dirname "$0")/../skip.sh"
source=$1
shift
includes=()
for dir in "$@"; do includes+=(-I "$dir"); done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for cxx in g++ clang++; do
    command -v "$cxx" >/dev/null || skip "$cxx is not installed"
done
for cxx in g++ clang++; do
    for mode in -fexceptions -fno-exceptions; do
        "$cxx" -std=c++20 -Wall -Wextra -Werror -pedantic -Wshadow -Wconversion "$mode" -O2 \
            "${includes[@]}" -c -o "$out/header_alone.o" "$source"
        echo "$cxx $mode: compiles"
    done
done
