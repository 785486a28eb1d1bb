#!/usr/bin/env bash
# The README shows examples/sim_test.c in full (all but its first comment
# line): the two must not drift apart.
#   readme-example.sh README EXAMPLE
set -euo pipefail
shown=$(awk '/^```c$/ { block = ""; inside = 1; next }
             /^```$/ && inside { if (block ~ /int main/ && block ~ /tavci_sim_reset/) printf "%s", block; inside = 0; next }
             inside { block = block $0 "\n" }' "$1")
[ "$shown" = "$(tail -n +2 "$2")" ] || {
    echo "the README's simulated-adapter example differs from $2:"
    diff <(printf '%s\n' "$shown") <(tail -n +2 "$2")
    exit 1
}
