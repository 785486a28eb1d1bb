# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the table-driven tests: one row's outcome against its key words.
# The caller keeps the counts passed and failed; a row that exited 77 (the
# namespace fixture's skip) is reported as skipped.
#   check_keywords NAME EXIT WANTED_EXIT OUTPUT KEYS (;-separated, each a fixed text;
#   one that starts with ! must not be in the output)
check_keywords() {
    local name=$1 got=$2 rc=$3 out=$4 missing='' key keys
    if [ "$got" = 77 ]; then
        echo "SKIP: $name: $out"
        return
    fi
    IFS=';' read -ra keys <<<"$5"
    for key in "${keys[@]}"; do
        if [ "${key#!}" != "$key" ]; then
            ! grep -qF -- "${key#!}" <<<"$out" || missing+="    present: ${key#!}"$'\n'
        else
            grep -qF -- "$key" <<<"$out" || missing+="    missing: $key"$'\n'
        fi
    done
    if [ "$got" != "$rc" ] || [ -n "$missing" ]; then
        echo "FAIL: $name: exit $got (expected $rc)"
        printf '%s' "$missing"
        sed 's/^/    | /' <<<"$out"
        failed=$((failed + 1))
    else
        passed=$((passed + 1))
    fi
}
