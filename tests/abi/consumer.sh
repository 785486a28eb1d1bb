#!/usr/bin/env bash
# Installs the built tree into a temporary prefix and builds a C consumer
# against it through pkg-config and through find_package, then runs both.
# The simulated adapter is built in the same two ways with the example test.
#   consumer.sh BUILD_DIR SOURCE_DIR SIM_TEST
set -euo pipefail
build=$1 source=$2 sim_test=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libtavci64.so.3.0)")
for f in libtavci64.so libtavci64.so.3 libtavci64.so.3.0 libtavci64-sim.a; do
    [ -e "$libdir/$f" ] || { echo "not installed: $f"; exit 1; }
done

# The installed tool, by one of its names, finds the installed library.
if [ -e "$prefix/bin/tavci" ]; then
    [ "$("$prefix/bin/tavci-status" 0)" = "0: Successful." ] || { echo "installed tavci-status fails"; exit 1; }
fi

export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$prefix/by-pkg-config" "$source/consumer.c" \
    $(pkg-config --cflags --libs tavci64)
LD_LIBRARY_PATH=$libdir "$prefix/by-pkg-config"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -UNDEBUG -o "$prefix/sim-by-pkg-config" "$sim_test" \
    $(pkg-config --cflags --libs tavci64-sim)
"$prefix/sim-by-pkg-config"
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Werror -o "$prefix/cxx-by-pkg-config" "$source/cxx_consumer.cpp" \
    $(pkg-config --cflags --libs tavci64)
LD_LIBRARY_PATH=$libdir "$prefix/cxx-by-pkg-config"

cmake -S "$source" -B "$prefix/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DSIM_TEST="$sim_test" -DCXX_EXAMPLE="$(dirname "$sim_test")/exchange.cpp" >/dev/null
cmake --build "$prefix/cmake-build" >/dev/null
"$prefix/cmake-build/consumer"
"$prefix/cmake-build/sim_consumer"
"$prefix/cmake-build/cxx_consumer"
"$prefix/cmake-build/cxx_sim_consumer"
[ -e "$prefix/include/tavci64.hpp" ] || { echo "not installed: tavci64.hpp"; exit 1; }
echo "consumers built through pkg-config and find_package ran"
