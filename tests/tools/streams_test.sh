#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tools and their standard streams:
#   streams_test.sh sim TAVCI_SIM TAVCI       every command of both tools with standard
#                                             output on /dev/full and closed: a write
#                                             error is reported, never a silent success
#   streams_test.sh e2e TAVCI BUILD_DIR       the real tool with a standard stream closed on
#                                             kernel objects: its text never reaches the channel
set -uo pipefail
mode=$1
here=$(dirname "$0")
failed=0 passed=0
fail() {
    echo "FAIL: $1"
    sed 's/^/    | /' <<<"$2" | head -20
    failed=$((failed + 1))
}

if [ "$mode" = e2e ]; then
    tool=$2 build=$3
    "$here/../e2e/run.sh" "$build" "$tool" tool-stream-closed-1 status 0 >/dev/null 2>&1
    rc=$?
    [ "$rc" != 77 ] || exit 77
    # FD | ARGUMENTS | EXIT | IN THE OUTPUT | LEFT ON THE CHANNEL (as printf %q writes it)
    while IFS='|' read -r fd args rc words left; do
        # shellcheck disable=SC2086
        out=$("$here/../e2e/run.sh" "$build" "$tool" "tool-stream-closed-$fd" $args 2>&1 </dev/null)
        got=$?
        if [ "$got" != "$rc" ] || ! grep -qxF -- "left on the channel: $left" <<<"$out" ||
            { [ -n "$words" ] && ! grep -qF -- "$words" <<<"$out"; }; then
            fail "$args with descriptor $fd closed: exit $got (expected $rc), wanted '$words' and '$left' left" "$out"
        else
            passed=$((passed + 1))
        fi
    done <<'END'
1|send --shared 41|6|tavci: write error: Bad file descriptor|A
1|--trace 1 send 41|6|tavci: write error: Bad file descriptor|A
1|send 41|0|sent 1 byte|A
1|exchange 41|6|tavci: write error: Bad file descriptor|''
2|send 41|0||A
2|send --shared 41|0|channel 15|A
0|send 41|0|sent 1 byte|A
0|send -|3|tavci: cannot read standard input: Bad file descriptor|''
END
    echo "$passed passed, $failed failed"
    [ "$failed" = 0 ]
    exit
fi

sim=$2 real=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A capture of an exchange, so that show has calls to print and recv a message
# to receive: the replay answers as the recorded adapter did.
cap=$work/x.pcapng
if ! out=$("$sim" run -- "$real" capture -w "$cap" -- "$real" exchange 0102 2>&1); then
    fail "making the capture" "$out"
    exit 1
fi

# on TOOL LAYOUT ARGS...: the command as each tool runs it, tavci on the preloaded simulated adapter.
on() {
    local tool=$1 layout=$2
    shift 2
    # shellcheck disable=SC2086
    if [ "$tool" = tavci-sim ]; then
        "$sim" $layout "$@"
    else
        "$sim" run $layout -- "$real" "$@"
    fi
}

# TOOLS | LAYOUT | ARGUMENTS | EXIT | WRITES ON STANDARD OUTPUT
# CAP is the capture, WORK the scratch directory.
rows=$(cat <<'END'
both|--replay CAP|info|0|yes
both|--replay CAP|info --json|0|yes
both|--replay CAP|info --probe|0|yes
both||status 0 21|0|yes
both||status --json 0|0|yes
both||status|2|no
both|--replay CAP|send 41|0|no
both|--replay CAP|send --shared 41|0|yes
both|--replay CAP|--trace 1 send 41|0|yes
both|--replay CAP|recv|0|yes
both|--replay CAP|recv --raw -|0|yes
both|--replay CAP|recv --raw WORK/raw|0|no
both|--replay CAP|recv --dump|0|yes
both|--responder silent|recv --wait 10|4|no
both|--responder silent|--trace 1 recv --wait 10|4|yes
both|--replay CAP|exchange 41|0|yes
both|--replay CAP|exchange --dump 41|0|yes
both||send --channel 99 41|1|no
both||--trace 1 send --channel 99 41|1|yes
both||--help|0|yes
both||--version|0|yes
both||help|0|yes
both||help exchange|0|yes
both||info --help|0|yes
both||recv --help|0|yes
both||capture --help|0|yes
both||capture -w WORK/c.pcapng -- true|0|no
both||show CAP|0|yes
both||show --json CAP|0|yes
both||show -x CAP|0|yes
both||show --help|0|yes
both||show WORK/missing|3|no
tavci-sim||run --help|0|yes
tavci-sim||run -- true|0|no
END
)

while IFS='|' read -r tools layout args rc writes; do
    layout=${layout//CAP/$cap} args=${args//CAP/$cap}
    args=${args//WORK/$work}
    for tool in tavci-sim tavci; do
        [ "$tools" = both ] || [ "$tools" = "$tool" ] || continue
        # shellcheck disable=SC2086
        out=$(on "$tool" "$layout" $args 2>/dev/null </dev/null)
        got=$?
        if [ "$got" != "$rc" ] || { [ "$writes" = yes ] && [ -z "$out" ]; } ||
            { [ "$writes" = no ] && [ -n "$out" ]; }; then
            fail "$tool $args: exit $got (expected $rc), standard output written: $writes" "$out"
            continue
        fi
        # A status of 0 becomes 6 when the output is lost; a failure keeps its own.
        want=$rc
        [ "$writes" = no ] || [ "$rc" != 0 ] || want=6
        for stdout in full closed; do
            if [ "$stdout" = full ]; then
                # shellcheck disable=SC2086
                err=$(on "$tool" "$layout" $args 2>&1 >/dev/full </dev/null)
                got=$? why="No space left on device"
            else
                # shellcheck disable=SC2086
                err=$(on "$tool" "$layout" $args 2>&1 >&- </dev/null)
                got=$? why="Bad file descriptor"
            fi
            line="${tool}: write error: $why"
            if [ "$got" != "$want" ] ||
                { [ "$writes" = yes ] && ! grep -qxF -- "$line" <<<"$err"; } ||
                { [ "$writes" = no ] && grep -qF -- "write error" <<<"$err"; }; then
                fail "$tool $args >$stdout: exit $got (expected $want), '$line' wanted: $writes" "$err"
            else
                passed=$((passed + 1))
            fi
        done
    done
done <<<"$rows"

# A program that run starts finds standard output closed, as it was given.
if "$sim" run -- sh -c '[ ! -e /proc/self/fd/1 ]' >&-; then passed=$((passed + 1)); else
    fail "run's program found a closed standard output open" ""; fi
# A file that recv --raw cannot write: the reason, and status 3.
out=$("$sim" --replay "$cap" recv --raw "$work/no/such" 2>&1)
got=$?
if [ "$got" = 3 ] && grep -qxF "tavci-sim: cannot write $work/no/such: No such file or directory" <<<"$out"
then passed=$((passed + 1)); else fail "recv --raw into a missing directory: exit $got" "$out"; fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
