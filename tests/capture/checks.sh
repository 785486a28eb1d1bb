# SPDX-License-Identifier: MIT
# Sourced by the capture tests: counting checks, and the lines of tavci show
# without the columns that change from run to run.
failed=0 passed=0

ok() { passed=$((passed + 1)); }
fail() { # NAME [DETAILS]
    echo "FAIL: $1"
    [ -n "${2:-}" ] && sed 's/^/    | /' <<<"$2"
    failed=$((failed + 1))
}
same() { # NAME GOT EXPECTED
    if [ "$2" = "$3" ]; then ok; else fail "$1" "$(diff <(echo "$3") <(echo "$2"))"; fi
}
# The lines of tavci show without its header and the time, pid/tid and duration
# columns ($tool is tavci).
calls() { "$tool" show "$@" | awk 'NR > 1 { $1 = $2 = $3 = ""; sub(/^ +/, ""); print }'; }
# The summary line and the exit status.
finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" = 0 ]
}
