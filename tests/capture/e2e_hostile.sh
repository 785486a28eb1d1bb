# SPDX-License-Identifier: MIT
# Sourced by e2e_test.sh (its helpers and variables): programs that treat the
# capture module roughly, on real kernel objects.

# A signal handler that calls the library, interrupting its own thread at any
# point, also while the module writes that thread's record: every call, and the
# program's output and status stay as without capture (they used to hang).
for call in initialize create open send recv ioctl close; do
    capture "timer-$call" native "$hostile" timer "$call"
    capinfos -c -M "$work/timer-$call.pcapng" >/dev/null 2>&1 && ok ||
        fail "timer-$call: capinfos reads the file"
done

# Buffers the program describes loosely: 16 bytes before memory that cannot be
# read, and a longer Length, on a channel that takes any message unread (a null
# device; it refuses the control request). The program is unchanged, the
# record keeps the 16 bytes that are there, and the file reads.
while read -r call length kept; do
    name=loose-$call-$length
    # Under AddressSanitizer the library's own write of the loose buffer may be
    # reported, with or without capture: the program's fault, not the module's.
    # Whether it is depends on what the layout puts past the buffer, which
    # differs from run to run: a Send's rows are not compared there at all.
    if [ "$call" = send ] && grep -q __asan_init "$hostile"; then
        echo "$name: the library's write of it is watched by AddressSanitizer; not compared"
        continue
    fi
    printf '#!/bin/sh\nexec %s loose %s %s\n' "$hostile" "$call" "$length" >"$work/$name.probe"
    chmod +x "$work/$name.probe"
    probe=$(E2E_WRAPPER=$work/$name.probe "$run" "$build" "$client" counted-attempts 2>&1 </dev/null)
    if grep -q AddressSanitizer <<<"$probe"; then
        echo "$name: the library's write of it is reported by AddressSanitizer; not compared"
        continue
    fi
    capture "$name" counted-attempts "$hostile" loose "$call" "$length"
    same "$name: the record" "$(calls --channel 15 "$work/$name.pcapng" | grep " ${call^} ")" \
        "$kept"
    same "$name: its bytes" "$("$tool" show --json --channel 15 "$work/$name.pcapng" |
        grep "\"call\":\"${call^}\"" | sed 's/.*"data":"\([0-9a-f]*\)".*/\1/')" \
        "$(printf 'sixteen bytes ok' | od -An -tx1 | tr -d ' \n')"
    same "$name: capinfos" "$(capinfos -M -c -T -r "$work/$name.pcapng" 2>&1 | cut -f2)" 4
done <<EOF
send 17 15 Send 17 0 Successful. length 17 (16 kept)
send 4096 15 Send 4096 0 Successful. length 4096 (16 kept)
send 100000 15 Send 100000 0 Successful. length 100000 (16 kept)
send 4294967296 15 Send 2147479552 0 Successful. length 4294967295 (16 kept)
ioctl 4096 15 Ioctl -1 38 The target channel has been disconnected due to an adapter reset. length 4096 (16 kept)
ioctl 1000000 15 Ioctl -1 38 The target channel has been disconnected due to an adapter reset. length 1000000 (16 kept)
EOF

# A wait the library does not read (a Send's, unless it traces; an Ioctl's
# without a handle) is not read by the module either: the program is unchanged.
capture stale counted-attempts "$hostile" stale
same "stale: the records" "$(calls "$work/stale.pcapng" | grep -cE ' (Send|Ioctl) ')" 2

# A failed Create or Open records what each channel's open answered: here
# channels 15 and 14 refuse the user (mode 0600, run as nobody), the rest are
# absent. tavci show, its JSON and the dissector give it.
mkdir -m 1777 "$work/nobody"
chmod 755 "$work"
while read -r name opens json args; do
    opens=${opens//_/ }
    file=$work/nobody/$name.pcapng
    # shellcheck disable=SC2086
    "$run" "$build" "$tool" diag-denied-15-14 $args >"$work/$name.plain" 2>&1
    plain_rc=$?
    # Where nobody cannot be had these rows alone skip; the test then reports a skip.
    [ "$plain_rc" = 77 ] && { cat "$work/$name.plain"; skipped=1; break; }
    # shellcheck disable=SC2086
    TAVCI_CAPTURE_MODULE=$build/capture/libtavci64-capture.so "$run" "$build" "$tool" \
        diag-denied-15-14 capture -w "$file" -- "$tool" $args >"$work/$name.out" 2>&1
    same "$name: exit status under capture" "$?" "$plain_rc"
    same "$name: output under capture" "$(grep -v '^tavci capture: ' "$work/$name.out")" \
        "$(cat "$work/$name.plain")"
    case $(calls "$file" | sed -n 2p) in
    *" channels: $opens") ok ;;
    *) fail "$name: tavci show" "$(calls "$file")" ;;
    esac
    case $("$tool" show --json "$file" | sed -n 2p) in
    *",\"opens\":$json,\"opens_cut\":false,"*) ok ;;
    *) fail "$name: tavci show --json" "$("$tool" show --json "$file")" ;;
    esac
    same "$name: the dissector" "$(fields "$file" tavci.opens -Y'tavci.call == 2 || tavci.call == 3')" \
        "$opens"
done <<'EOF'
create 15-14_EACCES,_13-0_absent [{"first":15,"last":14,"errno":13,"answer":"EACCES"},{"first":13,"last":0,"errno":2,"answer":"absent"}] send 41
open 15_EACCES [{"first":15,"last":15,"errno":13,"answer":"EACCES"}] send --channel 15 41
EOF

