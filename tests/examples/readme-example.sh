#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README shows examples/sim_test.c in full (all but the comment lines
# that head it): the two must not drift apart.
#   readme-example.sh README EXAMPLE
set -euo pipefail
shown=$(awk '/^```c$/ { block = ""; inside = 1; next }
             /^```$/ && inside { if (block ~ /int main/ && block ~ /tavci_sim_reset/) printf "%s", block; inside = 0; next }
             inside { block = block $0 "\n" }' "$1")
# The example without the comment lines that head the file.
body=$(awk 'top && /^(\/\*|\/\/)/ { next } { top = 0; print }' top=1 "$2")
[ "$shown" = "$body" ] || {
    echo "the README's simulated-adapter example differs from $2:"
    diff <(printf '%s\n' "$shown") <(printf '%s\n' "$body")
    exit 1
}
