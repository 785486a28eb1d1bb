#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The diagnosis library: its arguments and threads, a count far above the
# channel files (and healthy hosts with many channels, where it is not), a
# bounded scan whatever the count, the same text as the tool's and as info's,
# valid JSON, on the simulated adapter; and an application in C, C++ and
# Python explaining itself as nobody on real kernel objects in a private mount
# namespace (tests/e2e/run.sh). Every row runs under a limit of its address
# space (unless sanitized), and of its time.
#   diag_test.sh sim CLIENT_SIM TAVCI_SIM
#   diag_test.sh e2e BUILD_DIR E2E_CLIENT CLIENT EXAMPLE EXAMPLE_CXX EXAMPLE_PY CXX_WITH CXX_WITHOUT
# DIAG_PROGRAMS, when set, names the programs whose rows run (the Python
# interpreter runs apart: it cannot load a sanitized build).
set -uo pipefail
mode=$1
here=$(dirname "$0")
failed=0 passed=0

# shellcheck source=tests/keywords.sh
. "$here/../keywords.sh"
check() { check_keywords "$@"; }
# 256 MiB of address space: a scan that kept a verdict per channel of a count
# of 2^31-1 would need far more. A sanitizer reserves more than that itself.
limited=(prlimit --as=$((256 << 20)))

if [ "$mode" = sim ]; then
    client=$2 tool=$3
    grep -qE "__(asan|tsan)_init" "$client" && limited=()
    run() { # LAYOUT ARGS...
        local layout=$1
        shift
        TAVCI_SIM_LAYOUT=$layout timeout 20 "${limited[@]}" "$client" "$@" 2>&1
    }
    out=$(run count=1,mode=0:0600 api); check api $? 0 "$out" ""
    out=$(run count=4,mode=0:0600,mode=2:0660:0:100 threads); check threads $? 0 "$out" ""

    # ROW | LAYOUT | CLIENT ARGUMENTS | EXIT | KEY WORDS
    rows=$(cat <<'END'
huge|count=2147483647|explain 2 1|0|count file /sys/module/zukel/parameters/max_ccb holds "2147483647": channels 0 to 2147483646;  the count is far above the channel files present (the highest is channel 15): the search tests every eighth channel from 2147483646 down, one stat each, 268435454 absent before it finds channel 14, which makes TavCiCreate slow; the driver's max_ccb parameter is wrong;  the search starts at channel 14;  channels 14 down to 0 (/dev/zukel/d0ccb14 down to d0ccb0): opens now
huge-none|count=2147483647,channels=none|explain 2 1|0|(there are none): the search tests every eighth channel from 2147483646 down, one stat each, 268435456 absent before it falls below channel 0;/dev/zukel is empty
huge-reaches-0|count=1025,channels=0|explain 2 1|0|from 1024 down, one stat each, 128 absent before it reaches channel 0;  the search starts at channel 0
far|count=1000|explain 2 1|0|(the highest is channel 15): the search tests every eighth channel from 999 down, one stat each, 123 absent before it finds channel 15
near|count=513|explain 2 1|0|channels 512, 504, 496;are absent; the search starts at channel 8
near-65|count=520,channels=none,mode=0-6:0600|explain 2 1|0|!stops there;channels 519, 511, 503;  the search starts at the top of each group of 8: channels;/dev/zukel holds 7 entries
few-absent|count=1000,channels=none,mode=0-983:0600|explain 2 1|0|!far above;channels 999, 991 are absent; the search starts at channel 983;channels 983 down to 0 (/dev/zukel/d0ccb983 down to d0ccb0): not accessible
healthy-600|count=600,channels=none,mode=0-599:0600|explain 2 1|0|!far above;!max_ccb parameter is wrong;!absent;channels 599 down to 0 (/dev/zukel/d0ccb599 down to d0ccb0): not accessible: crw------- root:root
esxi-2000|host=esxi,count=2000,channels=none,mode=0-1999:0600|explain 2 1|0|!far above;!absent;channels 1999 down to 976 (/vmfs/devices/char/vmkdriver/zukel-d0ccb1999 down to zukel-d0ccb976): not accessible;  channels 975 down to 0 are not examined: only the 1024 highest channel files are
huge-top|count=2147483647,channels=0-15,mode=2147483646:0600|explain 2 1|0|channel 2147483646 (/dev/zukel/d0ccb2147483646): not accessible;  channels 2147483645 down to 16 (/dev/zukel/d0ccb2147483645 down to d0ccb16): absent;  channels 15 down to 0 (/dev/zukel/d0ccb15 down to d0ccb0): opens now
json-huge-top|count=2147483647,channels=0-15,mode=2147483646:0600|explain 2 1 - json|0|{"number": 2147483646, "path": "/dev/zukel/d0ccb2147483646", "present": true;{"number": 2147483645, "last": 16, "path": "/dev/zukel/d0ccb2147483645", "present": false;"channels_cut": null
json-esxi-2000|host=esxi,count=2000,channels=none,mode=0-1999:0600|explain 2 1 - json|0|"number": 976, "path";!"number": 975;"channels_cut": 975
only-2000|count=2001,channels=none,mode=2000:0600|describe|0|channels 0 to 1999: /dev/zukel/d0ccb0 to d0ccb1999, absent;channel 2000: /dev/zukel/d0ccb2000, character device, crw------- root:root, you may not open it (Permission denied);!not listed
json-only-2000|count=2001,channels=none,mode=2000:0600|describe json|0|{"number": 0, "last": 1999, "path": "/dev/zukel/d0ccb0", "present": false;{"number": 2000, "path": "/dev/zukel/d0ccb2000", "present": true;"channels_cut": null
edge-1024|count=1024,channels=none,mode=0-1023:0600|describe|0|channel 0: /dev/zukel/d0ccb0,;channel 1023: /dev/zukel/d0ccb1023,;!not listed
edge-1025|count=1025,channels=none,mode=0-1024:0600|describe|0|channel 0 is not listed: only the 1024 highest channel files are;channel 1: /dev/zukel/d0ccb1,;channel 1024: /dev/zukel/d0ccb1024,;!channel 0:
json-edge-1025|count=1025,channels=none,mode=0-1024:0600|explain 2 1 - json|0|"number": 1, "path";"channels_cut": 0;  channel 0 is not examined
describe-2000|host=esxi,count=2000,channels=none,mode=0-1999:0600|describe|0|channels 975 down to 0 are not listed: only the 1024 highest channel files are;channel 976: ;channel 1999: ;!channel 975:
describe-huge-top|count=2147483647,channels=0-15,mode=2147483646:0600|describe probe|0|channel 15: /dev/zukel/d0ccb15;channels 16 to 2147483645: /dev/zukel/d0ccb16 to d0ccb2147483645, absent;channel 2147483646: ;opened 16
open|count=4,channels=0-3|explain 3 1 4294967305|0|channel 9 (/dev/zukel/d0ccb9): absent;the driver has channels 0 to 3
open-past-2^31|count=4,channels=0-3|explain 3 1 2147483648|0|channel -2147483648 (/dev/zukel/d0ccb-2147483648): absent
open-minus-1|count=4,channels=0-3|explain 3 1 -1|0|channel -1 (/dev/zukel/d0ccb-1): absent
count-past-2^31|count=2147483648|explain 2 1|0|holds "2147483648", a negative count: the library gives up
count-past-2^32|count=4294967312,channels=0-15,busy=0-15|explain 2 1|0|holds "4294967312": channels 0 to 15;channels 15 down to 0 (/dev/zukel/d0ccb15 down to d0ccb0): held by another program (busy)
json|count=1,mode=0:0600|explain 2 1 - json|0|"call": "create";"status": 1, "status_text": "DADORUDU driver is not loaded.";"verdict": "not accessible: crw------- root:root;"fix": "only root may open it;"probe": "refused";"explanation": "  device directory: /dev/zukel (native host)\n
json-none|host=none|explain 1 2 - json|0|"call": "initialize";"status": 2;"directory": null;"channels": [],;"explanation": "  neither /dev/zukel (native) nor
describe|count=2,refusing=0-1|describe probe|0|channel 0: /dev/zukel/d0ccb0;opened 0
describe-free|count=2,refusing=1|describe probe json|0|"probe": "free";opened 1
END
)
    while IFS='|' read -r row layout args rc words; do
        # shellcheck disable=SC2086
        out=$(run "$layout" $args)
        check "$row" $? "$rc" "$out" "$words"
        if [ "${row#json}" != "$row" ] || [ "$row" = describe-free ]; then
            # shellcheck disable=SC2086
            json=$(TAVCI_SIM_LAYOUT=$layout "$client" $args 2>/dev/null)
            python3 -c 'import json, sys; json.load(sys.stdin)' <<<"$json"
            check "$row is JSON" $? 0 "$json" ""
        fi
    done <<<"$rows"

    # info lists what the diagnosis examines: the same channel files, with the
    # same access, from where the search starts (info adds those above it).
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavci-diag.XXXXXX")
    for layout in count=2001,channels=none,mode=2000:0600 host=esxi,count=2000,channels=none,mode=0-1999:0600 \
        count=2147483647,channels=0-15,mode=2147483646:0600 count=600,channels=none,mode=0-599:0600 \
        count=1031,channels=none,mode=0-1029:0600; do
        TAVCI_SIM_LAYOUT=$layout timeout 20 "$client" describe json >"$scratch/described" 2>/dev/null
        TAVCI_SIM_LAYOUT=$layout timeout 20 "$client" explain 2 1 - json >"$scratch/explained"
        out=$(python3 -c '
import json, sys
a, b = (json.load(open(name)) for name in sys.argv[1:])
start = max(c["number"] for c in b["channels"])
files = lambda d: sorted((c["number"], c["access"]) for c in d["channels"]
                         if c["present"] and c["number"] <= start)
sys.exit(files(a) != files(b) or a["channels_cut"] != b["channels_cut"])' \
            "$scratch/described" "$scratch/explained" 2>&1)
        check "info and the diagnosis agree on $layout" $? 0 "$out" ""
    done
    rm -r "$scratch"

    # The diagnosis writes no trace, whatever the trace setting.
    quiet=$(run host=none explain 1 2) traced=$(DIAG_TRACE=2 run host=none explain 1 2)
    check "no trace" "$([ "$quiet" = "$traced" ] && echo 0 || echo 1)" 0 "$traced" "neither /dev/zukel"

    # One diagnosis: the tool's lines after its status line are the library's text.
    while IFS='|' read -r layout tool_args client_args; do
        # shellcheck disable=SC2086
        from_tool=$("$tool" --layout "$layout" $tool_args 2>&1 >/dev/null | tail -n +2)
        # shellcheck disable=SC2086
        from_client=$(run "$layout" $client_args)
        if [ "$from_tool" = "$from_client" ] && [ -n "$from_client" ]; then
            passed=$((passed + 1))
        else
            echo "FAIL: $layout: the tool's diagnosis differs from the library's"
            diff <(echo "$from_tool") <(echo "$from_client") | sed 's/^/    | /'
            failed=$((failed + 1))
        fi
    done <<'END'
host=none|send 41|explain 1 2
count=1,mode=0:0600|send 41|explain 2 1
count=1,mode=0:0660:0:100|send --shared 41|explain 2 1 0
count=16,channels=5-7,busy=7,mode=6:0600,refusing=5|send 41|explain 2 1
count=-4|send 41|explain 2 1
count=4,channels=0-3|recv --channel 9|explain 3 1 9
END
    echo "$passed passed, $failed failed"
    [ "$failed" = 0 ]
    exit
fi

build=$2
export E2E_HOLDER=$3
# Named by the rows, through ${!name}.
# shellcheck disable=SC2034
client=$4 example=$5 example_cxx=$6 example_py=$7 cxx_with=$8 cxx_without=$9
out=$("$here/../e2e/run.sh" "$build" "$client" diag-dir-absent api 2>&1)
rc=$?
[ "$rc" = 0 ] || { echo "$out"; exit "$rc"; }

denied='not accessible: crw------- root:root; you are nobody (uid 65534), group nogroup (65534), in no other group; only root may open it: run as root'
# ROW (the host of tests/e2e/run.sh diag-ROW) | PROGRAM | EXIT | KEY WORDS
rows=$(cat <<END
denied|example|1|explain: create: DADORUDU driver is not loaded. (status 1);  channel 0 (/dev/zukel/d0ccb0): $denied
denied|example_cxx|1|explain: tavci64::channel::create: DADORUDU driver is not loaded.;  channel 0 (/dev/zukel/d0ccb0): $denied
denied|example_py|1|explain: create: DADORUDU driver is not loaded. (status 1);  channel 0 (/dev/zukel/d0ccb0): $denied
group|example|1|not accessible: crw-rw---- root:users;join its group: sudo usermod -aG users nobody, then log in again
group|example_py|1|not accessible: crw-rw---- root:users;join its group: sudo usermod -aG users nobody
busy|example|1|channel 0 (/dev/zukel/d0ccb0): ;held by another program (busy): wait until it closes the channel
dir-channel|example|1|channel 0 (/dev/zukel/d0ccb0): a directory, not a character device, so not the driver's: remove it and reload the driver
count-garbage|example|1|holds "many", no number of channels; the library takes 24 channels;channels 23, 15, 7 are absent
count-garbage|example_py|1|holds "many", no number of channels
esxi-denied|example|1|device directory: /vmfs/devices/char/vmkdriver (ESXi host);  channel 0 (/vmfs/devices/char/vmkdriver/zukel-d0ccb0): $denied
busy|example_py|1|channel 0 (/dev/zukel/d0ccb0): ;held by another program (busy)
dir-channel|example_py|1|channel 0 (/dev/zukel/d0ccb0): a directory, not a character device
dir-absent|example|1|explain: initialize: Unable to locate the device on this system. (status 2);  neither /dev/zukel (native) nor /vmfs/devices/char/vmkdriver (ESXi) is a directory;is missing too: the zukel driver is not loaded
dir-absent|example_py|1|explain: init: Unable to locate the device on this system. (status 2);  /dev/zukel: absent
dir-absent|example_cxx|1|explain: tavci64::init: Unable to locate the device on this system.;  /vmfs/devices/char/vmkdriver: absent
count-huge|client explain 2 1|0|the count is far above the channel files present (the highest is channel 15);268435454 absent before it finds channel 14;  channels 14 down to 0 (/dev/zukel/d0ccb14 down to d0ccb0): a FIFO, not a character device
huge-top|client explain 2 1 - json|0|{"number": 2147483646, "path": "/dev/zukel/d0ccb2147483646", "present": true;{"number": 2147483645, "last": 16, "path": "/dev/zukel/d0ccb2147483645", "present": false;"channels_cut": null
huge-top|client explain 2 1|0|channel 2147483646 (/dev/zukel/d0ccb2147483646): not accessible;  channels 2147483645 down to 16 (/dev/zukel/d0ccb2147483645 down to d0ccb16): absent;  channels 15 down to 0 (/dev/zukel/d0ccb15 down to d0ccb0): a FIFO
healthy-600|client explain 2 1|0|!far above;!max_ccb parameter is wrong;!absent;  channels 599 down to 0 (/dev/zukel/d0ccb599 down to d0ccb0): $denied
esxi-2000|client explain 2 1|0|!far above;!absent;  channels 1999 down to 976 (/vmfs/devices/char/vmkdriver/zukel-d0ccb1999 down to zukel-d0ccb976): $denied;  channels 975 down to 0 are not examined: only the 1024 highest channel files are
only-2000|client explain 2 1|0|  channel 2000 (/dev/zukel/d0ccb2000): $denied;  channels 1999 down to 0 (/dev/zukel/d0ccb1999 down to d0ccb0): absent
unlisted-2000|client explain 2 1|0|  channel 2000 (/dev/zukel/d0ccb2000): $denied;  channels 1999 down to 977 (/dev/zukel/d0ccb1999 down to d0ccb977): absent;  channels 976 down to 0 are not examined: only the 1024 highest channels are, one by one, as the directory cannot be listed
unlisted-2000|client describe|0|channels 976 down to 0 are not listed: only the 1024 highest channels are, one by one, as the directory cannot be listed;channels 977 to 1999: /dev/zukel/d0ccb977 to d0ccb1999, absent;channel 2000: /dev/zukel/d0ccb2000, character device, crw------- root:root
unlisted-1023|client explain 2 1|0|  channel 1022 (/dev/zukel/d0ccb1022): $denied;  channels 1021 down to 0 (/dev/zukel/d0ccb1021 down to d0ccb0): absent;!not examined
unlisted-1024|client explain 2 1|0|  channel 1023 (/dev/zukel/d0ccb1023): $denied;  channels 1022 down to 0 (/dev/zukel/d0ccb1022 down to d0ccb0): absent;!not examined
unlisted-1025|client explain 2 1|0|  channel 1024 (/dev/zukel/d0ccb1024): $denied;  channels 1023 down to 1 (/dev/zukel/d0ccb1023 down to d0ccb1): absent;  channel 0 is not examined: only the 1024 highest channels are, one by one, as the directory cannot be listed
unlisted-1025|client describe json|0|{"number": 1, "path": "/dev/zukel/d0ccb1", "present": false;!{"number": 0,;"channels_cut": 0
unlisted-above|client describe|0|channels 0 to 14: /dev/zukel/d0ccb0 to d0ccb14, absent;channel 15: /dev/zukel/d0ccb15, character device;channels 16 to 519: /dev/zukel/d0ccb16 to d0ccb519, absent;!not listed
esxi-unlisted-1025|client explain 2 1|0|  channel 1024 (/vmfs/devices/char/vmkdriver/zukel-d0ccb1024): $denied;  channels 1023 down to 1 (/vmfs/devices/char/vmkdriver/zukel-d0ccb1023 down to zukel-d0ccb1): absent;  channel 0 is not examined: only the 1024 highest channels are, one by one, as the directory cannot be listed
unlisted-huge|client explain 2 1|0|  the search tests every eighth channel from 2147483646 down: the first 64 are absent, and /dev/zukel cannot be listed (Permission denied), so the diagnosis stops there
only-2000|client describe|0|channels 0 to 1999: /dev/zukel/d0ccb0 to d0ccb1999, absent;channel 2000: /dev/zukel/d0ccb2000, character device, crw------- root:root, you may not open it (Permission denied)
groups-100|example|1|not accessible: crw-rw---- root:grüppe; you are nobody (uid 65534), group nogroup (65534), also in gid (1001), gid (1002), gid (1003), gid (1004), gid (1005), gid (1006), gid (1007), gid (1008) and 92 other groups; its mode allows you, so something else refuses: a read-only or nodev mount;!in no other group;!join its group
denied|cxx_with|1|what: [tavci64::channel::create: DADORUDU driver is not loaded.;  channel 0 (/dev/zukel/d0ccb0): not accessible;and join that group];explanation: [  device directory: /dev/zukel (native host);copy: same;status: 1
denied|cxx_without|1|what: [tavci64::channel::create: DADORUDU driver is not loaded.];explanation: []
names|client explain 2 1|0|/dev/zukel holds 2 entries: ;x?  channel 7 (d0ccb7): opens now;esc?[31m??2J?ü
off-grid|client describe|0|channels 951 down to 1 are not listed: only the 1024 highest channel files are;channel 0: /dev/zukel/d0ccb0, absent;channel 952: /dev/zukel/d0ccb952, absent;channel 953: /dev/zukel/d0ccb953, character device;channel 2999: /dev/zukel/d0ccb2999, character device;!channels 0 to
off-grid|client describe json|0|"channels_cut": null;"channels_cut_above": 951
denied|client threads|0|
denied|client api|0|
END
)
# A row's time and address space are bounded, whatever the count.
grep -qE "__(asan|tsan)_init" "$client" && limited=()
while IFS='|' read -r row program rc words; do
    read -r name args <<<"$program"
    if [ -n "${DIAG_PROGRAMS:-}" ] && ! grep -qw -- "$name" <<<"$DIAG_PROGRAMS"; then
        continue
    fi
    if [ ! -x "${!name}" ]; then
        echo "SKIP: $row $program: ${!name} was not built"
        continue
    fi
    # shellcheck disable=SC2086
    out=$(timeout 60 "${limited[@]}" "$here/../e2e/run.sh" "$build" "${!name}" "diag-$row" $args 2>&1 </dev/null)
    got=$?
    check "$row $program" "$got" "$rc" "$out" "$words"
done <<<"$rows"

# Every group in the JSON, and a group's name in UTF-8 as it is.
if [ -z "${DIAG_PROGRAMS:-}" ] || grep -qw client <<<"$DIAG_PROGRAMS"; then
    out=$("$here/../e2e/run.sh" "$build" "$client" diag-groups-100 explain 2 1 - json 2>&1 </dev/null)
    got=$?
    [ "$got" != 0 ] || out=$(python3 -c '
import json, sys
d = json.loads(sys.stdin.read())
groups, channel = d["user"]["groups"], d["channels"][0]
print("groups:", len(groups), 4242 in groups, "group:", channel["group"])' <<<"$out" 2>&1)
    check "groups-100 client explain json" "$got" 0 "$out" "groups: 100 True group: grüppe"
fi
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
