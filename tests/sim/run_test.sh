#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tavci-sim run: unchanged programs linked against libtavci64.so.3 on the
# preloaded simulated adapter, with no device directory, and strict replays of
# captures made with the capture module.
#   run_test.sh TAVCI_SIM TAVCI E2E_CLIENT LIBTAVCI64_SIM_SO LIBTAVCI64_CAPTURE_SO REPLAY_EXAMPLE
#               PROCESSES
set -uo pipefail
sim_tool=$1 tool=$2 client=$3 sim=$4 capture=$5 example=$6 processes=$7
failed=0 passed=0
work=$(mktemp -d "${TMPDIR:-/tmp}/tavci-run.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $1"
    [ -f "$work/out" ] && sed 's/^/    out | /' "$work/out"
    [ -f "$work/err" ] && sed 's/^/    err | /' "$work/err"
    failed=$((failed + 1))
}

# expect STATUS STDERR_TEXT COMMAND...: the command exits with STATUS and, when
# STDERR_TEXT is not empty, its standard error is exactly that line (besides
# the tool's own "sent/received N bytes").
expect() {
    local status=$1 text=$2
    shift 2
    "$@" >"$work/out" 2>"$work/err" </dev/null
    local got=$?
    if [ "$got" != "$status" ]; then
        fail "$* exited $got, not $status"
    elif [ -n "$text" ] && [ "$(grep -vE '^(sent|received) [0-9]+ bytes?$' "$work/err")" != "$text" ]; then
        fail "$* said something else on standard error than: $text"
    else
        passed=$((passed + 1))
    fi
}

# has TEXT: the last command's standard output holds TEXT.
has() {
    if grep -qF -- "$1" "$work/out"; then
        passed=$((passed + 1))
    else
        fail "the output lacks: $1"
    fi
}

# capture FILE COMMAND...: COMMAND recorded by the capture module on the simulated adapter.
capture() {
    local file=$1
    shift
    TAVCI_CAPTURE=$file LD_PRELOAD="$capture $sim" "$@" >"$work/captured-out" 2>/dev/null </dev/null
}

[ ! -e /dev/zukel ] && [ ! -e /vmfs ] || echo "note: this host has a device directory; the simulation ignores it"

# The client runs its exchange on the simulated adapter's echo.
expect 0 "" "$sim_tool" run -- "$client" send-recv-wait
has "ok send-recv-wait"
# Layout options reach the preloaded adapter, in order.
expect 0 "" "$sim_tool" run --host esxi --count 24 --channels 0-7 -- "$tool" send --shared 00
has "channel 7"
expect 0 "" "$sim_tool" run --layout busy=15 --busy 14 -- "$tool" send --shared 00
has "channel 13"
expect 1 "" "$sim_tool" run --host none -- "$tool" info
# The program's status passes through; the tool's own failures have their codes.
expect 7 "" "$sim_tool" run -- sh -c 'exit 7'
expect 143 "" "$sim_tool" run -- sh -c 'kill -TERM $$'
expect 127 "tavci-sim run: cannot run $work/none: No such file or directory" \
    "$sim_tool" run -- "$work/none"
expect 2 'tavci-sim run: layout item 2 not understood: host=mars' \
    "$sim_tool" run --count 3 --host mars -- true
expect 2 "" "$sim_tool" run --strict -- true
expect 2 "" "$sim_tool" run --channels 0-3
printf 'not a capture\n' >"$work/text"
: >"$work/empty"
for bad in text empty none; do
    expect 3 "" "$sim_tool" run --replay "$work/$bad" -- true
    if [ "$(wc -l <"$work/err")" = 1 ] && grep -q "^tavci-sim run: $work/$bad: " "$work/err"; then
        passed=$((passed + 1))
    else
        fail "an unusable capture ($bad) was not refused in one line"
    fi
done

# Each process is judged against its own records: an image that executes
# itself goes on where it was, a forked child takes the next recorded process
# (its file FILE.PID is read with the parent's FILE, as a second section, or
# joins it by cat).
capture "$work/reexec.pcapng" "$processes" reexec
expect 0 "" "$sim_tool" run --replay "$work/reexec.pcapng" --strict -- "$processes" reexec
capture "$work/fork.pcapng" "$processes" fork
expect 0 "" "$sim_tool" run --replay "$work/fork.pcapng" --strict -- "$processes" fork
cat "$work/fork.pcapng" "$work"/fork.pcapng.* >"$work/fork-all.pcapng"
expect 0 "" "$sim_tool" run --replay "$work/fork-all.pcapng" --strict -- "$processes" fork
cp "$work/fork.pcapng" "$work/parent-only.pcapng"
expect 5 "" "$sim_tool" run --replay "$work/parent-only.pcapng" --strict -- "$processes" fork
if grep -qE "^tavci-sim run: replay mismatch: process [0-9]+ is the 2nd to use the adapter, but the capture holds the calls of 1 process: it cannot be judged$" "$work/err"; then
    passed=$((passed + 1))
else
    fail "a forked child the capture lacks was not refused in a clear line"
fi

# tavci capture of a shell that runs the tool twice: the shell never calls the
# library, so FILE holds no call and the calls are in the FILE.PID of each
# process the shell started; replay reads them with FILE. Captured again into
# the same FILE, the earlier run's FILE.PID files go with the FILE replaced.
for script in "\"$tool\" exchange 0102; \"$tool\" exchange 0304" "\"$tool\" exchange 0506"; do
    expect 0 "" env TAVCI_CAPTURE_MODULE="$capture" "$sim_tool" run -- \
        "$tool" capture -w "$work/sh.pcapng" -- sh -c "$script"
    expect 0 "" "$sim_tool" run --replay "$work/sh.pcapng" --strict -- sh -c "$script"
    expect 0 "" "$sim_tool" --replay "$work/sh.pcapng" info
done
# Beside it, files that only look like those of its processes (the calls of an
# earlier capture, which replay must not take, or not a capture at all): a
# name no pid has, a capture of another process named with a number, a link, a
# directory, another user's file (as one may be in a shared directory); the
# last two named after the process whose calls they hold. Replay reads past
# them, and a new capture leaves them, as it leaves a file of the owner's that
# is not a capture.
children=("$work"/fork.pcapng.*)
earlier=${children[0]}
pid=${earlier##*.}
reexec=$("$tool" show --json "$work/reexec.pcapng" | sed -n '1s/.*"pid":\([0-9]*\).*/\1/p')
cp "$earlier" "$work/sh.pcapng.0$pid"
cp "$earlier" "$work/sh.pcapng.99999999999"
cp "$earlier" "$work/sh.pcapng.7"
ln -s "$earlier" "$work/sh.pcapng.$pid"
mkdir "$work/sh.pcapng.2"
planted="0$pid 99999999999 7 $pid 2"
if [ "$(id -u)" = 0 ]; then
    cp "$work/reexec.pcapng" "$work/sh.pcapng.$reexec" && chown 65534 "$work/sh.pcapng.$reexec" &&
        planted="$planted $reexec"
fi
# An empty one, of a process that stopped before it wrote its file's header,
# holds no call.
: >"$work/sh.pcapng.5"
expect 0 "" "$sim_tool" run --replay "$work/sh.pcapng" --strict -- sh -c "$script"
echo notes >"$work/sh.pcapng.4"
expect 0 "" env TAVCI_CAPTURE_MODULE="$capture" "$sim_tool" run -- \
    "$tool" capture -w "$work/sh.pcapng" -- sh -c "$script"
for name in $planted 4; do
    if [ -e "$work/sh.pcapng.$name" ]; then
        passed=$((passed + 1))
    else
        fail "tavci capture removed sh.pcapng.$name, which its processes did not write"
    fi
done
rm -r "$work"/sh.pcapng.*

# A capture of the client replays strictly: its checks pass on the recorded answers.
capture "$work/client.pcapng" "$client" send-recv-wait
expect 0 "" "$sim_tool" run --replay "$work/client.pcapng" --strict -- "$client" send-recv-wait
has "ok send-recv-wait"
# The recorded answers, not an echo: a silent adapter still replies.
expect 0 "" "$sim_tool" run --responder silent --replay "$work/client.pcapng" -- "$client" send-recv-wait

# The tool's exchange: the same output on replay; one byte changed is reported.
capture "$work/exchange.pcapng" "$tool" exchange 48656c6c6f
# Its last block (the Close) cut: the calls before it replay, after one line.
head -c -10 "$work/exchange.pcapng" >"$work/cut.pcapng"
cut_note="the last block, at offset $(($(stat -c %s "$work/exchange.pcapng") - 160)), is cut short: 150 of its 160 bytes are in the file; the 4 whole records before it are read"
expect 0 "tavci-sim run: $work/cut.pcapng: $cut_note" \
    "$sim_tool" run --replay "$work/cut.pcapng" --strict -- "$tool" exchange 48656c6c6f
expect 0 "tavci-sim: $work/cut.pcapng: $cut_note" \
    "$sim_tool" --replay "$work/cut.pcapng" --strict exchange 48656c6c6f
expect 0 "" "$sim_tool" run --replay "$work/exchange.pcapng" --strict -- "$tool" exchange 48656c6c6f
if cmp -s "$work/out" "$work/captured-out"; then passed=$((passed + 1)); else fail "replayed output differs"; fi
mismatch="call 3 (Send 1 on channel 15): byte 4 is 0x6e, the capture has 0x6f"
expect 5 "tavci-sim run: replay mismatch: $mismatch" \
    "$sim_tool" run --replay "$work/exchange.pcapng" --strict -- "$tool" exchange 48656c6c6e
expect 0 "" "$sim_tool" run --replay "$work/exchange.pcapng" -- "$tool" exchange 48656c6c6e
# ... also when the program ends without exit handlers, or with a failure of its own.
expect 5 "tavci-sim run: replay mismatch: $mismatch" \
    "$sim_tool" run --replay "$work/exchange.pcapng" --strict -- \
    sh -c "\"$tool\" send 48656c6c6e; exit 9"
# A program that stops early has left recorded Sends undone.
expect 5 "tavci-sim run: replay mismatch: call 3 (Send 1 on channel 15) was never made: the program stopped before it" \
    "$sim_tool" run --replay "$work/exchange.pcapng" --strict -- "$tool" recv
# A process that never touches the adapter (the shell) is not judged.
expect 0 "" "$sim_tool" run --replay "$work/exchange.pcapng" --strict -- \
    sh -c "\"$tool\" exchange 48656c6c6f >/dev/null"

# The README's application test on the same capture, linked against the static adapter.
expect 0 "" "$example" "$work/exchange.pcapng"
has "reply: Hello"
expect 1 "call 3 (Send 1 on channel 15): byte 4 is 0x21, the capture has 0x6f" \
    "$example" "$work/exchange.pcapng" 'Hell!'

# The simulated tool itself on a capture.
expect 0 "" "$sim_tool" --replay "$work/exchange.pcapng" --strict exchange 48656c6c6f
if cmp -s "$work/out" "$work/captured-out"; then passed=$((passed + 1)); else fail "replayed output differs"; fi
expect 5 "tavci-sim: replay mismatch: $mismatch" \
    "$sim_tool" --replay "$work/exchange.pcapng" --strict exchange 48656c6c6e
expect 3 "tavci-sim: $work/text: $("$sim_tool" run --replay "$work/text" -- true 2>&1 | sed 's/^.*: //')" \
    "$sim_tool" --replay "$work/text" info
# The README's capture without the adapter: run outside, capture inside.
expect 0 "tavci capture: 5 calls captured in $work/sim.pcapng" env TAVCI_CAPTURE_MODULE="$capture" \
    "$sim_tool" run -- "$tool" capture -w "$work/sim.pcapng" -- "$tool" exchange 0102
expect 0 "" "$sim_tool" --replay "$work/sim.pcapng" --strict exchange 0102
has "0102"

# A capture without calls (the program never used the library) says so, in both forms.
TAVCI_CAPTURE_MODULE=$capture "$tool" capture -w "$work/no-calls.pcapng" -- true 2>/dev/null
no_calls="$work/no-calls.pcapng: the capture has no calls (the program that made it never used the library through the capture module)"
expect 3 "tavci-sim: $no_calls" "$sim_tool" --replay "$work/no-calls.pcapng" exchange 01
expect 3 "tavci-sim run: $no_calls" "$sim_tool" run --replay "$work/no-calls.pcapng" -- true
expect 2 "tavci-sim: --strict needs --replay FILE (tavci-sim --help tells more)" \
    "$sim_tool" --strict info

# Started some other way: the environment alone, the verdict on standard error.
expect 5 "libtavci64-sim: replay mismatch: $mismatch" \
    env TAVCI_SIM_REPLAY="$work/exchange.pcapng" TAVCI_SIM_REPLAY_STRICT=1 LD_PRELOAD="$sim" \
    "$tool" exchange 48656c6c6e
has "48656c6c6f" # the recorded reply still came

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
