#!/usr/bin/env bash
# Runs one end-to-end scenario: lays out the driver's real paths in a private
# mount namespace under a new root (a tmpfs that vanishes with the namespace),
# then runs the C client there against the built shared library.
#
#   run.sh BUILD_DIR CLIENT SCENARIO
#
# Exits 77 (skipped) where no namespace can be made, except under CI=true.
# E2E_WRAPPER, when set, is put in front of the client (for instance valgrind).
set -euo pipefail

skip() {
    if [ "${CI:-}" = true ]; then
        echo "FAIL: $1 (end-to-end tests must run in CI)" >&2
        exit 1
    fi
    echo "SKIP: $1"
    exit 77
}

if [ "${1:-}" != --inside ]; then
    [ "$(id -u)" = 0 ] || skip "needs root for a private mount namespace"
    command -v unshare >/dev/null || skip "unshare (util-linux) is not installed"
    unshare --mount --propagation private true 2>/dev/null || skip "cannot make a mount namespace"
    root=$(mktemp -d "${TMPDIR:-/tmp}/tavci-e2e.XXXXXX")
    trap 'rmdir "$root"' EXIT
    unshare --mount --propagation private -- "$BASH" "$0" --inside "$root" "$@"
    exit $?
fi

root=$2 build=$(readlink -f "$3") client=$(readlink -f "$4") scenario=$5

mount -t tmpfs tavci-e2e "$root"
for d in usr bin sbin lib lib32 lib64 libx32 etc; do
    if [ -L "/$d" ]; then
        ln -s "$(readlink "/$d")" "$root/$d"
    elif [ -d "/$d" ]; then
        mkdir "$root/$d" && mount --bind "/$d" "$root/$d"
    fi
done
mkdir -p "$root/dev" "$root/tmp" "$root/proc" "$root$build"
mount --bind "$build" "$root$build"
mount -t proc proc "$root/proc"
mknod -m 666 "$root/dev/null" c 1 3
mknod -m 666 "$root/dev/full" c 1 7
mknod -m 666 "$root/dev/zero" c 1 5

native=$root/dev/zukel
esxi=$root/vmfs/devices/char/vmkdriver
native_dir() { mkdir -p "$native"; }
esxi_dir() { mkdir -p "$esxi"; }
fifo() { mkfifo "$native/d0ccb$1"; }                        # a loopback channel
null_node() { mknod -m 666 "$native/d0ccb$1" c 1 3; }        # no readiness reporting
full_node() { mknod -m 666 "$native/d0ccb$1" c 1 7; }        # refuses writes
dir_channel() { mkdir "$native/d0ccb$1"; }                   # present, does not open
count() {
    mkdir -p "$root/sys/module/zukel/parameters"
    printf '%s' "$1" >"$root/sys/module/zukel/parameters/max_ccb"
}
fifos() { for n in $(seq "$1" "$2"); do fifo "$n"; done; }

run=$scenario
case $scenario in
native | key-share | send-recv-wait | recv-timeout | control-fifo)
    native_dir; count 16; fifo 15 ;;
trace)
    native_dir; count 16; fifo 15; export TAVCITESTFLAG=2 ;;
esxi)
    esxi_dir; count 16; mkfifo "$esxi/zukel-d0ccb15" ;;
both)
    native_dir; esxi_dir; count 16; fifo 7; mkfifo "$esxi/zukel-d0ccb15" ;;
neither) ;;
count-*)
    native_dir; fifos 0 23; run=count
    case $scenario in
    count-absent) export E2E_EXPECT=23 ;;
    count-16) count 16; export E2E_EXPECT=15 ;;
    count-9) count 9; export E2E_EXPECT=8 ;;
    count-1) count 1; export E2E_EXPECT=0 ;;
    count-0) count 0; export E2E_EXPECT=23 ;;
    count-negative) count -4; export E2E_EXPECT=-1 ;;
    *) echo "unknown scenario $scenario" >&2; exit 2 ;;
    esac ;;
refused-highest)
    native_dir; count 16; dir_channel 15; fifo 14 ;;
counted-attempts)
    native_dir; count 16; null_node 15 ;;
write-fails)
    native_dir; count 16; full_node 15 ;;
*) echo "unknown scenario $scenario" >&2; exit 2 ;;
esac

# shellcheck disable=SC2086
exec chroot "$root" ${E2E_WRAPPER:-} "$client" "$run"
