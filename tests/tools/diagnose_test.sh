#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tool's diagnosis when no channel can be had: one table of hosts, each
# row laid out on the simulated adapter, or on real kernel objects in a private
# mount namespace with the tool run as nobody (tests/e2e/run.sh).
#   diagnose_test.sh sim TAVCI_SIM
#   diagnose_test.sh e2e TAVCI BUILD_DIR E2E_CLIENT
set -uo pipefail
mode=$1 tool=$2
here=$(dirname "$0")
failed=0 passed=0
# shellcheck source=tests/keywords.sh
. "$here/../keywords.sh"

if [ "$mode" = e2e ]; then
    build=$3
    export E2E_HOLDER=$4
    # The namespace's own skip rules, before the table.
    out=$("$here/../e2e/run.sh" "$build" "$tool" diag-dir-absent status 0 2>&1)
    rc=$?
    [ "$rc" = 0 ] || { echo "$out"; exit "$rc"; }
fi

# ROW | SIMULATED LAYOUT | ARGUMENTS | EXIT | KEY WORDS (;-separated); info-ROW is laid out as ROW
rows=$(cat <<'END'
dir-absent|host=none,count=none|send 41|1|no adapter: Unable to locate the device on this system. (status 2);neither /dev/zukel (native) nor /vmfs/devices/char/vmkdriver (ESXi) is a directory;/dev/zukel: absent;is missing too: the zukel driver is not loaded
count-absent|count=none,channels=0-3|send 41|1|no channel: DADORUDU driver is not loaded. (status 1);max_ccb: missing (is the zukel module loaded?); the library takes 24 channels;channels 23, 15, 7 are absent;/dev/zukel holds 4 entries: d0ccb
count-garbage|count=many,channels=0-3|send 41|1|holds "many", no number of channels; the library takes 24 channels;channels 23, 15, 7 are absent
count-negative|count=-4,channels=0|send 41|1|holds "-4", a negative count: the library gives up
dir-empty|count=16,channels=none|send 41|1|channels 15, 7 are absent;/dev/zukel is empty
channel-absent|count=4,channels=0-3|send --channel 9 41|1|cannot open the channel: DADORUDU driver is not loaded. (status 1);channel 9 (/dev/zukel/d0ccb9): absent;the driver has channels 0 to 3
regular|count=1,channels=none,regular=0|send 41|1|channel 0 (/dev/zukel/d0ccb0): a regular file, not a character device;not accessible: -rw-r--r-- root:root
fifo|count=1,channels=none,fifo=0|recv|1|channel 0 (/dev/zukel/d0ccb0): a FIFO, not a character device;not accessible: prw-r--r-- root:root
denied|count=1,mode=0:0600|exchange 41|1|channel 0 (/dev/zukel/d0ccb0): not accessible: crw------- root:root;you are nobody (uid 65534), group nogroup (65534), in no other group;only root may open it
group|count=1,mode=0:0660:0:100|send --shared 41|1|not accessible: crw-rw---- root:users;join its group: sudo usermod -aG users nobody
esxi-denied|host=esxi,count=1,mode=0:0600|send 41|1|device directory: /vmfs/devices/char/vmkdriver (ESXi host);channel 0 (/vmfs/devices/char/vmkdriver/zukel-d0ccb0): not accessible
busy|count=1,busy=0|send 41|1|channel 0 (/dev/zukel/d0ccb0): ;held by another program (busy)
info-denied|count=1,mode=0:0600|info --probe|1|info: no channel opened;  only root may open it: run as root;channel count: 1 (from /sys/module/zukel/parameters/max_ccb);user: nobody (uid 65534, gid 65534);channel 0: /dev/zukel/d0ccb0, character device, crw------- root:root, you may not open it (Permission denied), probe: refused (Permission denied)
info-group|count=1,mode=0:0660:0:100|info --json|0|"permissions": "0660", "uid": 0, "owner": "root", "gid": 100, "group": "users", "access": false
only-2000|count=2001,channels=none,mode=2000:0600|send 41|1|no channel: DADORUDU driver is not loaded. (status 1);  channel 2000 (/dev/zukel/d0ccb2000): not accessible: crw------- root:root;  channels 1999 down to 0 (/dev/zukel/d0ccb1999 down to d0ccb0): absent
info-only-2000|count=2001,channels=none,mode=2000:0600|info|0|channel count: 2001 (from /sys/module/zukel/parameters/max_ccb);channels 0 to 1999: /dev/zukel/d0ccb0 to d0ccb1999, absent;channel 2000: /dev/zukel/d0ccb2000, character device, crw------- root:root, you may not open it (Permission denied);  only root may open it;!not listed
info-only-2000|count=2001,channels=none,mode=2000:0600|info --probe|1|channel 2000: /dev/zukel/d0ccb2000, character device, crw------- root:root, you may not open it (Permission denied), probe: refused (Permission denied);info: no channel opened
info-esxi-only-2000|host=esxi,count=2001,channels=none,mode=2000:0600|info|0|channels 0 to 1999: /vmfs/devices/char/vmkdriver/zukel-d0ccb0 to zukel-d0ccb1999, absent;channel 2000: /vmfs/devices/char/vmkdriver/zukel-d0ccb2000, character device, crw------- root:root, you may not open it (Permission denied)
esxi-only-2000|host=esxi,count=2001,channels=none,mode=2000:0600|send 41|1|  channel 2000 (/vmfs/devices/char/vmkdriver/zukel-d0ccb2000): not accessible: crw------- root:root
info-only-2000|count=2001,channels=none,mode=2000:0600|info --json|0|{"number": 0, "last": 1999, "path": "/dev/zukel/d0ccb0", "present": false, "error": "No such file or directory"};{"number": 2000, "path": "/dev/zukel/d0ccb2000", "present": true, "type": "character device", "mode": "crw-------";"channels_cut": null
info-above-start|count=1031,channels=none,mode=0-1029:0600|info|0|channel 0: /dev/zukel/d0ccb0, character device;channel 1022: /dev/zukel/d0ccb1022, character device;channel 1029: /dev/zukel/d0ccb1029, character device;channel 1030: /dev/zukel/d0ccb1030, absent;!not listed
info-above-start|count=1031,channels=none,mode=0-1029:0600|info --json|0|{"number": 0, "path": "/dev/zukel/d0ccb0", "present": true;{"number": 1029, "path": "/dev/zukel/d0ccb1029", "present": true;"channels_cut": null
info-esxi-above-start|host=esxi,count=1031,channels=none,mode=0-1029:0600|info|0|channel 0: /vmfs/devices/char/vmkdriver/zukel-d0ccb0, character device;channel 1029: /vmfs/devices/char/vmkdriver/zukel-d0ccb1029, character device;!not listed
END
)

while IFS='|' read -r row layout args rc words; do
    # shellcheck disable=SC2086
    if [ "$mode" = sim ]; then
        out=$("$tool" --layout "$layout" $args 2>&1 </dev/null)
    else
        out=$("$here/../e2e/run.sh" "$build" "$tool" "diag-${row#info-}" $args 2>&1 </dev/null)
    fi
    got=$?
    check_keywords  "$row $args ($mode)" "$got" "$rc" "$out" "$words"
    if [ "${args%--json}" != "$args" ]; then
        python3 -c 'import json, sys; json.loads(sys.stdin.read())' <<<"$out"
        check_keywords "$row $args ($mode) is JSON" $? 0 "$out" ""
    fi
done <<<"$rows"

# Without an adapter the explanation is the whole of standard error, byte for
# byte, for info and every command that initialises. ROW | /dev/zukel |
# /vmfs/devices/char/vmkdriver | the count file
if [ "$mode" = e2e ]; then
    while IFS='|' read -r row native esxi count; do
        want="tavci: no adapter: Unable to locate the device on this system. (status 2)
  neither /dev/zukel (native) nor /vmfs/devices/char/vmkdriver (ESXi) is a directory:
  /dev/zukel: $native
  /vmfs/devices/char/vmkdriver: $esxi
  /sys/module/zukel/parameters/max_ccb $count"
        for args in info "send 41" "exchange 41" recv; do
            # shellcheck disable=SC2086
            out=$("$here/../e2e/run.sh" "$build" "$tool" "diag-noadapter-$row" $args 2>&1 >/dev/null </dev/null)
            got=$?
            if [ "$got" = 1 ] && [ "$out" = "$want" ]; then
                passed=$((passed + 1))
            else
                echo "FAIL: noadapter-$row $args: exit $got (expected 1), standard error:"
                printf '    | %s\n' "${out//$'\n'/$'\n'    | }"
                failed=$((failed + 1))
            fi
        done
    done <<'END'
loop|cannot be examined: Too many levels of symbolic links|absent|is missing too: the zukel driver is not loaded (modprobe zukel)
closed|a regular file, not a directory|cannot be examined: Permission denied|is there: the zukel driver is loaded but has made no device directory (see its kernel messages: dmesg | grep zukel)
notdir|a FIFO, not a directory|cannot be examined: Not a directory|is there: the zukel driver is loaded but has made no device directory (see its kernel messages: dmesg | grep zukel)
END
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
