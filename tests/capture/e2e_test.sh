#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Captures unchanged programs on real kernel objects (the end-to-end namespace
# of tests/e2e/run.sh, FIFO channels) and checks the file with capinfos and
# with tshark and the dissector; the programs' output and exit status must be
# the same as without capture.
#   e2e_test.sh BUILD_DIR CLIENT TAVCI DISSECTOR THREADS_PROGRAM HOSTILE_PROGRAM [hostile]
# With hostile, only the rows of e2e_hostile.sh run.
# Exits 77 (skipped) where run.sh skips, or without tshark, except under CI=true.
set -uo pipefail
build=$(readlink -f "$1") client=$(readlink -f "$2") tool=$(readlink -f "$3") lua=$4
threads=$(readlink -f "$5") hostile=$(readlink -f "$6") part=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
run=$here/../e2e/run.sh

if ! command -v tshark >/dev/null || ! command -v capinfos >/dev/null; then
    [ "${CI:-}" = true ] && { echo "FAIL: tshark and capinfos (Debian tshark) must run in CI"; exit 1; }
    echo "SKIP: tshark and capinfos are not installed"
    exit 77
fi
# Inside the namespace only the build tree is there: the work goes in it.
work=$(mktemp -d "$build/capture-e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/checks.sh"
fields() { # FILE FIELD... [-Y FILTER]
    local file=$1
    shift
    local args=()
    for f in "$@"; do
        case $f in -Y*) args+=(-Y "${f#-Y}") ;; *) args+=(-e "$f") ;; esac
    done
    tshark -X lua_script:"$lua" -r "$file" -T fields "${args[@]}" 2>/dev/null
}

# capture NAME SCENARIO [COMMAND...]: runs the client's scenario (or COMMAND in
# its layout) without and with capture into $work/NAME.pcapng and compares.
capture() {
    local name=$1 scenario=$2
    shift 2
    local wrapper=
    if [ $# -gt 0 ]; then
        wrapper=$work/$name.sh
        printf '#!/bin/sh\nexec %s\n' "$*" >"$wrapper"
        chmod +x "$wrapper"
    fi
    # A program that hangs under capture is stopped (with the whole namespace).
    E2E_WRAPPER=$wrapper timeout 120 "$run" "$build" "$client" "$scenario" >"$work/$name.plain" \
        2>"$work/$name.plain-err"
    local plain_rc=$?
    [ "$plain_rc" = 77 ] && { cat "$work/$name.plain" "$work/$name.plain-err"; exit 77; }
    E2E_WRAPPER="$tool capture -w $work/$name.pcapng -- $wrapper" \
        timeout 120 "$run" "$build" "$client" "$scenario" >"$work/$name.out" 2>"$work/$name.err"
    local rc=$?
    same "$name: exit status under capture" "$rc" "$plain_rc"
    same "$name: output under capture" "$(cat "$work/$name.out")" "$(cat "$work/$name.plain")"
    same "$name: errors under capture" "$(grep -v '^tavci capture: ' "$work/$name.err")" \
        "$(cat "$work/$name.plain-err")"
}

# The programs that treat the module roughly are a test of their own, which
# also runs under the sanitizers.
if [ "$part" = hostile ]; then
    # AddressSanitizer lets its module be preloaded in front of its runtime;
    # ThreadSanitizer does not.
    if readelf -d "$build/capture/libtavci64-capture.so" 2>/dev/null | grep -q 'libtsan'; then
        echo "SKIP: a capture module built with ThreadSanitizer cannot be preloaded"
        exit 77
    fi
    . "$here/e2e_hostile.sh"
    finish || exit
    [ -z "${skipped:-}" ] || exit 77
    exit
fi

capture key-share key-share
same "key-share: capinfos" "$(capinfos -M -c -E -T -r "$work/key-share.pcapng")" \
    "$work/key-share.pcapng	user0	7"
same "key-share: calls, channels, statuses, results, bytes" "$(fields "$work/key-share.pcapng" \
    tavci.call tavci.channel tavci.status tavci.result tavci.path data)" \
    "1	-1	0	0		
2	15	0	0	/dev/zukel/d0ccb15	
3	15	0	0	/dev/zukel/d0ccb15	
5	15	0	4		70696e67
6	15	0	4		70696e67
4	15	0	0		
4	15	0	0		"
same "key-share: the key" "$(fields "$work/key-share.pcapng" tavci.key_index -Y'tavci.call == 3')" 15

capture send-recv-wait send-recv-wait
same "send-recv-wait: Create's arguments" "$(fields "$work/send-recv-wait.pcapng" \
    tavci.send_packets tavci.send_packet_size tavci.recv_packets tavci.recv_packet_size \
    tavci.priority tavci.wait -Ytavci.call==2)" "1	2	3	4	5	1000"
same "send-recv-wait: Recv's columns" "$(fields "$work/send-recv-wait.pcapng" _ws.col.Info \
    _ws.col.Destination -Ytavci.call==6)" \
    "Recv status=0 (Successful.) result=7 len=7	channel 15"

capture recv-timeout recv-timeout
same "recv-timeout: filter on the status" "$(fields "$work/recv-timeout.pcapng" tavci.call \
    tavci.wait tavci.result _ws.col.Info -Y'tavci.status == 21')" \
    "6	20	0	Recv status=21 (The receive fifo is empty.) result=0 len=0"

capture control-fifo control-fifo
same "control-fifo: Ioctl with its buffer" "$(fields "$work/control-fifo.pcapng" tavci.status \
    tavci.result tavci.errno tavci.data_length -Ytavci.call==7)" "38	-1	25	64"

# The library's trace, checked byte for byte by the client, is the same under capture.
capture trace trace
same "trace: calls" "$(fields "$work/trace.pcapng" tavci.call | tr '\n' ,)" "1,2,5,6,4,"

capture write-fails write-fails
same "write-fails: the failed Send" "$(fields "$work/write-fails.pcapng" tavci.status \
    tavci.result tavci.errno data -Ytavci.call==5)" "38	-1	28	78"

capture errno native "$threads" errno
grep -q '^Ioctl -1 errno 25$' "$work/errno.out" && ok || fail "errno: the Ioctl's errno" "$(cat "$work/errno.out")"

capture exchange native "$tool" exchange 41420a
same "tavci exchange: capinfos" "$(capinfos -M -c -E -T -r "$work/exchange.pcapng")" \
    "$work/exchange.pcapng	user0	5"
same "tavci exchange: calls and bytes" "$(fields "$work/exchange.pcapng" tavci.call \
    tavci.channel tavci.length data -Y'tavci.channel == 15 && tavci.call >= 5')" \
    "5	15	3	41420a
6	15	64	41420a"
same "tavci exchange: tavci show" "$(calls "$work/exchange.pcapng")" "- Initialize 0 0 Successful.
15 Create 0 0 Successful. /dev/zukel/d0ccb15
15 Send 3 0 Successful. length 3
15 Recv 3 0 Successful. length 3, wait 500 ms
15 Close 0 0 Successful."

# Several threads on several FIFO channels, and a forked child.
capture threads count-16 "$threads" run
same "threads: calls per channel in the main file" "$(fields "$work/threads.pcapng" tavci.channel |
    sort -n | uniq -c | awk '{ printf "%s:%s ", $2, $1 }')" "-1:1 12:102 13:102 14:102 15:102 "
children=("$work"/threads.pcapng.*)
same "threads: the child's own file" "${#children[@]}:$(capinfos -M -c -T -r "${children[0]}" |
    cut -f2)" "1:8"

finish
