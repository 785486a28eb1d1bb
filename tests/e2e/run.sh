#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs one end-to-end scenario: lays out the driver's real paths in a private
# mount namespace under a new root (a tmpfs that vanishes with the namespace),
# then runs the C client there against the built shared library.
#
#   run.sh BUILD_DIR CLIENT SCENARIO
#   run.sh BUILD_DIR TOOL diag-ROW ARGS...
#   run.sh BUILD_DIR TOOL tool-stream-closed-FD ARGS...
#
# The diag- scenarios lay out a host the library finds no channel on and run
# the tool there with ARGS as the unprivileged nobody, for its diagnosis;
# E2E_HOLDER names the client that holds a channel for the busy row. The
# tool-stream-closed- scenarios run the tool with standard stream FD closed
# on a host whose channel 15 is a FIFO, and then print what is left on it.
#
# As root the namespace is a plain mount namespace; any other user gets a user
# namespace in which it is root (unshare -r), so developers run these without
# root where the kernel allows user namespaces; the diag- scenarios, which need
# a second user and device nodes, skip there. E2E_AS_USER=UID, given to root,
# runs the scenario as that user in the same way (from a copy of the client and
# the library it can read).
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
    command -v unshare >/dev/null || skip "unshare (util-linux) is not installed"
    if [ -n "${E2E_AS_USER:-}" ] && [ "$(id -u)" = 0 ]; then
        command -v setpriv >/dev/null || skip "setpriv (util-linux) is not installed"
        copy=$(mktemp -d "${TMPDIR:-/tmp}/tavci-e2e-user.XXXXXX")
        trap 'rm -rf "$copy"' EXIT
        cp "$0" "$2" "$1"/libtavci64.so.3 "$copy/"
        chmod -R a+rX "$copy"
        status=0
        env -u E2E_AS_USER LD_LIBRARY_PATH="$copy" \
            setpriv --reuid="$E2E_AS_USER" --regid="$E2E_AS_USER" --clear-groups \
            "$BASH" "$copy/run.sh" "$copy" "$copy/$(basename "$2")" "$3" || status=$?
        exit $status
    fi
    if [ "$(id -u)" = 0 ]; then
        ns=(--mount)
    else
        # proc can only be mounted by the user namespace that owns a pid namespace.
        ns=(--user --map-root-user --mount --pid --fork)
        unshare "${ns[@]}" true 2>/dev/null ||
            skip "needs root, or user namespaces (unshare -r) for a private mount namespace"
        # A user namespace maps its maker's uid alone: there is no nobody to
        # become, and no device node to make (mknod), in it.
        case ${3:-} in
        diag-*) skip "$3 runs the program as nobody (uid 65534) on device nodes: needs root" ;;
        esac
    fi
    unshare "${ns[@]}" --propagation private true 2>/dev/null || skip "cannot make a mount namespace"
    root=$(mktemp -d "${TMPDIR:-/tmp}/tavci-e2e.XXXXXX")
    trap 'rmdir "$root"' EXIT
    status=0
    unshare "${ns[@]}" --propagation private -- "$BASH" "$0" --inside "$root" "$@" || status=$?
    exit $status
fi

root=$2 build=$(readlink -f "$3") client=$(readlink -f "$4") scenario=$5
shift 5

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

# Device nodes are bind mounts of the host's: mknod is not allowed in a user
# namespace, and a bound node opens and behaves as the original.
node() { # PATH HOST_NODE
    : >"$1"
    mount --bind "$2" "$1"
}
node "$root/dev/null" /dev/null
node "$root/dev/full" /dev/full
node "$root/dev/zero" /dev/zero

native=$root/dev/zukel
esxi=$root/vmfs/devices/char/vmkdriver
native_dir() { mkdir -p "$native"; }
esxi_dir() { mkdir -p "$esxi"; }
fifo() { mkfifo "$native/d0ccb$1"; }                  # a loopback channel
null_node() { node "$native/d0ccb$1" /dev/null; }     # no readiness reporting
full_node() { node "$native/d0ccb$1" /dev/full; }     # refuses writes
dir_channel() { mkdir "$native/d0ccb$1"; }            # present, does not open
count_file=$root/sys/module/zukel/parameters/max_ccb
count() {
    mkdir -p "${count_file%/*}"
    printf '%s' "$1" >"$count_file"
}
fifos() { for n in $(seq "$1" "$2"); do fifo "$n"; done; }
# Character devices STEM0 to STEM(N-1), root's, mode 0600, made in one process.
devices() { # N STEM
    python3 -c 'import os, sys
for n in range(int(sys.argv[1])):
    os.mknod(sys.argv[2] + str(n), 0o20600, os.makedev(1, 3))' "$@"
}
# The diag- scenarios' user: nobody, in no other group unless the scenario says.
diag_groups=(--clear-groups)
zeros() { printf "%0${1}d" 0; }

# Scenarios run under strace when strace_args is set; each expect_calls line
# then names how many traced calls must match an extended regular expression.
strace_args=()
expected_calls=()
traced() { strace_args=("$@"); }
expect_calls() { expected_calls+=("$1 $2"); }
channel15=/dev/zukel/d0ccb15

run=$scenario
case $scenario in
native | key-share | keys | send-recv-wait | recv-timeout | waits | interrupted-waits | exec-child | \
    open-wait)
    native_dir; count 16; fifo 15 ;;
fifos-64)
    # Every channel of a 64-channel driver a loopback.
    native_dir; count 64; fifos 0 63 ;;
open-wait-esxi)
    esxi_dir; count 16; mkfifo "$esxi/zukel-d0ccb15"; run=open-wait ;;
control-fifo)
    native_dir; count 16; fifo 15
    traced -e trace=ioctl -e raw=ioctl -P "$channel15"
    expect_calls 1 '^ioctl\([^,]+, 0x100, ' ;;
open-flags)
    native_dir; count 16; fifo 15
    traced -e trace=open,openat -P "$channel15"
    expect_calls 1 '"/dev/zukel/d0ccb15", O_RDWR\|O_EXCL\|O_CLOEXEC\) = '
    expect_calls 2 '"/dev/zukel/d0ccb15", O_RDWR\|O_CLOEXEC\) = '
    expect_calls 3 'O_RDWR' ;;
trace)
    native_dir; count 16; fifo 15; export TAVCITESTFLAG=2 ;;
esxi)
    esxi_dir; count 16; mkfifo "$esxi/zukel-d0ccb15" ;;
both)
    native_dir; esxi_dir; count 16; fifo 7; mkfifo "$esxi/zukel-d0ccb15" ;;
neither) ;;
linked)
    # The device directory, the count file and the channel itself are links.
    mkdir -p "$root/dev/zukel-0" "$root/srv"
    ln -s zukel-0 "$native"
    mkfifo "$root/srv/channel"
    ln -s /srv/channel "$native/d0ccb8"
    count 9
    mv "$count_file" "$root/srv/max_ccb"
    ln -s /srv/max_ccb "$count_file"
    run=count; export E2E_EXPECT=8 ;;
count-*)
    native_dir; fifos 0 23; run=count
    case $scenario in
    count-absent) export E2E_EXPECT=23 ;;
    count-16) count 16; export E2E_EXPECT=15 ;;
    count-9) count 9; export E2E_EXPECT=8 ;;
    count-1) count 1; export E2E_EXPECT=0 ;;
    count-0) count 0; export E2E_EXPECT=23 ;;
    count-negative) count -4; export E2E_EXPECT=-1 ;;
    count-padded) count $'  200\n'; fifo 199; export E2E_EXPECT=199 ;;
    count-long) count "$(zeros 198)16"; export E2E_EXPECT=15 ;;
    count-past-256) count "$(zeros 256)16"; export E2E_EXPECT=23 ;;
    count-dangling)
        # Channel 2 is a dangling link: it is absent, so the search falls
        # below channel 0 although channels 0 and 1 would open.
        count 3; rm "$native"/d0ccb2; ln -s /nowhere "$native/d0ccb2"
        export E2E_EXPECT=-1 ;;
    *) echo "unknown scenario $scenario" >&2; exit 2 ;;
    esac ;;
refused-highest)
    native_dir; count 16; dir_channel 15; fifo 14 ;;
counted-attempts)
    native_dir; count 16; null_node 15 ;;
null-native)
    native_dir; count 16; null_node 15 ;;
null-esxi)
    esxi_dir; count 16; node "$esxi/zukel-d0ccb15" /dev/null ;;
write-fails)
    native_dir; count 16; full_node 15 ;;
stdin-closed)
    native_dir; count 16; fifo 15
    exec 0<&- ;;
is-dir)
    kinds=$root/tmp/kinds
    mkdir -p "$kinds/dir"
    : >"$kinds/file"
    mkfifo "$kinds/fifo"
    node "$kinds/chr" /dev/null
    block=$(find /dev -maxdepth 1 -type b -print -quit)
    if [ -n "$block" ]; then
        node "$kinds/blk" "$block"
    else
        mknod "$kinds/blk" b 7 0 2>/dev/null || export E2E_NO_BLOCK=1
    fi
    ln -s /nowhere "$kinds/dangling"
    ln -s dir "$kinds/link-dir"
    ln -s fifo "$kinds/link-fifo"
    ln -s /dev/null "$kinds/link-chr" ;;
inject-*)
    # One fault injected into the channel's system calls (strace --inject).
    native_dir; count 16; fifo 15; fifo 14; run=injected
    export E2E_WAIT=500
    case $scenario in
    inject-open-eio)
        traced --inject=openat:error=EIO; export E2E_CALL=create E2E_EXPECT="14 0" ;;
    inject-write-eintr)
        traced --inject=write:error=EINTR:when=1; export E2E_CALL=send E2E_EXPECT="7 0"
        expect_calls 3 '^write\(' ;; # the interrupted one, again, and a later send
    inject-write-ebusy)
        traced --inject=write:error=EBUSY:when=1; export E2E_CALL=send E2E_EXPECT="-1 20" ;;
    inject-write-eio)
        traced --inject=write:error=EIO:when=1; export E2E_CALL=send E2E_EXPECT="-1 38" ;;
    inject-read-eintr)
        traced --inject=read:error=EINTR:when=1; export E2E_CALL=recv E2E_EXPECT="7 0"
        expect_calls 2 '^read\(' ;;
    inject-read-eio)
        traced --inject=read:error=EIO:when=1; export E2E_CALL=recv E2E_EXPECT="-1 38" ;;
    inject-read-eagain)
        traced --inject=read:error=EAGAIN:when=1; export E2E_CALL=recv E2E_EXPECT="-1 21"
        expect_calls 1 '^read\(' ;;
    inject-poll-eintr)
        # The first poll is Create's readiness probe; the second is the wait.
        traced --inject=poll:error=EINTR:when=2; export E2E_CALL=recv E2E_EXPECT="7 0"
        expect_calls 3 '^poll\(' ;;
    inject-probe-fails)
        # A failed readiness probe leaves polling off: the wait is not polled.
        traced --inject=poll:error=EIO:when=1; export E2E_CALL=recv E2E_EXPECT="7 0"
        expect_calls 1 '^poll\(' ;;
    inject-ioctl-retval)
        traced --inject=ioctl:retval=7; export E2E_CALL=ioctl E2E_EXPECT="7 0" ;;
    inject-ioctl-eagain)
        traced --inject=ioctl:error=EAGAIN; export E2E_CALL=ioctl E2E_EXPECT="-1 21" ;;
    inject-ioctl-eintr)
        traced --inject=ioctl:error=EINTR:when=1; export E2E_CALL=ioctl E2E_EXPECT="-1 38"
        expect_calls 2 '^ioctl\(' ;;
    inject-ioctl-eio)
        traced --inject=ioctl:error=EIO; export E2E_CALL=ioctl E2E_EXPECT="-1 38" ;;
    *) echo "unknown scenario $scenario" >&2; exit 2 ;;
    esac
    strace_args+=(-P "$channel15") ;;
attempts-*)
    # A channel without readiness reporting, every read refused with EAGAIN:
    # a wait of w ms makes w / 2000 + 1 attempts, back to back.
    native_dir; count 16; null_node 15; run=injected
    export E2E_CALL=recv E2E_EXPECT="-1 21" E2E_WAIT=${scenario#attempts-}
    traced --inject=read:error=EAGAIN -P "$channel15"
    expect_calls $((E2E_WAIT / 2000 + 1)) '^read\(' ;;
tool-stream-closed-[012])
    native_dir; count 16; fifo 15 ;;
diag-dir-absent) ;;
# Neither device directory, each way the explanation names: a link loop, a
# file, a FIFO, a parent nobody may search or one that is a file, and the
# count file absent, there, or there but unreadable.
diag-noadapter-loop)
    ln -s zukel "$native" ;;
diag-noadapter-closed)
    : >"$native"; mkdir -p "$esxi"; chmod 700 "$root/vmfs"; count 16; chmod 000 "$count_file" ;;
diag-noadapter-notdir)
    mkfifo "$native"; : >"$root/vmfs"; count 16 ;;
diag-count-absent)
    native_dir; fifos 0 3 ;;
diag-count-garbage)
    native_dir; count many; fifos 0 3 ;;
diag-count-negative)
    native_dir; count -4; fifo 0 ;;
diag-dir-empty)
    native_dir; count 16 ;;
diag-channel-absent)
    native_dir; count 4; fifos 0 3 ;;
diag-regular)
    native_dir; count 1; : >"$native/d0ccb0"; chmod 644 "$native/d0ccb0" ;;
diag-dir-channel)
    native_dir; count 1; dir_channel 0 ;;
diag-count-huge)
    # A count the search takes minutes over, one stat each eighth channel.
    native_dir; count 2147483647; fifos 0 15 ;;
diag-huge-top)
    # The same count with its top channel there: the open scan tries them all.
    native_dir; count 2147483647; fifos 0 15; mknod -m 600 "$native/d0ccb2147483646" c 1 3 ;;
diag-healthy-600)
    # Healthy hosts with many channels, none absent.
    native_dir; count 600; devices 600 "$native/d0ccb" ;;
diag-esxi-2000)
    esxi_dir; count 2000; devices 2000 "$esxi/zukel-d0ccb" ;;
diag-above-start)
    # The top channel absent: the search starts eight below it, and info
    # lists all it tries, the channels the probe passes over apart.
    native_dir; count 1031; devices 1030 "$native/d0ccb" ;;
diag-esxi-above-start)
    esxi_dir; count 1031; devices 1030 "$esxi/zukel-d0ccb" ;;
diag-only-2000)
    # One channel, above the 1024 channels info once stopped at.
    native_dir; count 2001; mknod -m 600 "$native/d0ccb2000" c 1 3 ;;
diag-esxi-only-2000)
    esxi_dir; count 2001; mknod -m 600 "$esxi/zukel-d0ccb2000" c 1 3 ;;
diag-unlisted-*)
    # A directory nobody may search but not list: the channels are stat'ed
    # one by one, as many as the diagnosis allows itself.
    native_dir; chmod 711 "$native"
    case $scenario in
    *-2000) count 2001; mknod -m 600 "$native/d0ccb2000" c 1 3 ;;
    *-huge) count 2147483647; fifos 0 15 ;;
    # Around the 1024 examined: the highest channel alone, below it all absent.
    *-102[345]) count "${scenario##*-}"; mknod -m 600 "$native/d0ccb$((${scenario##*-} - 1))" c 1 3 ;;
    # The search passes 63 absent before channel 15: the 504 above it are
    # examined one by one down to channel 16.
    *-above) count 520; mknod -m 600 "$native/d0ccb15" c 1 3 ;;
    esac ;;
diag-esxi-unlisted-1025)
    esxi_dir; chmod 711 "$esxi"; count 1025; mknod -m 600 "$esxi/zukel-d0ccb1024" c 1 3 ;;
diag-names)
    # Entries no channel's name: one with a newline that reads as a line of
    # the diagnosis, one with terminal controls and bytes not UTF-8.
    native_dir; count 16
    : >"$native/"$'x\n  channel 7 (d0ccb7): opens now'
    : >"$native/"$'esc\e[31m\xc2\x9b2J\xff\xc3\xbc' ;;
diag-off-grid)
    # Only odd channels: every one the presence probe tests is absent, so the
    # search starts at channel 0, and the channels above it are capped apart.
    native_dir; count 3001
    python3 -c 'import os, sys
for n in range(1, 3001, 2):
    os.mknod(sys.argv[1] + str(n), 0o20600, os.makedev(1, 3))' "$native/d0ccb" ;;
diag-groups-100)
    # nobody in 100 groups, the channel's group (named grüppe) the last: its
    # mode lets the user in, the nodev mount does not.
    native_dir; mount -t tmpfs -o nodev tavci-e2e-nodev "$native"; count 1
    cp /etc/group "$root/tmp/group"
    echo 'grüppe:x:4242:' >>"$root/tmp/group"
    mount --bind "$root/tmp/group" "$root/etc/group"
    mknod -m 660 "$native/d0ccb0" c 1 3; chgrp 4242 "$native/d0ccb0"
    diag_groups=(--groups "$(seq -s, 1001 1099),4242") ;;
diag-fifo)
    native_dir; count 1; mkfifo -m 644 "$native/d0ccb0" ;;
diag-denied)
    native_dir; count 1; mknod -m 600 "$native/d0ccb0" c 1 3 ;;
diag-group)
    native_dir; count 1; mknod -m 660 "$native/d0ccb0" c 1 3; chgrp 100 "$native/d0ccb0" ;;
diag-denied-15-14)
    # Two channels the user may not open, the rest absent (the capture tests).
    native_dir; count 16; mknod -m 600 "$native/d0ccb15" c 1 3; mknod -m 600 "$native/d0ccb14" c 1 3 ;;
diag-esxi-denied)
    esxi_dir; count 1; mknod -m 600 "$esxi/zukel-d0ccb0" c 1 3 ;;
diag-busy)
    # Only a block device answers a second exclusive open with EBUSY without
    # the adapter: an unused loop device stands in for the held channel.
    native_dir; count 1
    for dev in /sys/block/loop*; do
        if [ "$(cat "$dev/size")" = 0 ] && [ -z "$(ls "$dev/holders")" ]; then
            mknod -m 666 "$native/d0ccb0" b "$(cut -d: -f1 "$dev/dev")" "$(cut -d: -f2 "$dev/dev")"
            break
        fi
    done
    # A machine without loop devices lacks only this row: not a failure in CI.
    [ -e "$native/d0ccb0" ] || { echo "SKIP: no unused loop device to hold"; exit 77; } ;;
*) echo "unknown scenario $scenario" >&2; exit 2 ;;
esac

if [ "${scenario#diag-}" != "$scenario" ]; then
    holding=
    if [ "$scenario" = diag-busy ]; then
        coproc HOLD { chroot "$root" "$E2E_HOLDER" hold 2>&1; }
        read -r holding <&"${HOLD[0]}" || true
        [ "$holding" = holding ] || { echo "SKIP: the loop device cannot be held: $holding"; exit 77; }
    fi
    rc=0
    chroot "$root" setpriv --reuid=65534 --regid=65534 "${diag_groups[@]}" "$client" "$@" || rc=$?
    if [ -n "$holding" ]; then
        exec {HOLD[1]}>&-
        wait
    fi
    exit $rc
fi

if [ "${scenario#tool-stream-closed-}" != "$scenario" ]; then
    # The tool runs with one standard stream closed. The channel is held open
    # here, so that whatever the tool wrote on it stays to be read afterwards.
    exec {keep}<>"$native/d0ccb15"
    rc=0
    case $scenario in
    *-0) chroot "$root" "$client" "$@" <&- || rc=$? ;;
    *-1) chroot "$root" "$client" "$@" >&- || rc=$? ;;
    *-2) chroot "$root" "$client" "$@" 2>&- || rc=$? ;;
    esac
    printf '|' >&"$keep"
    IFS= read -r -d '|' left <&"$keep" || true
    printf 'left on the channel: %q\n' "$left"
    exit $rc
fi

if [ ${#strace_args[@]} -eq 0 ]; then
    # shellcheck disable=SC2086
    exec chroot "$root" ${E2E_WRAPPER:-} "$client" "$run"
fi

command -v strace >/dev/null || skip "strace is not installed"
# LeakSanitizer cannot run under ptrace; valgrind checks these scenarios for leaks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
status=0
# shellcheck disable=SC2086
chroot "$root" strace -f -qq -o /tmp/calls "${strace_args[@]}" \
    ${E2E_WRAPPER:-} "$client" "$run" || status=$?
sed -i 's/^[0-9]* *//' "$root/tmp/calls"
for expected in "${expected_calls[@]}"; do
    n=${expected%% *} pattern=${expected#* }
    got=$(grep -cE -- "$pattern" "$root/tmp/calls" || true)
    if [ "$got" != "$n" ]; then
        echo "expected $n system calls matching '$pattern', got $got:" >&2
        cat "$root/tmp/calls" >&2
        status=1
    fi
done
exit $status
