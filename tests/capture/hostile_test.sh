#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Capture must never change the program, on the shared simulated adapter:
# signals its own writes raise, a capture file that breaks (a pipe whose reader
# went), descriptors the program closes or reuses, fork then exec, messages
# longer than readers take; and what tavci capture says and refuses.
#   hostile_test.sh TAVCI LIBTAVCI64_SIM_SO LIBTAVCI64_CAPTURE_SO HOSTILE STATIC
set -uo pipefail
tool=$1 sim=$2 module=$3 hostile=$4 static=$5
export TAVCI_CAPTURE_MODULE=$module
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/checks.sh"
man=$(dirname "$0")/../../man/tavci-capture.1

on_sim() { LD_PRELOAD=$sim "$@"; }
# The module's and the tool's lines, apart from the program's.
ours() { grep -E '^(tavci capture|libtavci64-capture): ' "$1"; }

# --- the program goes on as without capture -------------------------------
# Each row: a name, and the program's command. It runs without capture, then
# under capture into a pipe whose reader leaves after 300 bytes (the later
# writes fail with EPIPE and raise SIGPIPE at the module's writing thread).
# Output and exit status must be the same, within a time limit (a program that
# calls the library from its SIGPIPE handler used to wait on the module's lock
# for good).
head -c 100000 /dev/zero >"$work/zeros"
while read -r name command; do
    # shellcheck disable=SC2086
    on_sim timeout 30 $command >"$work/plain" 2>/dev/null
    plain_rc=$?
    # shellcheck disable=SC2086
    on_sim timeout 30 "$tool" capture -w >(head -c 300 >/dev/null) -- $command >"$work/out" \
        2>"$work/err"
    rc=$?
    same "$name: exit status into a broken pipe" "$rc" "$plain_rc"
    same "$name: output into a broken pipe" "$(cat "$work/out")" "$(cat "$work/plain")"
    grep -qF "libtavci64-capture: cannot write /dev/fd/" "$work/err" ||
        fail "$name: the module says why it stopped" "$(cat "$work/err")"
    grep -qE "^tavci capture: /dev/fd/[0-9]+ is not a regular file: its calls are not counted$" \
        "$work/err" || fail "$name: tavci capture on a pipe" "$(cat "$work/err")"
done <<EOF
SIGPIPE-handler $hostile raised pipe
exchange-100000 $tool exchange --file $work/zeros --max 100000 --dump
EOF

# A file size limit that stops a write inside a record: the part written is
# taken back, so the file reads; SIGXFSZ does not reach the program. Nor does
# it where the limit is below the file's size when the program sets it, so
# that the next write starts past it.
for limit in 5000 100; do
    on_sim "$tool" capture -w "$work/l.pcapng" -- "$hostile" raised xfsz $limit >"$work/out" \
        2>"$work/err"
    same "file size limit $limit: the program" "$?:$(cat "$work/out")" "0:done, 0 handled"
    "$tool" show "$work/l.pcapng" >/dev/null 2>"$work/show-err"
    same "file size limit $limit: the file reads" "$?:$(cat "$work/show-err")" "0:"
done

# --- the program's own descriptors ----------------------------------------
# A program that closes every descriptor it did not open, as daemons do, and
# opens a file of its own on the number the capture file had, or any other
# (closefds); or puts a file of its own on either of the module's two
# descriptors, the second being how the first is checked before each write,
# or one open file of its own on both (replace). The file holds what the program wrote and nothing else; tavci
# capture tells why the capture stopped instead of guessing at static linking,
# or, where only the second was taken, records every call.
while read -r name mode number calls; do
    rm -f "$work/own"
    on_sim "$tool" capture -w "$work/c.pcapng" -- "$hostile" "$mode" "$work/own" "$number" \
        >"$work/out" 2>"$work/err"
    same "$name: exit status" "$?" 0
    same "$name: the program's file" "$(od -c "$work/own")" "$(printf 'mine\n' | od -c)"
    if [ "$calls" = stopped ]; then
        said="libtavci64-capture: $work/c.pcapng: recording stopped: the program closed the capture file's descriptor 900; the program goes on without capture
tavci capture: 0 calls captured in $work/c.pcapng
tavci capture: $work/c.pcapng: recording stopped: the program closed the capture file's descriptor 900"
    else
        said="tavci capture: $calls calls captured in $work/c.pcapng"
    fi
    same "$name: what tavci capture says" "$(ours "$work/err")" "$said"
done <<'EOF'
closed-then-900 closefds 900 stopped
closed-then-3 closefds 3 stopped
replaced-900 replace 900 stopped
replaced-901 replace 901 9
replaced-both replace 900,901 stopped
EOF

# A program that opens the capture file itself, by its name, and puts that
# open file on one of the two numbers: the module, which cannot tell which of
# the two is its own, neither writes through it (moving its offset) nor closes
# it, nor does a forked child close it. The program's "mine" comes first in
# the file, and its write succeeds, as does its child's.
for number in 900 901; do
    on_sim "$tool" capture -w "$work/c.pcapng" -- "$hostile" replace "$work/c.pcapng" "$number" \
        >"$work/out" 2>"$work/err"
    same "the capture file opened again on $number: the program" "$?:$(cat "$work/out")" \
        "0:fd $number"
    same "the capture file opened again on $number: the program's offset" \
        "$(head -c 5 "$work/c.pcapng" | od -c)" "$(printf 'mine\n' | od -c)"
    on_sim "$tool" capture -w "$work/c.pcapng" -- "$hostile" fork-replace "$work/c.pcapng" \
        "$number" >"$work/out" 2>"$work/err"
    same "the capture file opened again on $number: a forked child" "$?:$(cat "$work/out")" \
        "0:child ok"
done
rm -f "$work/c.pcapng"

# A FIFO renamed over the capture file before the program puts a file of its
# own on 900: the module, opening the capture file again by its name to end it
# with a note, does not wait for a reader that never comes.
rm -f "$work/own"
on_sim timeout 30 "$tool" capture -w "$work/c.pcapng" -- "$hostile" fifo-over "$work/c.pcapng" \
    "$work/own" 900 >"$work/out" 2>"$work/err"
same "a FIFO renamed over the capture file: exit status" "$?" 0
same "a FIFO renamed over the capture file: the program's file" "$(od -c "$work/own")" \
    "$(printf 'mine\n' | od -c)"
rm -f "$work/c.pcapng"

# Standard error replaced by a file of the program's: the module's message
# does not go there.
on_sim "$tool" capture -w "$work/c.pcapng" -- "$hostile" stderr "$work/own" >/dev/null 2>"$work/err"
same "stderr the program's own: its file" "$(od -c "$work/own")" "$(printf 'mine\n' | od -c)"

# --- fork, then exec -------------------------------------------------------
# The child's calls before it executes a new image stay in its file, before
# those of the new image, each image in its own section.
on_sim "$tool" capture -w "$work/f.pcapng" -- "$hostile" fork-exec >"$work/out" 2>"$work/err"
same "fork-exec: the program" "$?:$(cat "$work/out")" "0:child ok"
children=("$work"/f.pcapng.*)
same "fork-exec: one child file" "${#children[@]}" 1
same "fork-exec: the child's calls, before and after exec" "$(calls "${children[0]}" |
    awk '{ printf "%s,", $2 }')" "Send,Recv,Send,Recv,Send,Recv,Initialize,Open,Send,Recv,Send,Recv,Send,Recv,Close,"
same "fork-exec: two sections in the child's file" "$(grep -c "$hostile" <(strings "${children[0]}"))" 2

# A child's FILE.<pid> already there that is not a file of its own, as another
# user may put one beside a capture in a shared directory such as /tmp (a link
# to a file elsewhere, another user's file, a FIFO): never written through,
# truncated or waited on; that child goes on without capture, and says why.
# Each row: a name, the file that must stay as it was, and how the child plants
# FILE.<pid> before it executes the tool.
printf 'mine\n' >"$work/target"
cp "$work/target" "$work/others"
touch -d 2020-01-01 "$work/target" "$work/others"
chown 65534 "$work/others" 2>/dev/null
while read -r name kept plant; do
    [ "$name" = others ] && [ "$(stat -c %u "$work/others")" != 65534 ] && continue
    rm -f "$work"/p.pcapng*
    on_sim timeout 30 "$tool" capture -w "$work/p.pcapng" -- \
        sh -c "sh -c '$plant $work/p.pcapng.\$\$; exec \"$tool\" exchange 0102'" >"$work/out" 2>"$work/err"
    same "$name beside the capture: the program" "$?:$(cat "$work/out")" "0:0102"
    same "$name beside the capture: left as it was" "$(cat "$work/$kept")" mine
    grep -qE "^libtavci64-capture: cannot open $work/p\.pcapng\.[0-9]+: .*; the program goes on without capture$" \
        "$work/err" || fail "$name beside the capture: the module says why" "$(cat "$work/err")"
done <<EOF
link target ln -s $work/target
others others ln $work/others
fifo target mkfifo
EOF
# One of the capture file's own owner (which replay takes with it) is written.
if [ "$(stat -c %u "$work/others")" = 65534 ]; then
    rm -f "$work"/p.pcapng*
    cp -p "$work/others" "$work/p.pcapng"
    on_sim "$tool" capture -w "$work/p.pcapng" -- \
        sh -c "sh -c 'cp -p $work/others $work/p.pcapng.\$\$; exec \"$tool\" exchange 0102'" \
        >"$work/out" 2>"$work/err"
    same "the capture file's owner's beside it: the child's calls" \
        "$("$tool" show "$work"/p.pcapng.[0-9]* 2>&1 | grep -c ' Send ')" 1
fi

# --- messages longer than readers take ------------------------------------
# capinfos and tshark read packets of up to 262144 bytes: a record keeps at
# most 262016 message bytes after its 128-byte header, whatever --snaplen.
head -c 300000 /dev/zero >"$work/huge"
for snaplen in "" "--snaplen 1000000"; do
    # shellcheck disable=SC2086
    on_sim "$tool" capture -w "$work/big.pcapng" $snaplen -- "$tool" exchange --file "$work/huge" \
        --max 300000 --dump >/dev/null 2>&1
    same "300000 bytes ${snaplen:-at the default snap length}: tavci show" \
        "$(calls --channel 15 "$work/big.pcapng" | grep -E ' (Send|Recv) ')" \
        "15 Send 300000 0 Successful. length 300000 (262016 kept)
15 Recv 300000 0 Successful. length 300000 (262016 kept), wait 500 ms"
    if command -v capinfos >/dev/null; then
        same "300000 bytes ${snaplen:-at the default snap length}: capinfos" \
            "$(capinfos -M -c -T -r "$work/big.pcapng" 2>&1 | cut -f2)" 5
    fi
done

# --- what tavci capture says ----------------------------------------------
# A statically linked program never loads the module: the documented words,
# and a file that reads as a capture of no calls.
"$tool" capture -w "$work/s.pcapng" -- "$static" 2>"$work/err"
same "static program: exit status" "$?" 0
same "static program: what tavci capture says" "$(cat "$work/err")" \
    "tavci capture: 0 calls captured in $work/s.pcapng
tavci capture: $static never called libtavci64.so.3 through the capture module: it did not load the library, or loaded it without the preload (statically linked, or through dlopen)"
same "static program: tavci show" "$("$tool" show "$work/s.pcapng" 2>&1; echo "exit $?")" \
    "tavci show: $work/s.pcapng: no calls recorded
exit 0"

# --append only adds to a capture: anything else is refused before the
# program runs, with one line, and left as it was.
on_sim "$tool" capture -w "$work/good.pcapng" -- "$tool" info >/dev/null 2>&1
echo "some text" >"$work/text"
printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00' >"$work/classic.pcap"
shb=$(od -An -tu4 -j4 -N4 "$work/good.pcapng" | tr -d ' ')
{ head -c $((shb + 8)) "$work/good.pcapng"; printf '\x01\x00'; tail -c +$((shb + 11)) "$work/good.pcapng"; } \
    >"$work/ethernet.pcapng"
while read -r file reason; do
    cp "$work/$file" "$work/before"
    out=$(on_sim "$tool" capture -w "$work/$file" --append -- sh -c 'echo ran' 2>"$work/err")
    same "append to $file: exit 3, one line, the program not run" "$?:$(wc -l <"$work/err"):$out" "3:1:"
    case $(cat "$work/err") in
    "tavci capture: cannot append to $work/$file: "*"$reason"*) ok ;;
    *) fail "append to $file: the reason" "$(cat "$work/err")" ;;
    esac
    cmp -s "$work/before" "$work/$file" && ok || fail "append to $file: the file is left as it was"
done <<'EOF'
text not a pcapng file
classic.pcap a classic pcap file, not pcapng (not a libtavci64 capture)
ethernet.pcapng link type 1, not 147 (not a libtavci64 capture)
EOF

# Every exit status tavci capture gives is in its manual's EXIT STATUS.
statuses=$(sed -n '/^\.Sh EXIT STATUS/,/^\.Sh /p' "$man")
printf '#!/bin/sh\n' >"$work/not-executable"
while read -r expected command; do
    # shellcheck disable=SC2086
    eval "$command" >/dev/null 2>&1
    same "exit status of: $command" "$?" "$expected"
    case $expected in
    0 | 7 | 143) ;; # the program's own, and 128 plus the signal (below)
    *) grep -qw "$expected" <<<"$statuses" || fail "exit status $expected is not in tavci-capture(1)" ;;
    esac
done <<EOF
7 "$tool" capture -w "$work/e.pcapng" -- sh -c 'exit 7'
126 "$tool" capture -w "$work/e.pcapng" -- "$work/not-executable"
127 "$tool" capture -w "$work/e.pcapng" -- "$work/absent"
143 "$tool" capture -w "$work/e.pcapng" -- sh -c 'kill -TERM \$\$'
2 "$tool" capture -- true
2 "$tool" capture -w "$work/e.pcapng" --snaplen x -- true
3 "$tool" capture -w "$work/no/such/dir" -- true
3 "$tool" capture -w "$work/text" --append -- true
EOF
grep -q '128' <<<"$statuses" || fail "128 plus the signal is not in tavci-capture(1)"

finish
