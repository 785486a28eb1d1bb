#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tavci-sim run hosts one simulated adapter for every process of the run:
# channels, exclusive holds and waits are the same in all of them, and a
# capture of the run records each process.
#   shared_run_test.sh TAVCI_SIM TAVCI E2E_CLIENT LIBTAVCI64_CAPTURE_SO
set -uo pipefail
sim_tool=$1 tool=$2 client=$3 capture=$4
failed=0 passed=0
work=$(mktemp -d "${TMPDIR:-/tmp}/tavci-shared.XXXXXX")
trap 'rm -rf "$work"' EXIT
export tool client work

check() { # check WHAT GOT EXPECTED
    if [ "$2" = "$3" ]; then
        passed=$((passed + 1))
    else
        echo "FAIL: $1"
        diff <(printf '%s\n' "$3") <(printf '%s\n' "$2") | sed 's/^/    | /'
        failed=$((failed + 1))
    fi
}

# A message sent in one process is received in the next: one adapter, not one each.
check "a channel shared by two processes in turn" \
    "$("$sim_tool" run -- sh -c '"$tool" send --shared 41 && "$tool" recv --channel 15' 2>/dev/null)" \
    "channel 15
41"

# An exclusive holder in one process: another's Create moves past it, and
# finds it again once the holder is SIGKILLed.
check "an exclusive hold across processes, released by SIGKILL" \
    "$("$sim_tool" run -- sh -c '
        mkfifo "$work/in"
        "$client" hold <"$work/in" >"$work/holding" & holder=$!
        exec 3>"$work/in"
        until grep -q holding "$work/holding"; do sleep 0.01; done
        "$tool" send --shared 00
        kill -KILL $holder; wait $holder
        "$tool" send --shared 00' 2>/dev/null)" \
    "channel 14
channel 15"

# A wait in one process wakes when another sends (the echo brings the message back).
check "a wait woken by another process" \
    "$("$sim_tool" run -- sh -c '
        stdbuf -oL "$tool" recv --shared --wait 10s >"$work/got" & waiter=$!
        until grep -q "channel 15" "$work/got"; do sleep 0.01; done
        "$tool" send --channel 15 6869
        wait $waiter; cat "$work/got"' 2>/dev/null)" \
    "channel 15
6869"

# The host raises its own descriptor limit for its connections, not that of
# the program it runs.
hard=$(ulimit -Hn)
if [ "$hard" = unlimited ] || [ "$hard" -gt 256 ]; then
    check "the program's descriptor limit is the one it was given" \
        "$(prlimit --nofile=256:"$hard" "$sim_tool" run -- sh -c 'ulimit -Sn' 2>&1)" "256"
fi

# Time is real in a shared run: a wait that runs out took its time.
start=$(date +%s%N)
"$sim_tool" run --responder silent -- "$tool" recv --wait 300ms >/dev/null 2>&1
status=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
check "a wait that runs out" "$status $((elapsed_ms >= 300))" "4 1"

# The capture of a run records every process, each in its file, as on a real host.
TAVCI_CAPTURE_MODULE=$capture "$sim_tool" run -- "$tool" capture -w "$work/x.pcapng" -- \
    sh -c '"$tool" send --shared 41 >/dev/null && "$tool" recv --channel 15 >/dev/null' \
    >/dev/null 2>"$work/capture-err"
files=$(ls "$work"/x.pcapng.* 2>/dev/null | wc -l)
check "a file for each process that made calls" "$files" "2"
calls=$(for f in "$work"/x.pcapng.*; do
    "$tool" show "$f" | grep -oE ' 15 (Create|Open|Send|Recv|Close) ' | tr -s ' \n' ' '
    echo
done | sort)
check "each process's calls on channel 15" "$calls" " 15 Create 15 Send 15 Close 
 15 Open 15 Recv 15 Close "

# Each process's record replays strictly, as one from a real host does; a
# changed byte in either process is named.
for f in "$work"/x.pcapng.*; do
    if "$tool" show "$f" | grep -q ' Create '; then sender=$f; else receiver=$f; fi
done
"$sim_tool" run --replay "$sender" --strict -- "$tool" send --shared 41 >/dev/null 2>&1
check "the sender's record, replayed strictly" "$?" "0"
check "the receiver's record, replayed strictly" \
    "$("$sim_tool" run --replay "$receiver" --strict -- "$tool" recv --channel 15 2>/dev/null; echo $?)" \
    "41
0"
check "a changed send, named" \
    "$("$sim_tool" run --replay "$sender" --strict -- "$tool" send --shared 42 2>&1 >/dev/null |
        grep mismatch; echo $?)" \
    "tavci-sim run: replay mismatch: call 3 (Send 1 on channel 15): byte 0 is 0x42, the capture has 0x41
5"

# A capture of a run of several processes on one keyed channel, its files
# joined as the sections of one (in the order the processes started), replays
# strictly: each process is judged against its own records, and the first
# difference in either is named.
run_three='"$tool" send --shared 41 && "$tool" send --channel 15 "$1" && "$tool" recv --channel 15'
TAVCI_CAPTURE_MODULE=$capture "$sim_tool" run -- "$tool" capture -w "$work/three.pcapng" -- \
    sh -c "$run_three" sh 43 >/dev/null 2>&1
cat "$work/three.pcapng" $(ls "$work"/three.pcapng.* | sort -t. -k3 -n) >"$work/all.pcapng"
check "a capture of three processes, replayed strictly" \
    "$("$sim_tool" run --replay "$work/all.pcapng" --strict -- sh -c "$run_three" sh 43 2>/dev/null
        echo $?)" \
    "channel 15
41
0"
for changed in "42 43:call 3 (Send 1 on channel 15): byte 0 is 0x42, the capture has 0x41" \
    "41 44:call 7 (Send 1 on channel 15): byte 0 is 0x44, the capture has 0x43"; do
    bytes=${changed%%:*}
    check "a changed send in one of the processes ($bytes), named" \
        "$("$sim_tool" run --replay "$work/all.pcapng" --strict -- \
            sh -c '"$tool" send --shared "$1" && "$tool" send --channel 15 "$2"' sh $bytes \
            2>&1 >/dev/null | grep mismatch; echo $?)" \
        "tavci-sim run: replay mismatch: ${changed#*:}
5"
done

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
