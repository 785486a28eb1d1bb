#!/usr/bin/env bash
# The command-line tool: exit codes and output, on the simulated adapter and,
# for a host without the driver, on the real one.
#   tools_test.sh TAVCI_SIM TAVCI
set -uo pipefail
sim=$1 real=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0 passed=0

# expect RC TEXT COMMAND...: COMMAND exits with RC and its output holds TEXT.
expect() {
    local rc=$1 text=$2
    shift 2
    local out got
    out=$("$@" 2>&1 </dev/null)
    got=$?
    if [ "$got" != "$rc" ] || ! grep -qF -- "$text" <<<"$out"; then
        echo "FAIL: $* -> exit $got (expected $rc), wanted output containing: $text"
        sed 's/^/    | /' <<<"$out" | head -20
        failed=$((failed + 1))
    else
        passed=$((passed + 1))
    fi
}

# Usage and options.
expect 0 "usage: tavci [--trace LEVEL] COMMAND" "$sim" --help
expect 0 "tavci-sim (libtavci64) 3.0.0" "$sim" --version
expect 2 "tavci-sim: no command given" "$sim"
expect 2 "tavci-sim: unknown command: bogus" "$sim" bogus
expect 2 "not a trace setting: (none)" "$sim" --trace
expect 2 "not a trace setting: loud" "$sim" --trace loud info
expect 2 "usage: tavci [--trace LEVEL] info|send|recv|exchange|status" "$sim" send

# status
expect 0 $'0: Successful.\n21: The receive fifo is empty.\n41: Error code not supported.' \
    "$sim" status 0 21 41
expect 0 "-1: Error code not supported." "$sim" status -1
expect 2 "status needs at least one CODE" "$sim" status
expect 2 "not a status code: 4x" "$sim" status 0 4x
expect 2 "not a status code: 99999999999" "$sim" status 99999999999

# info
expect 0 $'device directory: /dev/zukel (native)\nchannel count: 16 (from the driver)\nchannel 0: present' \
    "$sim" info
expect 0 "channel 15: present" "$sim" info
expect 2 "info takes no arguments: extra" "$sim" info extra

# send
expect 0 "sent 3 bytes" "$sim" send 414243
expect 0 "sent 3 bytes" "$sim" send "41 42:43"
expect 0 $'channel 15\nsent 1 bytes' "$sim" send --shared 41
expect 0 "sent 1 bytes" "$sim" send --channel 3 41
expect 1 "cannot open the channel: DADORUDU driver is not loaded. (status 1)" \
    "$sim" send --channel 99 41
expect 2 "not hex bytes: 414" "$sim" send 414
expect 2 "not hex bytes: zz" "$sim" send zz
expect 2 "not a channel number: -1" "$sim" send --channel -1 41
expect 2 "--shared and --channel exclude each other" "$sim" send --shared --channel 2 41
expect 2 "give the message as hex or with --file" "$sim" send --file x 41
expect 2 "unknown or incomplete option: --bogus" "$sim" send --bogus 41
expect 3 "cannot read $work/missing" "$sim" send --file "$work/missing"
printf 'hello' >"$work/message"
expect 0 "sent 5 bytes" "$sim" send --file "$work/message"
expect 0 "sent 5 bytes" sh -c "'$sim' send --file - <'$work/message'"

# recv and exchange
expect 4 "tavci-sim: The receive fifo is empty." "$sim" recv --wait 100
expect 2 "not a wait in milliseconds: soon" "$sim" recv --wait soon
expect 2 "not a message size (1 to 1048576): 0" "$sim" recv --max 0
expect 2 "unexpected argument: 41" "$sim" recv 41
expect 0 $'sent 2 bytes\nreceived 2 bytes\nLength: 2 (0002)\n0000:\t48 69   \n0000:\t H  i   ' \
    "$sim" exchange 4869
expect 0 $'TavCiSend( Handle=' "$sim" --trace 2 exchange 4869
expect 0 $'Length: 64 (0040)' "$sim" --trace=1 exchange 4869
expect 2 "exchange takes only --wait, --max and the message" "$sim" exchange --shared 41

# Names that imply the command.
ln -s "$(readlink -f "$sim")" "$work/tavci-status"
expect 0 "38: The target channel has been disconnected due to an adapter reset." \
    "$work/tavci-status" 38

# The real driver on a host without it.
if [ ! -e /dev/zukel ] && [ ! -e /vmfs/devices/char/vmkdriver ]; then
    expect 1 "device directory: none (Unable to locate the device on this system.)" "$real" info
    expect 1 "no adapter: Unable to locate the device on this system. (status 2)" "$real" send 41
    expect 0 "0: Successful." "$real" status 0
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
