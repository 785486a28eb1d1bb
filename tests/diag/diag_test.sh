#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The diagnosis library: its arguments and threads, a count far above the
# channel files, the same text as the tool's and valid JSON, on the simulated
# adapter; and an application in C, C++ and Python explaining itself as nobody
# on real kernel objects in a private mount namespace (tests/e2e/run.sh).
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

if [ "$mode" = sim ]; then
    client=$2 tool=$3
    run() { # LAYOUT ARGS...
        local layout=$1
        shift
        TAVCI_SIM_LAYOUT=$layout timeout 20 "$client" "$@" 2>&1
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
denied|cxx_with|1|what: [tavci64::channel::create: DADORUDU driver is not loaded.;  channel 0 (/dev/zukel/d0ccb0): not accessible;and join that group];explanation: [  device directory: /dev/zukel (native host);copy: same;status: 1
denied|cxx_without|1|what: [tavci64::channel::create: DADORUDU driver is not loaded.];explanation: []
denied|client threads|0|
denied|client api|0|
END
)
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
    out=$(timeout 60 "$here/../e2e/run.sh" "$build" "${!name}" "diag-$row" $args 2>&1 </dev/null)
    got=$?
    check "$row $program" "$got" "$rc" "$out" "$words"
done <<<"$rows"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
