# SPDX-License-Identifier: MIT
# Sourced by the tools' tests: counts, and the check of one command's run.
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
