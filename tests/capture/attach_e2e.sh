#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Attach on real kernel objects: a program in the middle of its run on FIFO
# channels in the end-to-end namespace of tests/e2e/run.sh (chrooted, so its
# library is found through /proc/PID/root), recorded by tavci capture --pid.
# Its output and status are those it has without attach; the records match
# what it did, tshark and capinfos read them, and a strict replay on the
# simulated adapter passes.
#   attach_e2e.sh BUILD_DIR CLIENT TAVCI TAVCI_SIM THREADS_PROGRAM DISSECTOR
set -uo pipefail
build=$(readlink -f "$1") client=$(readlink -f "$2") tool=$(readlink -f "$3")
sim_tool=$(readlink -f "$4") threads=$(readlink -f "$5") lua=$6
here=$(cd "$(dirname "$0")" && pwd)
run=$here/../e2e/run.sh
. "$here/../skip.sh"
. "$here/checks.sh"

[ "$(id -u)" = 0 ] || skip "attach needs root"
[ -r /sys/kernel/btf/vmlinux ] || skip "this kernel has no BTF"
"$tool" capture --pid 1 -w /dev/null 2>&1 | grep -q 'was not built' &&
    skip "this build has no attach (libbpf, clang, bpftool)"
command -v tshark >/dev/null || skip "tshark is not installed"

# Inside the namespace only the build tree is there: the work goes in it.
work=$(mktemp -d "$build/attach-e2e.XXXXXX")
trap 'kill "$runner" 2>/dev/null; rm -rf "$work"' EXIT
printf '#!/bin/sh\nexec %s gate %s run\n' "$threads" "$work/go" >"$work/wrapper.sh"
chmod +x "$work/wrapper.sh"

# Without attach: the gate open from the start.
touch "$work/go"
E2E_WRAPPER=$work/wrapper.sh timeout 60 "$run" "$build" "$client" count-16 >"$work/plain.out" 2>&1
plain_rc=$?
[ "$plain_rc" = 77 ] && { cat "$work/plain.out"; exit 77; }
rm "$work/go"

# attach_at GATE OUT PCAPNG ERR: attaches to the program that waits at GATE once
# it has the library mapped (the runner started with its output in OUT), then
# opens the gate; $capture is the capture's pid.
attach_at() {
    local target=
    for _ in $(seq 200); do
        target=$(pgrep -f "$threads gate $1" | head -1)
        [ -n "$target" ] && grep -q libtavci64 "/proc/$target/maps" 2>/dev/null && break
        sleep 0.05
    done
    [ -n "$target" ] || { fail "the program did not start" "$(cat "$2")"; finish; exit; }
    "$tool" capture --pid "$target" -w "$3" 2>"$4" &
    capture=$!
    for _ in $(seq 200); do grep -q 'attached to' "$4" && break; sleep 0.05; done
    touch "$1"
}

E2E_WRAPPER=$work/wrapper.sh timeout 60 "$run" "$build" "$client" count-16 >"$work/out" 2>&1 &
runner=$!
attach_at "$work/go" "$work/out" "$work/a.pcapng" "$work/err"
wait "$runner"
same "exit status with attach" "$?" "$plain_rc"
same "output with attach" "$(cat "$work/out")" "$(cat "$work/plain.out")"
wait "$capture"
same "capture status" "$?:$(grep -v "attached to\|calls captured" "$work/err")" 0:
same "capinfos" "$(capinfos -M -c -E -T -r "$work/a.pcapng" | cut -f2-)" "user0	417"
same "calls, channels and statuses" "$(tshark -X lua_script:"$lua" -r "$work/a.pcapng" -T fields \
    -e tavci.call_name -e tavci.channel -e tavci.status 2>/dev/null | sort | uniq -c |
    awk '{print $1, $2, $3, $4}')" \
    "1 Close 11 0
1 Close 12 0
1 Close 13 0
1 Close 14 0
1 Close 15 0
1 Initialize -1 0
1 Open 11 0
1 Open 12 0
1 Open 13 0
1 Open 14 0
1 Open 15 0
3 Recv 11 0
50 Recv 12 0
50 Recv 13 0
50 Recv 14 0
50 Recv 15 0
3 Send 11 0
50 Send 12 0
50 Send 13 0
50 Send 14 0
50 Send 15 0"
same "a Send's bytes and the device path of an Open" "$(tshark -X lua_script:"$lua" \
    -r "$work/a.pcapng" -T fields -e tavci.path -e data \
    -Y 'tavci.channel == 11 && tavci.call <= 5' 2>/dev/null | head -2)" \
    "/dev/zukel/d0ccb11	
	746872656164203420726f756e642030"
# The ESXi layout: the channel files under /vmfs/devices/char/vmkdriver.
printf '#!/bin/sh\nexec %s gate %s errno\n' "$threads" "$work/go-esxi" >"$work/esxi.sh"
chmod +x "$work/esxi.sh"
E2E_WRAPPER=$work/esxi.sh timeout 60 "$run" "$build" "$client" esxi >"$work/esxi.out" 2>&1 &
runner=$!
attach_at "$work/go-esxi" "$work/esxi.out" "$work/esxi.pcapng" "$work/esxi.err"
wait "$runner"
wait "$capture"
same "esxi: the Create's channel and device path" "$(tshark -X lua_script:"$lua" \
    -r "$work/esxi.pcapng" -T fields -e tavci.call_name -e tavci.channel -e tavci.path \
    -Y 'tavci.call == 2' 2>/dev/null)" "Create	15	/vmfs/devices/char/vmkdriver/zukel-d0ccb15"

# A failed Create and Open carry what each channel's open answered, as the
# preload capture records them (channels 15 and 14 mode 0600, run as nobody).
"$tool" capture --all --library "$build/libtavci64.so.3" -w "$work/denied.pcapng" \
    2>"$work/denied.err" &
capture=$!
for _ in $(seq 200); do grep -q 'attached to' "$work/denied.err" && break; sleep 0.05; done
"$run" "$build" "$tool" diag-denied-15-14 send 41 >/dev/null 2>&1
"$run" "$build" "$tool" diag-denied-15-14 send --channel 15 41 >/dev/null 2>&1
kill -INT "$capture"
wait "$capture"
same "denied: the open answers of a failed Create and Open" \
    "$("$tool" show "$work/denied.pcapng" | grep -o '\(Create\|Open\) .*channels: .*' |
        sed 's/ \+/ /g')" \
    "Create 1 1 DADORUDU driver is not loaded. channels: 15-14 EACCES, 13-0 absent
Open 1 1 DADORUDU driver is not loaded. channels: 15 EACCES"
"$sim_tool" run --replay "$work/a.pcapng" --strict -- "$threads" run >"$work/replay.out" 2>&1
same "strict replay on the simulated adapter" "$?:$(cat "$work/replay.out")" "0:ok"
finish
