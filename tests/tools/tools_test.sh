#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The command-line tool: exit codes and output, on the simulated adapter and,
# for a host without the driver, on the real one.
#   tools_test.sh TAVCI_SIM TAVCI
set -uo pipefail
sim=$1 real=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/expect.sh"

# Usage and options.
expect 0 "usage: tavci-sim [GLOBAL OPTIONS] COMMAND" "$sim" --help
expect 0 "tavci-sim (libtavci64) 3.0.0" "$sim" --version
expect 0 "tavci-sim (libtavci64) 3.0.0" "$sim" info --version
expect 2 "status: unknown option: --trace (status [--json] CODE...; it is a global option: give it before the command)" \
    "$sim" status --trace 2 0
expect 2 "--strict needs --replay FILE" "$sim" --strict info
expect 2 "tavci-sim: no command given" "$sim"
expect 2 "tavci-sim: unknown command: bogus" "$sim" bogus
expect 2 "not a trace setting: (none)" "$sim" --trace
expect 2 "not a trace setting: loud" "$sim" --trace loud info
expect 2 "give the message as hex or with --file" "$sim" send

# status
expect 0 $'0: Successful.\n21: The receive fifo is empty.\n41: Error code not supported.' \
    "$sim" status 0 21 41
expect 0 "-1: Error code not supported." "$sim" status -1
expect 2 "status needs at least one CODE" "$sim" status
expect 2 "not a status code: 4x" "$sim" status 0 4x
expect 2 "not a status code: 99999999999" "$sim" status 99999999999

# info
expect 0 $'device directory: /dev/zukel (native)\nchannel count: 16 (from /sys/module/zukel/parameters/max_ccb)' \
    "$sim" info
expect 0 "channel 15: /dev/zukel/d0ccb15, character device, crw-rw-rw- root:root, you may open it" "$sim" info
expect 2 "info takes no arguments: extra" "$sim" info extra

# send
expect 0 "sent 3 bytes" "$sim" send 414243
expect 0 "sent 3 bytes" "$sim" send "41 42:43"
expect 0 $'channel 15\nsent 1 byte' "$sim" send --shared 41
expect 0 "sent 1 byte" "$sim" send --channel 3 41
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
    "$sim" exchange --dump 4869
expect 0 $'received 2 bytes\n4869' "$sim" exchange 48:69
expect 0 $'TavCiSend( Handle=' "$sim" --trace 2 exchange 4869
expect 0 $'Length: 64 (0040)' "$sim" --trace=1 exchange 4869
expect 2 "exchange takes no --shared" "$sim" exchange --shared 41

# Help: every command's --help is help COMMAND, on standard output.
for command in info status send recv exchange capture show help; do
    expect 0 "usage: tavci-sim [GLOBAL OPTIONS] $command" "$sim" "$command" --help
    if [ "$("$sim" "$command" --help 2>&1)" = "$("$sim" help "$command" 2>&1)" ]; then
        passed=$((passed + 1))
    else
        echo "FAIL: $command --help and help $command differ"; failed=$((failed + 1))
    fi
done
expect 0 "5 a strict replay (--replay FILE --strict) differed" "$sim" --help
expect 0 "--layout LAYOUT" "$sim" --help
expect 2 "help: not a command: bogus" "$sim" help bogus
if out=$("$sim" info --help 2>/dev/null) && [ -n "$out" ]; then passed=$((passed + 1)); else
    echo "FAIL: info --help wrote nothing on standard output"; failed=$((failed + 1)); fi
if [ "$("$sim" send 414 2>&1 >/dev/null | wc -l)" = 1 ]; then passed=$((passed + 1)); else
    echo "FAIL: a usage error is not one line on standard error"; failed=$((failed + 1)); fi

# Numbers. --wait reaches the library as the trace record's WaitTime shows it.
while read -r wait shown; do
    expect 4 "WaitTime=$shown) = 21" "$sim" --trace 1 recv --wait "$wait"
done <<'END'
0 0
500 500
500ms 500
2s 2000
1m 60000
35791m 2147460000
2147483647 2147483647
forever -1
END
for wait in -1 '' 2147483648 4294967296 1.5s 2h ' 5' 5x 0x10 35792m ms 2147484s; do
    expect 2 "not a wait in milliseconds: $wait (0 to 2147483647 ms" "$sim" recv --wait "$wait"
done
expect 0 $'0000:\t  41 \n0000:\t   A \n\n0001:\t  42 ' "$sim" --trace 0x10002 send 4142
expect 0 $'Length: 20 (0014)\n0000:\t00 01 02 03 04 05 06 07   08 09 0a 0b 0c 0d 0e 0f \n' \
    "$sim" --trace 0x1002 send 000102030405060708090a0b0c0d0e0f10111213
expect 0 "Length: 1 (0001)" "$sim" --trace=16777215 send 41
for setting in 0x1000000 16777216 -1 0x '' 1e3 0x-1 +1; do
    expect 2 "not a trace setting: $setting (0 to 16777215, or 0x0 to 0xffffff)" \
        "$sim" --trace "$setting" info
done
while IFS='|' read -r hex count; do
    expect 0 "sent $count" "$sim" send "$hex"
done <<'END'
48:65|2 bytes
48 65|2 bytes
 48  65 |2 bytes
4865|2 bytes
ab|1 byte
END
expect 0 "sent 0 bytes" "$sim" send ''
expect 0 "sent 3 bytes" sh -c "printf abc | '$sim' send -"
for hex in 4:865 486 0x48 4g '48 6'; do
    expect 2 "not hex bytes: $hex (hex pairs" "$sim" send "$hex"
done

# The simulated host's layout: options, and TAVCI_SIM_LAYOUT beneath them.
expect 0 "device directory: /vmfs/devices/char/vmkdriver (ESXi)" "$sim" --host esxi info
expect 0 "channel count: 24 (from" "$sim" --count 24 info
expect 0 "channels 7 to 15: /vmfs/devices/char/vmkdriver/zukel-d0ccb7 to zukel-d0ccb15, absent" \
    env TAVCI_SIM_LAYOUT=host=esxi,channels=0-6 "$sim" info
expect 0 "channels 5 to 15: /dev/zukel/d0ccb5 to d0ccb15, absent" \
    env TAVCI_SIM_LAYOUT=host=esxi,channels=0-6 "$sim" --host native --channels 0-4 info
# info: a run of absent channels takes one line, a lone one its own; a channel
# this user may not open is followed by the fix, once for a run that shares it;
# --probe fails when no channel opened.
info_lines() { "$sim" --layout "$1" info ${2:-} 2>&1 | grep -c "${3:-^channels\? [0-9]}"; }
expect_lines() { # WANTED LAYOUT [OPTION [PATTERN]]
    local got
    got=$(info_lines "$2" "${3:-}" "${4:-^channels\? [0-9]}")
    if [ "$got" = "$1" ]; then passed=$((passed + 1)); else
        echo "FAIL: info --layout $2 ${3:-}: $got lines matching ${4:-^channels\? [0-9]}, expected $1"
        failed=$((failed + 1))
    fi
}
expect_lines 2 count=16,channels=0
expect_lines 4 count=16,channels=0+2
expect_lines 16 count=16
expect 0 "channel 1: /dev/zukel/d0ccb1, absent" "$sim" --layout count=16,channels=0+2 info
expect_lines 1 count=4,channels=0-3,mode=0:0600,mode=1:0600,mode=2:0600 "" "^  only root may open it"
expect_lines 2 count=4,channels=0-3,mode=0:0600,mode=2:0600 "" "^  only root may open it"
expect 0 "  join its group: sudo usermod -aG users nobody, then log in again" \
    "$sim" --layout count=1,mode=0:0660:0:100 info
expect 1 "tavci-sim: info: no channel opened" "$sim" --layout count=2,refusing=0-1 info --probe
expect 1 "tavci-sim: info: no channel opened" "$sim" --layout count=16,channels=none info --probe
expect 0 "probe: free" "$sim" --layout count=2,refusing=1 info --probe
expect 0 "  its mode allows you, so something else refuses" "$sim" --layout count=2,refusing=1 info --probe
expect 0 "channels 0 to 1: /dev/zukel/d0ccb0 to d0ccb1, absent" "$sim" --layout count=2,channels=none info
expect 0 '"access": false, "access_error": "Permission denied", "fix": "only root may open it' \
    "$sim" --layout count=1,mode=0:0600 info --json
expect 1 '"probe": "refused"' "$sim" --layout count=1,mode=0:0600 info --json --probe
expect 2 "--layout: item 1 of \"host=mars\" is not understood (the keys: man tavci64-sim)" \
    "$sim" --layout host=mars info
# The diagnosis's wording: one absent channel, a run in the search's order.
expect 1 $'  channel 15 is absent; the search starts at channel 7\n  channels 7 down to 0 (/dev/zukel/d0ccb7 down to d0ccb0): held by another program' \
    "$sim" --layout count=16,channels=0-7+12,busy=0-7 send 41
# Every layout key that run takes is a global option too.
expect 1 $'held by another program (busy): wait until it closes the channel (fuser -v PATH shows which program)\n  channel 0 (/dev/zukel/d0ccb0): not accessible' \
    "$sim" --count 3 --busy 0-2 --refusing 0 --readiness off --capacity 1 send 41
expect 2 "TAVCI_SIM_LAYOUT: item 2 of \"busy=1,x\" is not understood" \
    env TAVCI_SIM_LAYOUT=busy=1,x "$sim" info
expect 4 "The receive fifo is empty" "$sim" --responder silent exchange 41
channel_line="character device, crw-rw-rw- root:root, you may open it"
expect 0 "channel 15: /dev/zukel/d0ccb15, $channel_line, probe: busy" \
    "$sim" --layout busy=15 info --probe
expect 0 "channel 14: /dev/zukel/d0ccb14, $channel_line, probe: free" \
    "$sim" --layout busy=15 info --probe
expect 0 "channel 13: /dev/zukel/d0ccb13, $channel_line, probe: refused (Permission denied)" \
    "$sim" --layout refusing=13 info --probe
expect 0 "channel 12: /dev/zukel/d0ccb12, character device, crw------- root:root, you may not open it (Permission denied)" \
    "$sim" --layout mode=12:0600 info

# JSON: it parses, and holds what the text says.
json_check() { # FILTER ARGS...: the filter is true of the output of ARGS
    local filter=$1
    shift
    if { "$@" 2>/dev/null || true; } | jq -e "$filter" >/dev/null; then passed=$((passed + 1)); else
        echo "FAIL: $* | jq '$filter'"
        "$@" 2>&1 | sed 's/^/    | /' | head -20
        failed=$((failed + 1))
    fi
}
json_check '.directory == "/dev/zukel" and .host == "native" and (.channels | length) == 16' \
    "$sim" info --json
json_check '.channels[12] | .access == false and .permissions == "0600" and .owner == "root"' \
    "$sim" --layout mode=12:0600 info --json
json_check '[.channels[] | .probe] == ["free", "busy", "refused"]' \
    "$sim" --layout count=3,busy=1,refusing=2 info --probe --json
json_check '.count_file.text == "a\"\\\u0001\u00ff" and .count_file.value == 0' \
    "$sim" --count $'a"\\\x01\xff' info --json
json_check '.status == 2 and .directory == null and .channels == []' "$sim" --host none info --json
json_check '.statuses == [{"argument": "0", "code": 0, "text": "Successful."},
                          {"argument": "-1", "code": 4294967295, "text": "Error code not supported."}]' \
    "$sim" status --json 0 -1
text=$("$sim" --layout mode=3-5:0600,busy=7 info --probe)
json=$("$sim" --layout mode=3-5:0600,busy=7 info --probe --json)
# shellcheck disable=SC2016
as_text='.channels[$n] | "\(.path), \(.type), \(.mode) \(.owner):\(.group), "
    + (if .access then "you may open it" else "you may not open it (\(.access_error))" end)
    + (if .probe == "refused" then ", probe: refused (\(.probe_error))" else ", probe: \(.probe)" end)'
for n in $(seq 0 15); do
    line=$(grep "^channel $n: " <<<"$text")
    facts=$(jq -r --argjson n "$n" "$as_text" <<<"$json")
    if [ "$line" = "channel $n: $facts" ]; then passed=$((passed + 1)); else
        echo "FAIL: text and JSON differ: '$line' vs 'channel $n: $facts'"; failed=$((failed + 1)); fi
done

# Names that imply the command.
ln -s "$(readlink -f "$sim")" "$work/tavci-status"
expect 0 "38: The target channel has been disconnected due to an adapter reset." \
    "$work/tavci-status" 38
expect 0 "usage: tavci-status [GLOBAL OPTIONS] [--json] CODE..." "$work/tavci-status" --help

# exchange's wait: 500 ms when none is given, else the one given; 0 does not wait.
while read -r wait shown; do
    # shellcheck disable=SC2046
    got=$("$sim" --trace 1 exchange $([ "$wait" = - ] || echo --wait "$wait") 41 2>&1 |
        sed -n 's/^TavCiRecv(.*WaitTime=\([^)]*\)).*/\1/p')
    if [ "$got" = "$shown" ]; then passed=$((passed + 1)); else
        echo "FAIL: exchange --wait $wait: the Recv waited '$got', not $shown"; failed=$((failed + 1)); fi
done <<'END'
- 500
0 0
1 1
2s 2000
forever -1
END

# Layout options of any length: the same text as an option and in TAVCI_SIM_LAYOUT.
list=$(seq -s + 0 299)
expect 0 "channel 299: /dev/zukel/d0ccb299, character device" "$sim" --count 300 --channels "$list" info
expect 0 "channel 299: /dev/zukel/d0ccb299, character device" \
    "$sim" --layout "count=300,channels=$list" info
expect 0 "channel 299: /dev/zukel/d0ccb299, character device" \
    env TAVCI_SIM_LAYOUT="count=300,channels=$list" "$sim" info
expect 2 "--channels: item 2 of \"channels=$list,x\" is not understood" \
    "$sim" --count 300 --channels "$list,x" info
expect 2 "--layout: item 1 of \"x\" is not understood" \
    env TAVCI_SIM_LAYOUT="count=3,busy=1" "$sim" --host esxi --layout x info

# The layout options in either order give the same host: every pair of them,
# with values that touch the same channels. The host is what info --probe
# --json shows and what a send and an exchange on it give.
layout_options=(
    "--host esxi" "--count 14" "--channels 8-11" "--refusing 11+13" "--busy 10+13"
    "--readiness off" "--responder silent" "--capacity 1"
    "--layout mode=9+12:0600,regular=8,fifo=12+13,user=7:7"
)
host_of() { # OPTIONS...: the host they lay out, as the tool sees it
    "$sim" "$@" info --probe --json 2>&1
    echo "info: $?"
    "$sim" "$@" send --shared 41 2>&1
    echo "send: $?"
    "$sim" "$@" --trace 1 exchange 4142 2>&1 | sed 's/Handle=[0-9a-f]*/Handle=H/'
    echo "exchange: ${PIPESTATUS[0]}"
}
for ((a = 0; a < ${#layout_options[@]}; a++)); do
    for ((b = a + 1; b < ${#layout_options[@]}; b++)); do
        # shellcheck disable=SC2086
        ab=$(host_of ${layout_options[a]} ${layout_options[b]})
        # shellcheck disable=SC2086
        ba=$(host_of ${layout_options[b]} ${layout_options[a]})
        if [ "$ab" = "$ba" ]; then passed=$((passed + 1)); else
            echo "FAIL: ${layout_options[a]} ${layout_options[b]} and the other order lay out different hosts:"
            diff <(echo "$ab") <(echo "$ba") | head -10 | sed 's/^/    | /'
            failed=$((failed + 1))
        fi
    done
done
# The same for the items of one layout text, and for a channel that is both listed and refused.
items=(host=both count=14 channels=8-11 refusing=11+13 busy=10+13 regular=9+12 fifo=11+12
    mode=10+12+13:0600 user=7:7 readiness=off responder=silent capacity=1)
for ((a = 0; a < ${#items[@]}; a++)); do
    for ((b = a + 1; b < ${#items[@]}; b++)); do
        if [ "$(host_of --layout "${items[a]},${items[b]}")" = "$(host_of --layout "${items[b]},${items[a]}")" ]
        then passed=$((passed + 1)); else
            echo "FAIL: the layout ${items[a]},${items[b]} and the other order differ"
            failed=$((failed + 1))
        fi
    done
done
expect 1 "channel 15 (/dev/zukel/d0ccb15): not accessible" "$sim" --refusing 15 --channels 15 send 41
expect 1 "channel 15 (/dev/zukel/d0ccb15): not accessible" "$sim" --channels 15 --refusing 15 send 41

# Each command's help lists its own exit statuses, and the overview all of them.
statuses_of() { # ARGS...: the codes the help's exit status lines give
    "$@" 2>&1 | sed -n '/^exit status/,$s/^ *\([0-9][0-9]*\) .*/\1/p' | tr '\n' ' '
}
while IFS='|' read -r command sim_codes real_codes; do
    # shellcheck disable=SC2086
    for tool in sim real; do
        want=$sim_codes
        [ "$tool" = sim ] || want=$real_codes
        [ "$want" != - ] || continue
        got=$(statuses_of "${!tool}" $command --help)
        if [ "$got" = "$want " ]; then passed=$((passed + 1)); else
            echo "FAIL: $tool $command --help lists the exit statuses '$got', not '$want'"
            failed=$((failed + 1))
        fi
    done
done <<'END'
|0 1 2 3 4 5 6|0 1 2 3 4 6
info|0 1 2 5 6|0 1 2 6
status|0 2 6|0 2 6
send|0 1 2 3 5 6|0 1 2 3 6
recv|0 1 2 3 4 5 6|0 1 2 3 4 6
exchange|0 1 2 3 4 5 6|0 1 2 3 4 6
capture|0 2 3 6 7 8 126 127|0 2 3 6 7 8 126 127
show|0 2 3 6|0 2 3 6
help|0 2 6|0 2 6
run|2 3 5 6 126 127|-
END
expect 0 "exit status: PROGRAM's own (128+N when signal N ended it), or:" "$sim" capture --help
expect 0 "exit status: PROGRAM's own (128+N when signal N ended it), or:" "$sim" run --help

# Why a message cannot be read.
expect 3 "cannot read $work/missing: No such file or directory" "$sim" send --file "$work/missing"
expect 3 "cannot read $work: Is a directory" "$sim" send --file "$work"
expect 3 "cannot read standard input: Bad file descriptor" sh -c "'$sim' send - <&-"
expect 3 "cannot read standard input: Bad file descriptor" sh -c "'$sim' exchange --file - <&-"
head -c 1048577 /dev/zero >"$work/big"
expect 3 "cannot read $work/big: more than 1048576 bytes, the longest message" \
    "$sim" send --file "$work/big"
expect 0 "sent 1048576 bytes" sh -c "head -c 1048576 /dev/zero | '$sim' send -"

# The real driver on a host without it.
if [ ! -e /dev/zukel ] && [ ! -e /vmfs/devices/char/vmkdriver ]; then
    expect 1 "no adapter: Unable to locate the device on this system. (status 2)" "$real" info
    expect 1 "neither /dev/zukel (native) nor /vmfs/devices/char/vmkdriver (ESXi)" "$real" info
    expect 1 "no adapter: Unable to locate the device on this system. (status 2)" "$real" send 41
    expect 0 "0: Successful." "$real" status 0
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
