#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tavci capture --pid/--all: programs that already run on the simulated
# adapter, recorded from outside with eBPF probes. Their output and exit status
# must be the same as without attach; the records match what they did.
#   attach_test.sh TAVCI TAVCI_SIM SIM_LIBRARY THREADS_PROGRAM DISSECTOR
# Exits 77 (skipped) without root, BTF, uprobes or a build with attach, except
# under CI=true.
set -uo pipefail
tool=$(readlink -f "$1") sim_tool=$(readlink -f "$2") sim=$(readlink -f "$3")
threads=$(readlink -f "$4") lua=$5
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../skip.sh"
. "$here/checks.sh"

[ "$(id -u)" = 0 ] || skip "attach needs root"
[ -r /sys/kernel/btf/vmlinux ] || skip "this kernel has no BTF"
[ -e /sys/bus/event_source/devices/uprobe ] || skip "this kernel has no uprobes"
"$tool" capture --pid 1 -w /dev/null 2>&1 | grep -q 'was not built' &&
    skip "this build has no attach (libbpf, clang, bpftool)"
command -v tshark >/dev/null || skip "tshark is not installed"

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
on_sim() { LD_PRELOAD=$sim "$@"; }

# start_capture NAME ARGS...: tavci capture ARGS -w $work/NAME.pcapng in the
# background, once its probes are in place.
start_capture() {
    local name=$1
    shift
    "$tool" capture -w "$work/$name.pcapng" "$@" 2>"$work/$name.err" &
    capture_pid=$!
    pids+=("$capture_pid")
    for _ in $(seq 200); do
        grep -q 'attached to' "$work/$name.err" && return 0
        kill -0 "$capture_pid" 2>/dev/null || break
        sleep 0.05
    done
    fail "$name: capture did not start" "$(cat "$work/$name.err")"
    return 1
}
# The calls of a capture, counted by kind: "Close 5 Initialize 1 ...".
counts() {
    "$tool" show --json "$1" | sed 's/.*"call":"\([A-Za-z]*\)".*/\1/' | sort | uniq -c |
        awk '{ print $2, $1 }' | paste -sd' '
}

# -- A program in the middle of its run, by pid: 4 threads and a forked child.
on_sim "$threads" run >"$work/plain.out" 2>&1
plain_rc=$?
LD_PRELOAD=$sim "$threads" gate "$work/go" run >"$work/pid.out" 2>&1 &
target=$!
pids+=("$target")
sleep 0.2 # it runs: it has loaded the library and waits
start_capture pid --pid "$target"
touch "$work/go"
wait "$target"
same "pid: exit status with attach" "$?" "$plain_rc"
same "pid: output with attach" "$(cat "$work/pid.out")" "$(cat "$work/plain.out")"
wait "$capture_pid" # it stops when the traced processes have ended
same "pid: capture status" "$?" 0
same "pid: calls" "$(counts "$work/pid.pcapng")" "Close 5 Initialize 1 Open 5 Recv 203 Send 203"
same "pid: final line" "$(tail -1 "$work/pid.err")" \
    "tavci capture: 417 calls captured in $work/pid.pcapng"
same "pid: capinfos" "$(capinfos -M -c -E -T -r "$work/pid.pcapng" | cut -f2-)" "user0	417"
same "pid: the forked child's records" \
    "$(tshark -X lua_script:"$lua" -r "$work/pid.pcapng" -T fields -e tavci.channel \
        -e tavci.call -Y 'tavci.channel == 11' 2>/dev/null | sort | uniq -c | awk '{print $1, $3}')" \
    "1 3
1 4
3 5
3 6"
same "pid: a Send's bytes as sent" \
    "$(tshark -X lua_script:"$lua" -r "$work/pid.pcapng" -T fields -e data \
        -Y 'tavci.call == 5 && tavci.channel == 11' 2>/dev/null | head -1 | xxd -r -p)" \
    "thread 4 round 0"

# -- errno and output of each call are the program's own.
on_sim "$threads" errno >"$work/errno.plain" 2>&1
LD_PRELOAD=$sim "$threads" gate "$work/go-errno" errno >"$work/errno.out" 2>&1 &
target=$!
sleep 0.2
start_capture errno --pid "$target"
touch "$work/go-errno"
wait "$target"
wait "$capture_pid"
same "errno: output with attach" "$(cat "$work/errno.out")" "$(cat "$work/errno.plain")"
same "errno: calls" "$(counts "$work/errno.pcapng")" \
    "Close 1 Create 1 Initialize 1 Ioctl 1 Recv 1 Send 1"
same "errno: as each call left it" "$("$tool" show --json "$work/errno.pcapng" |
    sed 's/.*"call":"\([A-Za-z]*\)".*"errno":\([0-9-]*\).*/\1 \2/')" \
    "$(awk '{ print $1, $4 }' "$work/errno.plain")"

# -- A library removed since the program mapped it (upgraded under it) is
# probed through the program's mapping.
cp "$sim" "$work/removed-sim.so"
LD_PRELOAD=$work/removed-sim.so "$threads" gate "$work/go-removed" errno >/dev/null 2>&1 &
target=$!
sleep 0.2
rm "$work/removed-sim.so"
start_capture removed --pid "$target"
touch "$work/go-removed"
wait "$target"
wait "$capture_pid"
same "removed library: calls" "$(counts "$work/removed.pcapng")" \
    "Close 1 Create 1 Initialize 1 Ioctl 1 Recv 1 Send 1"

# -- --all: two programs started after it (one with 4 threads), one that exits
# during the capture; stopped by SIGINT with every record in the file.
# A program that runs already has its errno from its first call.
LD_PRELOAD=$sim "$threads" gate "$work/go-all" errno >/dev/null 2>&1 &
target=$!
sleep 0.2
start_capture all --all --library "$sim"
touch "$work/go-all"
wait "$target"
on_sim "$threads" errno >/dev/null 2>&1
on_sim "$threads" run >/dev/null 2>&1
# The places of errno of processes that ended are dropped (a bounded map).
places=
for fd in /proc/"$capture_pid"/fdinfo/*; do
    id=$(sed -n 's/^map_id:[[:space:]]*//p' "$fd")
    [ -n "$id" ] && bpftool map show id "$id" 2>/dev/null | grep -q ' name errno_at ' &&
        places=$(bpftool -j map dump id "$id" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')
done
same "all: errno places left by processes that ended" "$places" 0
kill -INT "$capture_pid"
wait "$capture_pid"
same "all: capture status after SIGINT" "$?" 0
same "all: calls" "$(counts "$work/all.pcapng")" \
    "Close 7 Create 2 Initialize 3 Ioctl 2 Open 5 Recv 205 Send 205"
same "all: processes" "$("$tool" show --json "$work/all.pcapng" |
    sed 's/.*"pid":\([0-9]*\).*/\1/' | sort -u | wc -l)" 4
same "all: errno of the program that ran already" "$("$tool" show --json "$work/all.pcapng" |
    grep "\"pid\":$target," | sed 's/.*"call":"\([A-Za-z]*\)".*"errno":\([0-9-]*\).*/\1 \2/')" \
    "$(awk '{ print $1, $4 }' "$work/errno.plain")"

# -- A program killed in the middle of its calls leaves no call under way
# behind (a bounded map, and a later thread given the same id): the calls
# under way are kept in each thread's own storage, which goes with the thread.
start_capture killed --all --library "$sim"
LD_PRELOAD=$sim "$threads" burst 100000000 >/dev/null 2>&1 &
target=$!
sleep 0.5
kill -KILL "$target"
wait "$target" 2>/dev/null
sleep 0.2
under_way=
for fd in /proc/"$capture_pid"/fdinfo/*; do
    id=$(sed -n 's/^map_id:[[:space:]]*//p' "$fd")
    [ -n "$id" ] && bpftool map show id "$id" 2>/dev/null | grep -q ' name inflight ' &&
        under_way=$(bpftool -j map show id "$id" | python3 -c '
import json, sys
# Task storage holds nothing past its thread; a table by thread id would.
print(0 if json.load(sys.stdin)["type"] == "task_storage" else "a table by thread id")')
done
same "killed: calls left under way" "$under_way" 0
kill -INT "$capture_pid"
wait "$capture_pid"

# -- -c COUNT and --duration stop it by themselves, with the file whole.
start_capture count --all --library "$sim" -c 4
on_sim "$threads" errno >/dev/null 2>&1
wait "$capture_pid"
same "-c 4: status and calls" "$?:$(counts "$work/count.pcapng")" \
    "0:Create 1 Initialize 1 Recv 1 Send 1"
start_capture duration --all --library "$sim" --duration 0.5
wait "$capture_pid"
same "--duration: status and final line" "$?:$(tail -1 "$work/duration.err")" \
    "0:tavci capture: 0 calls captured in $work/duration.pcapng"
same "--duration: a whole file of no calls" "$(capinfos -M -c -T -r "$work/duration.pcapng" |
    cut -f2)" 0

# -- A program in its own pid namespace shows both its pids.
start_capture ns --all --library "$sim"
on_sim unshare --pid --fork "$threads" errno >/dev/null 2>&1
kill -TERM "$capture_pid"
wait "$capture_pid"
same "ns: the pids in its namespace" "$("$tool" show --json "$work/ns.pcapng" |
    sed 's/.*"ns_pid":\([0-9]*\),"ns_tid":\([0-9]*\).*/\1 \2/' | sort -u)" "1 1"
same "ns: the host's pid is another" "$("$tool" show --json "$work/ns.pcapng" |
    grep -c '"pid":1,')" 0
same "ns: the dissector's namespace pid" "$(tshark -X lua_script:"$lua" -r "$work/ns.pcapng" \
    -T fields -e tavci.ns_pid 2>/dev/null | sort -u)" 1

# -- A small ring with a burst: every call is a record or counted as lost.
LD_PRELOAD=$sim "$threads" gate "$work/go-burst" burst 20000 >"$work/burst.out" 2>&1 &
target=$!
sleep 0.2
start_capture burst --pid "$target" --buffer 16K
touch "$work/go-burst"
wait "$target"
wait "$capture_pid"
made=$(sed -n 's/^\([0-9]*\) calls$/\1/p' "$work/burst.out")
written=$(capinfos -M -c -T -r "$work/burst.pcapng" | cut -f2)
lost=$(sed -n 's/.*; \([0-9]*\) calls lost: the ring buffer was full (raise --buffer)$/\1/p' \
    "$work/burst.err")
if [ -n "$lost" ] && [ "$lost" -gt 0 ] && [ $((written + lost)) = "$made" ]; then ok; else
    fail "burst: $made calls made, $written written, '$lost' lost" "$(cat "$work/burst.err")"
fi
same "burst: tavci show reports the loss" \
    "$("$tool" show "$work/burst.pcapng" 2>&1 >/dev/null | grep lost)" \
    "tavci show: $work/burst.pcapng: $lost calls lost: the ring buffer was full (raise --buffer)"

# -- Live to standard output, into a reader that stops: a clean end, and the
# program is unaffected.
LD_PRELOAD=$sim "$threads" gate "$work/go-live" run >"$work/live.out" 2>&1 &
target=$!
sleep 0.2
("$tool" capture --pid "$target" -w - 2>"$work/live.err" | head -c 300 >"$work/live.head") &
live=$!
for _ in $(seq 200); do grep -q 'attached to' "$work/live.err" && break; sleep 0.05; done
touch "$work/go-live"
wait "$target"
same "live: the program with a reader gone" "$?" "$plain_rc"
same "live: its output" "$(cat "$work/live.out")" "$(cat "$work/plain.out")"
wait "$live"
same "live: 300 bytes read" "$(wc -c <"$work/live.head")" 300
same "live: the capture ends cleanly" "$(tail -1 "$work/live.err" | sed 's/[0-9]* call.* captured/N calls captured/')" \
    "tavci capture: N calls captured in standard output (its reader went away)"

# -- A file that can grow no more (here a file size limit, not at a page's
# end): status 6, and the file ends at its last whole block, so that it reads.
LD_PRELOAD=$sim "$threads" gate "$work/go-full" run >/dev/null 2>&1 &
target=$!
sleep 0.2
(
    trap '' XFSZ
    ulimit -f 41
    exec "$tool" capture --pid "$target" -w "$work/full.pcapng"
) 2>"$work/full.err" &
full=$!
for _ in $(seq 200); do grep -q 'attached to' "$work/full.err" && break; sleep 0.05; done
touch "$work/go-full"
wait "$target"
wait "$full"
same "file size limit: status" "$?" 6
got=$(capinfos -M -c -T -r "$work/full.pcapng" 2>&1)
if [ "$?" = 0 ] && [ "$(echo "$got" | cut -f2)" -gt 0 ]; then ok; else
    fail "file size limit: the file reads up to its last whole block" "$got"
fi

# -- tavci-sim run: the simulated adapter's library is the one probed.
"$sim_tool" run -- "$threads" gate "$work/go-run" errno >"$work/run.out" 2>&1 &
runner=$!
for _ in $(seq 100); do
    target=$(pgrep -f "gate $work/go-run" | grep -v "^$runner$" | head -1)
    [ -n "$target" ] && grep -q libtavci64-sim "/proc/$target/maps" 2>/dev/null && break
    sleep 0.05
done
start_capture run --pid "$target"
touch "$work/go-run"
wait "$runner"
wait "$capture_pid"
same "tavci-sim run: calls" "$(counts "$work/run.pcapng")" \
    "Close 1 Create 1 Initialize 1 Ioctl 1 Recv 1 Send 1"

# -- Privilege, arguments.
if id nobody >/dev/null 2>&1 && command -v setpriv >/dev/null; then
    got=$(setpriv --reuid=nobody --regid=nogroup --clear-groups "$tool" capture --pid 1 \
        -w /dev/null 2>&1)
    same "nobody: status" "$?" 7
    same "nobody: the line" "$got" \
        "tavci capture: attach needs root, or CAP_BPF and CAP_PERFMON (missing: CAP_BPF, CAP_PERFMON)"
fi
got=$("$tool" capture --pid 999999999 -w "$work/x" 2>&1)
same "no such process: status" "$?" 3
same "no such process: the line" "$got" "tavci capture: no process 999999999"
"$tool" capture --pid 1 --all -w "$work/x" >/dev/null 2>&1
same "--pid with --all: status" "$?" 2
# Arguments refused with status 2, a size past 2^64 with a unit among them.
for bad in "--buffer 0" "--buffer 2G" "--buffer 1099511627776" "--buffer 17179869184G" \
    "--buffer 17179869185G" "--buffer 16X" "-c 0" "-c 9223372036854775808" "--duration 0" \
    "--duration -1" "--duration nan"; do
    # shellcheck disable=SC2086 # the option and its value
    "$tool" capture --all --library "$sim" $bad -w "$work/x" >/dev/null 2>&1
    same "$bad: status" "$?" 2
done

finish
