#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Wireshark's interface "tavci" (the extcap program over tavci capture
# --all/--pid): its answers to Wireshark's questions, tshark -D listing it and
# tshark -i capturing through it with the dissector. tshark finds it in
# Wireshark's extcap folder, which a private mount namespace puts it in.
#   extcap_test.sh EXTCAP TAVCI SIM_LIBRARY THREADS_PROGRAM DISSECTOR
set -uo pipefail
extcap=$(readlink -f "$1") tool=$(readlink -f "$2") sim=$(readlink -f "$3")
threads=$(readlink -f "$4") lua=$(readlink -f "$5")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../skip.sh"
. "$here/checks.sh"
export TAVCI_EXTCAP_TOOL=$tool

same "--extcap-interfaces" "$("$extcap" --extcap-interfaces)" \
    "extcap {version=$(sed -n 's/^project(tavci64 VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")}{help=https://www.wireshark.org/docs/man-pages/extcap.html}
interface {value=tavci}{display=tavci: calls of libtavci64 programs}"
same "--extcap-dlts" "$("$extcap" --extcap-interface tavci --extcap-dlts)" \
    "dlt {number=147}{name=USER0}{display=libtavci64 calls}"
same "--extcap-config" "$("$extcap" --extcap-interface tavci --extcap-config | cut -d'}' -f1-3)" \
    "arg {number=0}{call=--mode}{display=Processes
value {arg=0}{value=all}{display=All
value {arg=0}{value=pids}{display=These process ids
arg {number=1}{call=--pids}{display=Process ids
arg {number=2}{call=--snaplen}{display=Snap length
arg {number=3}{call=--buffer}{display=Ring buffer
arg {number=4}{call=--library}{display=Library file"
"$extcap" --extcap-interface other --extcap-dlts >/dev/null 2>&1
same "another interface: status" "$?" 2

# What it runs: each value one argument as given, never split, globbed or
# taken as an option of its own.
args=$(mktemp -d)
printf '#!/bin/sh\nprintf "<%%s>" "$@"\n' >"$args/tool"
chmod +x "$args/tool"
forwarded() {
    TAVCI_EXTCAP_TOOL=$args/tool "$extcap" --extcap-interface tavci --capture --fifo "$args/f" \
        "$@" 2>&1
}
same "--library with a space and a star" "$(forwarded --library "$args/a b*" --library=/x)" \
    "<capture><-w><$args/f><--all><--library><$args/a b*><--library></x>"
same "--library taking what looks like options" \
    "$(forwarded --library "-c 1 --pid 1" --snaplen "--all" --buffer '$(id)')" \
    "<capture><-w><$args/f><--all><--library><-c 1 --pid 1><--snaplen><--all><--buffer><\$(id)>"
same "--pids" "$(forwarded --mode pids --pids "1 --all" --library /x)" \
    "<capture><-w><$args/f><--pid><1 --all>"
same "--fifo with no value after a --library" \
    "$(TAVCI_EXTCAP_TOOL=$args/tool "$extcap" --library /x --extcap-interface tavci --capture \
        --fifo 2>&1; echo "status $?")" "tavci extcap: --fifo needs a value
status 2"
rm -rf "$args"

[ "$(id -u)" = 0 ] || skip "tshark finds the interface in a private mount namespace: needs root"
command -v tshark >/dev/null || skip "tshark is not installed"
folder=$(tshark -G folders 2>/dev/null | sed -n 's/^Extcap path:[[:space:]]*//p')
[ -d "$folder" ] || skip "tshark has no extcap folder"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/extcap"
ln -s "$extcap" "$work/extcap/tavci"
in_wireshark() { unshare -m sh -c 'mount --bind "$0" "$1" && shift && exec "$@"' \
    "$work/extcap" "$folder" "$@"; }
same "tshark -D" "$(in_wireshark tshark -D 2>/dev/null | sed -n 's/^[0-9]*\. //p' | grep tavci)" \
    "tavci (tavci: calls of libtavci64 programs)"

"$tool" capture --pid 1 -w /dev/null 2>&1 | grep -q 'was not built' &&
    skip "this build has no attach (libbpf, clang, bpftool)"
[ -r /sys/kernel/btf/vmlinux ] || skip "this kernel has no BTF"
# A program started once the interface captures: once its capture holds the
# probes of the seven calls, at entry and at return (a probe each).
(
    for _ in $(seq 200); do
        pid=$(pgrep -f "capture -w .* --all --library $sim" | head -1)
        [ -n "$pid" ] && [ "$(find /proc/"$pid"/fd -lname 'anon_inode:\[perf_event\]' 2>/dev/null |
            wc -l)" -ge 14 ] && break
        sleep 0.05
    done
    LD_PRELOAD=$sim "$threads" errno >/dev/null 2>&1
) &
# Bounded: a capture that never starts leaves tshark waiting for its header.
in_wireshark timeout 60 tshark -i tavci -o extcap.tavci.mode:all -o "extcap.tavci.library:$sim" \
    -a duration:4 -X lua_script:"$lua" -T fields -e tavci.call_name -e tavci.status \
    >"$work/got" 2>"$work/err"
wait
same "tshark -i tavci: the calls through the dissector" "$(cat "$work/got")" \
    "Initialize	0
Create	0
Recv	21
Send	0
Ioctl	0
Close	0"
finish
