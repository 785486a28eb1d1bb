#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What capture and run share, and where their copies once disagreed: the
# launcher (exit statuses, signals passed on), the program's name in every
# message, the number parser, and run's clean-up when no temporary file can
# be made.
#   launch_test.sh TAVCI_SIM TAVCI CAPTURE_MODULE
set -uo pipefail
sim=$1 real=$2
export TAVCI_CAPTURE_MODULE=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/expect.sh"

fail() {
    echo "FAIL: $*"
    failed=$((failed + 1))
}

printf '#!/bin/sh\nexit 0\n' >"$work/not-executable"
# The same program statuses through both launchers. Each row: the launcher's
# words before the program, and the name its messages go under.
while IFS='|' read -r who words; do
    read -ra launch <<<"$words"
    expect 7 "" "${launch[@]}" sh -c 'exit 7'
    expect 143 "" "${launch[@]}" sh -c 'kill -TERM $$'
    expect 127 "$who: cannot run $work/absent: No such file or directory" \
        "${launch[@]}" "$work/absent"
    expect 126 "$who: cannot run $work/not-executable: Permission denied" \
        "${launch[@]}" "$work/not-executable"

    # A terminate sent to the tool reaches the program, which does not outlive it.
    rm -f "$work/pid"
    "${launch[@]}" sh -c 'echo $$ >"$0"; exec sleep 60' "$work/pid" 2>/dev/null &
    tool=$!
    for ((i = 0; i < 1000; i++)); do
        [ -s "$work/pid" ] && break
        sleep 0.01
    done
    kill -TERM "$tool"
    wait "$tool"
    rc=$?
    program=$(cat "$work/pid")
    if kill -0 "$program" 2>/dev/null; then
        fail "$who: the program outlived the tool that was told to end"
        kill "$program"
    elif [ "$rc" != 143 ]; then
        fail "$who: exit $rc after a terminate passed on, not 143"
    else
        passed=$((passed + 1))
    fi
done <<END
tavci capture|$real capture -w $work/c.pcapng --
tavci-sim capture|$sim capture -w $work/s.pcapng --
tavci-sim run|$sim run --
END

# Every command's complaint names the tool it runs under.
for tool in "$real" "$sim"; do
    name=${tool##*/}
    expect 2 "$name: unknown or incomplete option: --bogus (capture -w FILE" "$tool" capture --bogus
    expect 2 "$name: give one capture file (show" "$tool" show
    # Numbers are read as every command reads them: no blank or sign in front.
    expect 2 "$name: not a snap length in bytes: +5" "$tool" capture -w "$work/x" --snaplen +5 -- true
    expect 2 "$name: not a snap length in bytes:  5" "$tool" capture -w "$work/x" --snaplen " 5" -- true
    expect 2 "$name: not a process id: +1" "$tool" show --pid +1 "$work/x"
    expect 2 "$name: not a channel number:  3" "$tool" show --channel " 3" "$work/x"
done

# run with a layout and a replay, and no directory for its temporary files:
# it says so once and exits 3, freeing what it holds once.
expect 0 "" "$sim" run -- "$real" capture -w "$work/calls.pcapng" -- "$real" exchange 0102
expect 3 "tavci-sim run: cannot make a state file in /nonexistent" \
    env TMPDIR=/nonexistent "$sim" run --host native --replay "$work/calls.pcapng" -- true

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
