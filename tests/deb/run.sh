#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages from a copy of the source tree, checks them with
# lintian, installs them on this machine, builds consumers against the
# installed files (pkg-config and find_package, C and C++, the shared library
# and the simulated adapter) and runs them with the installed tools, then
# purges the packages and checks that none of their files is left.
#
#   run.sh SOURCE_DIR
#
# Exits 77 (skipped) without root, the packaging tools or the build
# dependencies, or where one of the packages is installed already (the test
# would purge it), except under CI=true.
set -euo pipefail
source=$(readlink -f "$1")
packages=(libtavci64-3 libtavci64-diag1 libtavci64-dev tavci python3-tavci64)

# shellcheck source=tests/skip.sh
. "$(dirname "$0")/../skip.sh"
present() { # PACKAGE: installed, half-installed or with its configuration left
    local status
    status=$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true)
    [ -n "$status" ] && [ "$status" != not-installed ]
}

[ "$(id -u)" = 0 ] || skip "needs root to install the packages with dpkg -i"
for tool in dpkg dpkg-buildpackage dh lintian pkg-config; do
    command -v "$tool" >/dev/null ||
        skip "$tool is not installed (needs dpkg-dev, debhelper, lintian, pkg-config)"
done
for p in "${packages[@]}"; do
    if present "$p"; then
        skip "$p is installed on this machine already; the test would purge it"
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavci-deb.XXXXXX")
installing=
# shellcheck disable=SC2317 # called by the trap
cleanup() {
    local p left=()
    if [ -n "$installing" ]; then
        for p in "${packages[@]}"; do present "$p" && left+=("$p"); done
        if [ ${#left[@]} -gt 0 ]; then
            echo "purging ${left[*]} after a failure"
            dpkg_retry --purge "${left[@]}" >/dev/null || true
        fi
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# dpkg does not wait for its lock: someone else's apt run would fail us.
dpkg_retry() {
    local out
    for _ in $(seq 60); do
        if out=$(dpkg "$@" 2>&1); then
            printf '%s\n' "$out"
            return 0
        fi
        grep -qiE 'frontend lock|database area is locked' <<<"$out" || break
        sleep 5
    done
    printf '%s\n' "$out" >&2
    return 1
}

# The build writes beside the tree it builds: copy the tree (what git tracks
# or would track, as it is in the working tree) so the .deb files stay here.
tree=$work/libtavci64
mkdir "$tree"
if git -C "$source" rev-parse --show-toplevel >/dev/null 2>&1; then
    git -C "$source" ls-files -z --cached --others --exclude-standard |
        tar -C "$source" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$tree" -xf -
else
    tar -C "$source" --exclude=./build --exclude=./.git --exclude='./obj-*' -cf - . | tar -C "$tree" -xf -
fi

echo "== building the packages"
cd "$tree"
missing=$(dpkg-checkbuilddeps -P nocheck 2>&1) || skip "build dependencies missing: ${missing##*: }"
unset MAKEFLAGS MFLAGS
if ! DEB_BUILD_OPTIONS="nocheck parallel=8" DEB_BUILD_PROFILES=nocheck \
    dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1; then
    tail -40 "$work/build.log"
    echo "FAIL: dpkg-buildpackage"
    exit 1
fi
debs=()
for p in "${packages[@]}"; do
    debs+=("$(ls "$work/${p}"_*.deb)")
done

echo "== lintian"
lint=0
lintian --fail-on error "$work"/*.changes >"$work/lintian.txt" 2>&1 || lint=$?
# Its note on running as root is no finding: the packages are only read.
grep -v 'running with root privileges' "$work/lintian.txt" || true
[ $lint = 0 ] || { echo "FAIL: lintian reports errors"; exit 1; }

echo "== installing ${packages[*]}"
installing=1
dpkg_retry -i "${debs[@]}" >/dev/null
for p in "${packages[@]}"; do
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$p")" = installed ] ||
        { echo "FAIL: $p is not installed"; exit 1; }
    dpkg-query -L "$p" >"$work/$p.files"
done

# The documents the manual pages point to are in the development package, as named.
docs=$(grep -h '^/usr/share/man/' "$work/libtavci64-dev.files" "$work/tavci.files" | grep '\.gz$' |
    xargs zcat | grep -o '/usr/share/doc/libtavci64-dev/[^ ]*[^ .,;)]' | sort -u)
if ! grep -q examples/explain.c <<<"$docs" || ! grep -q docs/capture-format.md <<<"$docs"; then
    echo "FAIL: the manual pages do not name the packaged documents: $docs"
    exit 1
fi
for doc in /usr/share/doc/libtavci64-dev/README.md /usr/share/doc/libtavci64-dev/python/README.md $docs; do
    grep -qx "$doc" "$work/libtavci64-dev.files" && [ -f "$doc" ] ||
        { echo "FAIL: $doc is not in libtavci64-dev"; exit 1; }
done

echo "== consumers of the installed files"
consumer=$source/tests/abi/consumer sim_test=$source/examples/sim_test.c
unset PKG_CONFIG_PATH CMAKE_PREFIX_PATH LD_LIBRARY_PATH
cd "$work"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o c-pkg-config "$consumer/consumer.c" $(pkg-config --cflags --libs tavci64)
# shellcheck disable=SC2046
c++ -x c++ -std=c++17 -Wall -Wextra -Werror -o cxx-pkg-config "$consumer/consumer.c" \
    $(pkg-config --cflags --libs tavci64)
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -DNDEBUG -o sim-pkg-config "$sim_test" $(pkg-config --cflags --libs tavci64-sim)
# The packaged files name /usr itself, so pkg-config drops its system directories.
for pc in tavci64 tavci64-sim tavci64-diag; do
    file=$(grep "/pkgconfig/$pc\.pc\$" "$work/libtavci64-dev.files")
    grep -qx 'prefix=/usr' "$file" && ! grep -qE 'pcfiledir|\.\.' "$file" ||
        { echo "FAIL: $file does not name the prefix plainly:"; cat "$file"; exit 1; }
done
[ "$(pkg-config --cflags --libs tavci64 | sed 's/ *$//')" = -ltavci64 ] ||
    { echo "FAIL: pkg-config gives '$(pkg-config --cflags --libs tavci64)', not -ltavci64"; exit 1; }
./c-pkg-config
./cxx-pkg-config
./sim-pkg-config
cmake -S "$consumer" -B cmake-build >/dev/null
found=$(sed -n 's/^tavci64_DIR:PATH=//p' cmake-build/CMakeCache.txt)
case $found in
/usr/lib/*/cmake/tavci64) ;;
*) echo "FAIL: find_package found tavci64 in '$found', not the package's"; exit 1 ;;
esac
cmake --build cmake-build >/dev/null
cmake-build/consumer
cmake-build/sim_consumer
for program in c-pkg-config cxx-pkg-config cmake-build/consumer; do
    ldd "$program" | grep -qE "libtavci64.so.3 => (/usr)?/lib/[^ ]*/libtavci64.so.3 " ||
        { echo "FAIL: $program does not load the installed library"; ldd "$program"; exit 1; }
done
[ "$(tavci-status 0)" = "0: Successful." ] || { echo "FAIL: the installed tavci-status"; exit 1; }
# The packaged tool loads the packaged diagnosis library when it gives one.
if [ ! -e /dev/zukel ] && [ ! -e /vmfs/devices/char/vmkdriver ]; then
    out=$(tavci send 41 2>&1) || true
    grep -q 'is a directory:' <<<"$out" ||
        { echo "FAIL: the installed tavci gives no diagnosis: $out"; exit 1; }
fi
tavci-sim exchange 0102 >/dev/null || { echo "FAIL: the installed tavci-sim"; exit 1; }
# The installed simulation, preloaded, stands in for the adapter under the real tool.
preload=$(grep '/libtavci64-sim\.so$' "$work/tavci.files")
TAVCI_SIM_LAYOUT=host=esxi,channels=0-7 LD_PRELOAD=$preload tavci send --shared 00 | grep -q "channel 7" ||
    { echo "FAIL: the installed tavci with $preload preloaded"; exit 1; }
# The Python package finds both libraries where the packages put them.
(cd / && /usr/bin/python3 -c '
import tavci64, tavci64.sim
try:
    tavci64.init()
except tavci64.DeviceNotFound:
    pass
tavci64.sim.load()
tavci64.init()
with tavci64.Channel.create() as ch:
    ch.send(b"pkg")
    assert ch.recv(timeout=0.5) == b"pkg"
') || { echo "FAIL: the installed Python package"; exit 1; }
echo "consumers built through pkg-config and find_package ran; the tools and the Python package ran"

echo "== purging"
dpkg_retry --purge "${packages[@]}" >/dev/null
installing=
status=0
for p in "${packages[@]}"; do
    present "$p" && { echo "FAIL: $p is still known to dpkg"; status=1; }
    # What is left must be a directory some other package owns.
    while read -r path; do
        [ "$path" = /. ] && continue
        [ -e "$path" ] || [ -L "$path" ] || continue
        if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then
            continue
        fi
        echo "FAIL: $path (from $p) is left"
        status=1
    done <"$work/$p.files"
done
[ $status = 0 ] && echo "packages built, lintian-clean, installed, consumed and purged"
exit $status
