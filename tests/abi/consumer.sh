#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the built tree into a temporary prefix and builds a C consumer
# against it through pkg-config and through find_package, then runs both.
# The prefix is given relative to the working directory, and the install must
# be the same, file for file, as one into the same folder named absolutely.
# The simulated adapter is built in the same two ways with the examples, and
# the find_package consumer once as a C-only project and once with C++ too
# (which also builds C++ consumers of the C++ layer).
# Every tool name the README lists must be installed and in the manifest.
#   consumer.sh BUILD_DIR SOURCE_DIR SIM_TEST [README]
set -euo pipefail
build=$1 source=$2 sim_test=$3 readme=${4:-}
examples=$(dirname "$sim_test")
exchange_out=$(dirname "$0")/../examples/exchange.out
explain_out=$(dirname "$0")/../examples/explain-no-device.out
explain_cxx_out=$(dirname "$0")/../examples/explain-cxx-no-device.out
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/stage
cmake --install "$build" --prefix "$prefix" >/dev/null
mv "$prefix" "$work/absolute"
manifest=$(cat "$build/install_manifest.txt")
(cd "$work" && cmake --install "$build" --prefix stage >/dev/null) ||
    { echo "install into a relative prefix fails"; exit 1; }
diff -r --no-dereference "$work/absolute" "$prefix" ||
    { echo "the install into a relative prefix differs from the absolute one"; exit 1; }
[ "$manifest" = "$(cat "$build/install_manifest.txt")" ] ||
    { echo "the install manifests of the two installs differ"; exit 1; }
rm -rf "$work/absolute"
libdir=$(dirname "$(find "$prefix" -name libtavci64.so.3.0)")
for f in libtavci64.so libtavci64.so.3 libtavci64.so.3.0 libtavci64-sim.a libtavci64-diag.so \
    libtavci64-diag.so.1 libtavci64-diag.so.1.0; do
    [ -e "$libdir/$f" ] || { echo "not installed: $f"; exit 1; }
done

# The installed tool, by one of its names, finds the installed library.
if [ -e "$prefix/bin/tavci" ]; then
    [ "$("$prefix/bin/tavci-status" 0)" = "0: Successful." ] || { echo "installed tavci-status fails"; exit 1; }
    if [ -n "$readme" ]; then
        # shellcheck disable=SC2016 # the backquotes are the README's own
        names=$(sed -n '/^## Tools/,/^## /p' "$readme" | grep -o '`tavci[-a-z]*`' | tr -d '`' | sort -u)
        [ -n "$names" ] || { echo "no tool names found in $readme"; exit 1; }
        for name in $names; do
            [ -x "$prefix/bin/$name" ] || { echo "tool name not installed: $name"; exit 1; }
            grep -qx "$prefix/bin/$name" <<<"$manifest" || { echo "not in the install manifest: $name"; exit 1; }
        done
    fi
fi

sim_exchange() { # program: the typical exchange on the simulated adapter
    "$1" >"$prefix/exchange.out" 2>&1 && cmp "$prefix/exchange.out" "$exchange_out"
}
explain() { # EXPECTED PROGRAM...: on a host without the adapter, it says so (status 1)
    local rc=0 expected=$1
    shift
    if [ -e /dev/zukel ] || [ -e /vmfs/devices/char/vmkdriver ]; then
        "$@" >/dev/null 2>&1 || true # this host has the adapter: only that it runs
        return
    fi
    "$@" >"$prefix/explain.out" 2>&1 || rc=$?
    [ "$rc" = 1 ] && cmp "$prefix/explain.out" "$expected"
}

export PKG_CONFIG_PATH=$libdir/pkgconfig
# The shared simulated adapter, for a test to preload: where it is installed.
preload=$(pkg-config --variable=preload tavci64-sim)
[ "$(readlink -f "$preload")" = "$(readlink -f "$libdir/tavci64/libtavci64-sim.so")" ] ||
    { echo "tavci64-sim.pc: preload is '$preload'"; exit 1; }
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$prefix/by-pkg-config" "$source/consumer.c" \
    $(pkg-config --cflags --libs tavci64)
LD_LIBRARY_PATH=$libdir "$prefix/by-pkg-config"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$prefix/explain-by-pkg-config" "$examples/explain.c" \
    $(pkg-config --cflags --libs tavci64-diag)
explain "$explain_out" env LD_LIBRARY_PATH="$libdir" "$prefix/explain-by-pkg-config"
for example in sim_test exchange; do
    # shellcheck disable=SC2046
    cc -std=c99 -Wall -Wextra -Werror -DNDEBUG -o "$prefix/sim-$example-by-pkg-config" \
        "$examples/$example.c" $(pkg-config --cflags --libs tavci64-sim)
done
"$prefix/sim-sim_test-by-pkg-config"
sim_exchange "$prefix/sim-exchange-by-pkg-config"
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Werror -o "$prefix/cxx-by-pkg-config" "$source/cxx_consumer.cpp" \
    $(pkg-config --cflags --libs tavci64)
LD_LIBRARY_PATH=$libdir "$prefix/cxx-by-pkg-config"
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Werror -o "$prefix/sim-exchange-cxx-by-pkg-config" \
    "$examples/exchange.cpp" $(pkg-config --cflags --libs tavci64-sim)
sim_exchange "$prefix/sim-exchange-cxx-by-pkg-config"

for languages in C "C;CXX"; do
    out=$prefix/cmake-build-${languages/;/-}
    cmake -S "$source" -B "$out" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCONSUMER_LANGUAGES="$languages" -DEXAMPLES="$examples" >/dev/null
    cmake --build "$out" >/dev/null
    "$out/consumer"
    explain "$explain_out" "$out/explain"
    "$out/sim_consumer"
    sim_exchange "$out/sim_exchange"
    if [ "$languages" = "C;CXX" ]; then # the C++ layer: tavci64::cxx and tavci64::cxx-sim
        "$out/cxx_consumer"
        explain "$explain_cxx_out" "$out/cxx_explain"
        sim_exchange "$out/cxx_sim_exchange"
    fi
done
# A component the package lacks is named, with every one it has (its targets).
mkdir "$prefix/bogus"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(bogus LANGUAGES C)\n%s\n' \
    'find_package(tavci64 REQUIRED COMPONENTS diag bogus)' >"$prefix/bogus/CMakeLists.txt"
if out=$(cmake -S "$prefix/bogus" -B "$prefix/bogus/build" -DCMAKE_PREFIX_PATH="$prefix" 2>&1); then
    echo "find_package(tavci64 COMPONENTS bogus) succeeded"
    exit 1
fi
targets=$(grep -ho 'tavci64::[A-Za-z0-9_-]*' "$(dirname "$(find "$prefix" -name tavci64Targets.cmake)")"/*.cmake |
    sed 's/^tavci64:://' | sort -u | xargs)
listed=$(tr -s ' \n' ' ' <<<"$out" | sed -n 's/.* has no component bogus; its components are \([a-z0-9, -]*[a-z0-9]\) --.*/\1/p' |
    tr ',' '\n' | xargs -n1 | sort -u | xargs)
if [ -z "$listed" ] || [ "$listed" != "$targets" ]; then
    echo "find_package(tavci64 COMPONENTS bogus) names '$listed', not the targets '$targets':"
    echo "$out"
    exit 1
fi
echo "consumers built through pkg-config and find_package (C, and C with C++) ran"
