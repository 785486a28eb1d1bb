#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The capture module on the shared simulated adapter (no root, no device):
# programs behave the same with and without it, tavci capture and tavci show
# do what they say, threads and fork keep their records apart, a SIGKILL
# leaves a readable file, and bad files are refused.
#   preload_test.sh TAVCI LIBTAVCI64_SIM_SO LIBTAVCI64_CAPTURE_SO THREADS_PROGRAM DISSECTOR
set -uo pipefail
tool=$1 sim=$2 module=$3 threads=$4 lua=$5
export TAVCI_CAPTURE_MODULE=$module
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/checks.sh"

on_sim() { LD_PRELOAD=$sim TAVCI_SIM_LAYOUT=${layout:-} "$@"; }

# --- the program sees no difference --------------------------------------
# Handle addresses in the trace move with the address space layout.
addresses() { sed 's/Handle=[0-9a-f]*/Handle=X/'; }
for args in "--trace 2 exchange 48656c6c6f" "recv --wait 5" "send --channel 99 00"; do
    layout=responder=silent
    # shellcheck disable=SC2086
    on_sim "$tool" $args >"$work/plain.out" 2>"$work/plain.err"
    plain_rc=$?
    # shellcheck disable=SC2086
    on_sim "$tool" capture -w "$work/same.pcapng" -- "$tool" $args >"$work/out" 2>"$work/err"
    captured_rc=$?
    plain=$(addresses <"$work/plain.out") captured=$(addresses <"$work/out")
    same "output of tavci $args under capture" "$captured" "$plain"
    same "errors of tavci $args under capture" "$(grep -v '^tavci capture: ' "$work/err")" \
        "$(cat "$work/plain.err")"
    same "exit status of tavci $args under capture" "$captured_rc" "$plain_rc"
    [ "$args" != "recv --wait 5" ] || same "recv's exit status" "$plain_rc" 4
done
layout=

# errno after each call, as the library left it.
same "errno under capture" "$(on_sim "$tool" capture -w "$work/e.pcapng" -- "$threads" errno 2>/dev/null)" \
    "$(on_sim "$threads" errno)"

# --- tavci capture and tavci show -----------------------------------------
out=$(on_sim "$tool" capture -w "$work/x.pcapng" -- "$tool" exchange 48656c6c6f 2>&1 >/dev/null |
    grep '^tavci capture: ')
same "capture summary" "$out" "tavci capture: 5 calls captured in $work/x.pcapng"
# The simulated adapter's device path, as on a real host.
same "show" "$(calls "$work/x.pcapng")" "- Initialize 0 0 Successful.
15 Create 0 0 Successful. /dev/zukel/d0ccb15
15 Send 5 0 Successful. length 5
15 Recv 5 0 Successful. length 5, wait 500 ms
15 Close 0 0 Successful."
same "show's header" "$("$tool" show "$work/x.pcapng" | head -1 | tr -s ' ')" \
    " TIME PID/TID DURATION CHAN CALL RESULT STATUS"
same "show's duration column" "$("$tool" show "$work/x.pcapng" | awk 'NR > 1 && $3 !~ /^[0-9]+\.[0-9][0-9][0-9]ms$/')" ""
same "show -x dumps in the library's format" "$("$tool" show -x --channel 15 "$work/x.pcapng" |
    sed -n '4,7p')" "$(printf 'Length: 5 (0005)\n0000:\t48 65 6c 6c 6f   \n0000:\t H  e  l  l  o   \n\n')"
same "show --dump, as recv and exchange spell it, is -x" \
    "$("$tool" show --dump --channel 15 "$work/x.pcapng")" "$("$tool" show -x --channel 15 "$work/x.pcapng")"
same "show --dump and --json" "$("$tool" show --dump --json "$work/x.pcapng" 2>&1; echo "exit $?")" \
    "tavci: --dump and --json exclude each other (show [--dump | --json] [--channel N] [--pid N] FILE)
exit 2"
json=$("$tool" show --json "$work/x.pcapng" | sed -n 3p)
case $json in
'{"index":3,'*'"call":"Send","channel":15,"status":0,"status_text":"Successful.",'*'"data":"48656c6c6f"}') ok ;;
*) fail "show --json" "$json" ;;
esac
same "show --channel" "$("$tool" show --channel 15 "$work/x.pcapng" | wc -l)" 5
same "show --pid of another process" "$("$tool" show --pid 1 "$work/x.pcapng" 2>&1; echo "exit $?")" \
    "tavci show: $work/x.pcapng: no calls match
exit 0"
same "show --channel of no call" "$("$tool" show --json --channel 3 "$work/x.pcapng" 2>&1; echo "exit $?")" \
    "tavci show: $work/x.pcapng: no calls match
exit 0"

# Exit status and LD_PRELOAD pass through; --append adds a section.
on_sim "$tool" capture -w "$work/x.pcapng" --append -- sh -c 'exit 7' 2>"$work/err"
same "exit status passed through" "$?" 7
same "append counts only its own calls" "$(cat "$work/err")" \
    "tavci capture: 0 calls captured in $work/x.pcapng
tavci capture: sh never called libtavci64.so.3 through the capture module: it did not load the library, or loaded it without the preload (statically linked, or through dlopen)"
same "one call" "$(on_sim "$tool" capture -w "$work/one.pcapng" -- "$tool" info 2>&1 >/dev/null)" \
    "tavci capture: 1 call captured in $work/one.pcapng"
on_sim "$tool" capture -w "$work/none.pcapng" -- true 2>/dev/null
same "show of no calls" "$("$tool" show "$work/none.pcapng" 2>&1; echo "exit $?")" \
    "tavci show: $work/none.pcapng: no calls recorded
exit 0"
same "a program that cannot be run: one message" \
    "$(on_sim "$tool" capture -w "$work/none.pcapng" -- "$work/absent" 2>&1; echo "exit $?")" \
    "tavci capture: cannot run $work/absent: No such file or directory
exit 127"
same "appended file keeps the first section" "$(calls "$work/x.pcapng" | wc -l)" 5
out=$(on_sim "$tool" capture -w "$work/x.pcapng" --snaplen 2 -- "$tool" exchange 48656c6c6f 2>&1)
same "snap length" "$(calls "$work/x.pcapng" | sed -n 3p)" "15 Send 5 0 Successful. length 5 (2 kept)"

# A message longer than what is put together per thread goes out in pieces, whole.
head -c 5000 /dev/zero | tr '\0' a >"$work/big"
on_sim "$tool" capture -w "$work/big.pcapng" -- "$tool" exchange --max 6000 --file "$work/big" >/dev/null 2>&1
same "a 5000-byte message" "$("$tool" show --json --channel 15 "$work/big.pcapng" |
    grep -E '"call":"(Send|Recv)"' | sed 's/.*"call":"\([A-Za-z]*\)".*"data":"\([0-9a-f]*\)".*/\1 \2/' |
    awk '{ d = $2; gsub(/61/, "", d); print $1, length($2), length(d) }')" "Send 10000 0
Recv 10000 0"

# A relative file name means the same file after the program changes directory.
mkdir "$work/rel"
(cd "$work/rel" && on_sim "$tool" capture -w r.pcapng -- sh -c "cd /; '$tool' exchange 00 >/dev/null; :" \
    2>/dev/null)
same "relative file name: a child in another directory" "$(cd "$work/rel" && ls | wc -l):$(calls "$work"/rel/r.pcapng.* | wc -l)" "2:5"

# --- a capture file that cannot be written --------------------------------
plain=$(on_sim "$tool" exchange 00 2>/dev/null)
# What the module says, without the tool's own "sent/received N bytes".
module_said() { grep -vE '^(sent|received) [0-9]+ bytes?$' "$work/err"; }
got=$(TAVCI_CAPTURE=/nonexistent/dir/x.pcapng LD_PRELOAD="$module $sim" "$tool" exchange 00 2>"$work/err")
same "unwritable capture file: program output" "$got" "$plain"
same "unwritable capture file: one line on stderr" "$(module_said)" \
    "libtavci64-capture: cannot open /nonexistent/dir/x.pcapng: No such file or directory; the program goes on without capture"
got=$(TAVCI_CAPTURE=/dev/full LD_PRELOAD="$module $sim" "$tool" exchange 00 2>"$work/err")
same "full capture file: program output" "$got" "$plain"
same "full capture file: one line on stderr" "$(module_said)" \
    "libtavci64-capture: cannot write /dev/full: No space left on device; the program goes on without capture"
"$tool" capture -w /nonexistent/dir/x.pcapng -- true 2>"$work/err"
same "tavci capture refuses an unwritable file" "$?:$(cat "$work/err")" \
    "3:tavci capture: cannot write /nonexistent/dir/x.pcapng: No such file or directory"

# The capture file takes no low descriptor number from the program (the
# module keeps two, the second to check the first before each write).
fds=$(on_sim "$tool" capture -w "$work/fd.pcapng" -- sh -c 'ls -l /proc/$$/fd/' 2>/dev/null |
    awk '$NF ~ /fd.pcapng$/ { print $(NF - 2) }')
low=$(awk '$1 < 900' <<<"$fds")
[ -n "$fds" ] && [ -z "$low" ] && ok || fail "capture file descriptors: '$fds'"

# --- the dissector's status texts are the library's ----------------------
same "dissector status texts" "$(sed -n '/^local statuses/,/^}/s/^ *\[\([0-9]*\)\] = "\(.*\)",$/\1: \2/p' "$lua")" \
    "$("$tool" status $(seq 0 40))"

# --- threads and fork -----------------------------------------------------
out=$(on_sim "$tool" capture -w "$work/t.pcapng" -- "$threads" run 2>&1)
children=("$work"/t.pcapng.*)
same "threads program" "$out" "ok
tavci capture: 409 calls captured in $work/t.pcapng
tavci capture: 8 calls captured in ${children[0]} (another process)"
# Each thread's records: Open, 50 exchanges, Close, on its own channel.
for t in 0 1 2 3; do
    channel=$((15 - t))
    same "thread $t's calls" "$(calls --channel $channel "$work/t.pcapng" | awk '{ print $2 }' |
        uniq -c | awk '{ printf "%s %s,", $1, $2 }')" "1 Open,$(printf '1 Send,1 Recv,%.0s' {1..50})1 Close,"
    tids=$("$tool" show --channel $channel "$work/t.pcapng" | awk 'NR > 1 { print $2 }' | sort -u | wc -l)
    same "thread $t on one thread id" "$tids" 1
done
same "main file holds the parent only" "$("$tool" show "$work/t.pcapng" | awk 'NR > 1 { print $2 }' |
    cut -d/ -f1 | sort -u | wc -l)" 1
children=("$work"/t.pcapng.*)
same "one child file" "${#children[@]}" 1
child_pid=${children[0]##*.}
same "child file: the child's calls" "$(calls "${children[0]}" | awk '{ print $1, $2 }' |
    tr '\n' ,)" "11 Open,11 Send,11 Recv,11 Send,11 Recv,11 Send,11 Recv,11 Close,"
same "child file: the child's pid" "$("$tool" show --pid "$child_pid" "${children[0]}" | wc -l)" 9

# --- SIGKILL in the middle ------------------------------------------------
on_sim "$tool" capture -w "$work/k.pcapng" -- "$threads" kill >/dev/null 2>&1
same "killed program's status" "$?" 137
n=$("$tool" show "$work/k.pcapng" | wc -l)
if [ "$n" -ge 800 ] && "$tool" show "$work/k.pcapng" >/dev/null; then ok; else
    fail "killed program's capture reads ($n calls)" "$("$tool" show "$work/k.pcapng" 2>&1 | tail -3)"
fi

# --- bad files ------------------------------------------------------------
good=$work/x.pcapng
: >"$work/empty"
echo "hello, this is text" >"$work/text"
printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00' >"$work/classic.pcap"
head -c -6 "$good" >"$work/truncated"
# The interface block's link type (offset 8 in the block after the section header).
shb=$(od -An -tu4 -j4 -N4 "$good" | tr -d ' ')
{ head -c $((shb + 8)) "$good"; printf '\x01\x00'; tail -c +$((shb + 11)) "$good"; } >"$work/ethernet"
# The first packet block's length made to point past the end of the file.
idb=$(od -An -tu4 -j$((shb + 4)) -N4 "$good" | tr -d ' ')
{ head -c $((shb + idb + 4)) "$good"; printf '\xf0\xff\xff\x00'; tail -c +$((shb + idb + 9)) "$good"; } >"$work/lying"
# A packet block cut after a length no record can have: no cut tail.
{ head -c $((shb + idb)) "$good"; printf '\x06\x00\x00\x00\xf0\xff\xff\x7f'; } >"$work/lying-cut"
mkfifo "$work/fifo"
# Far larger than memory, mostly a hole: refused after a few blocks.
truncate -s 64G "$work/sparse" && cp "$good" "$work/sparse-after-capture" &&
    truncate -s 64G "$work/sparse-after-capture" || fail "no sparse files here"
while read -r file reason; do
    out=$(timeout 10 "$tool" show "$work/$file" 2>"$work/err")
    rc=$?
    same "show $file: exit 3, one line, nothing on stdout" "$rc:$(wc -l <"$work/err"):$out" "3:1:"
    grep -qF "$reason" "$work/err" || fail "show $file: reason" "$(cat "$work/err")"
done <<'EOF'
empty empty file
text not a pcapng file
classic.pcap a classic pcap file
ethernet link type 1, not 147
lying is more than such a block can be
lying-cut is more than such a block can be
fifo not a regular file
sparse not a pcapng file
sparse-after-capture length 0 is not valid
nonexistent No such file or directory
. not a regular file
EOF

# Recorded text reaches the terminal escaped: a path with control characters.
on_sim "$tool" capture -w "$work/paths.pcapng" -- "$tool" exchange 00 >/dev/null 2>&1
LC_ALL=C sed 's/zukel/\x1b[2J\x07/' "$work/paths.pcapng" >"$work/escapes"
same "show escapes a path's control characters" \
    "$(calls "$work/escapes" | grep Create)" '15 Create 0 0 Successful. /dev/\x1b[2J\x07/d0ccb15'
same "show --json escapes them as JSON" \
    "$("$tool" show --json "$work/escapes" | grep -o '"path":"[^"]*"')" '"path":"/dev/\u001b[2J\u0007/d0ccb15"'

# A cut last block: the whole records before it, and one line about the rest.
out=$("$tool" show "$work/truncated" 2>"$work/err")
same "show truncated: exit 0 and one line" "$?:$(cat "$work/err")" \
    "0:tavci show: $work/truncated: the last block, at offset $(($(stat -c %s "$good") - 160)), is cut short: 154 of its 160 bytes are in the file; the 4 whole records before it are read"
same "show truncated: the whole records" "$(calls "$work/truncated" 2>/dev/null | awk '{ print $2 }' | tr '\n' ,)" \
    "Initialize,Create,Send,Recv,"

finish
