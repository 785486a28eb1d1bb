#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Without root a diag- scenario, which runs its program as nobody on device
# nodes, is skipped with its reason rather than failed. Run by root, it is
# tried as nobody (E2E_AS_USER), outside CI (where a skip is a failure).
#   user_skip_test.sh BUILD_DIR CLIENT
set -uo pipefail
out=$(env -u CI E2E_AS_USER=65534 "$(dirname "$0")/run.sh" "$1" "$2" diag-denied api 2>&1)
rc=$?
if [ "$rc" = 77 ] && [[ $out == SKIP:*needs\ root* ]] && [ "$(wc -l <<<"$out")" = 1 ]; then
    echo "$out"
    exit 0
fi
echo "FAIL: exit status $rc (expected 77, skipped, with its reason):"
echo "$out"
exit 1
