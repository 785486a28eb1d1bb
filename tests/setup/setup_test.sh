#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/setup on a PATH where apt-get, sudo and id are stubs that record how
# they are called: with every package present it must not call apt at all;
# otherwise one update, then an install of exactly the missing packages, as
# root or through sudo, and a clear refusal with neither.
#   setup_test.sh SETUP PACKAGE_LIST
set -euo pipefail
setup=$1 list=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0

# stub NAME BODY: a command on the test's PATH that logs its arguments.
stub() {
    printf '#!%s\necho "%s $*" >>"%s/calls"\n%s\n' "$BASH" "$1" "$work" "$2" >"$work/bin/$1"
    chmod +x "$work/bin/$1"
}
# scenario NAME UID SUDO(yes/no) LIST STATUS EXPECTED_CALLS [APT_GET_STATUS]
scenario() {
    rm -rf "${work:?}/bin" "$work/calls"
    mkdir "$work/bin"
    for tool in dpkg-query env; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
    printf '#!%s\necho %s\n' "$BASH" "$2" >"$work/bin/id" && chmod +x "$work/bin/id"
    stub apt-get "exit ${7:-0}"
    [ "$3" = no ] || stub sudo 'exec "$@"'
    local rc=0
    PATH=$work/bin "$BASH" "$setup" "$4" >"$work/out" 2>&1 || rc=$?
    local calls
    calls=$(cat "$work/calls" 2>/dev/null || true)
    if [ "$rc" != "$5" ] || [ "$calls" != "$6" ]; then
        echo "FAIL: $1: exit $rc (expected $5); calls:"
        printf '%s\n' "$calls"
        echo "expected calls:"
        printf '%s\n' "$6"
        echo "output:"
        cat "$work/out"
        fails=$((fails + 1))
    fi
}

printf '# a comment\n\nbash  # the shell\ncoreutils\ntavci-no-such-package\ndpkg\n' >"$work/one-missing"
apt="apt-get -o DPkg::Lock::Timeout=600"
as_root="$apt update -qq
$apt install -y -qq --no-install-recommends tavci-no-such-package"

scenario "the project's list, all installed, as root" 0 yes "$list" 0 ""
scenario "the project's list, all installed, as a user" 1000 no "$list" 0 ""
scenario "one missing, as root" 0 yes "$work/one-missing" 0 "$as_root"
scenario "one missing, as a user with sudo" 1000 yes "$work/one-missing" 0 \
    "sudo env DEBIAN_FRONTEND=noninteractive $apt update -qq
$apt update -qq
sudo env DEBIAN_FRONTEND=noninteractive $apt install -y -qq --no-install-recommends tavci-no-such-package
$apt install -y -qq --no-install-recommends tavci-no-such-package"
scenario "one missing, as a user without sudo" 1000 no "$work/one-missing" 1 ""
grep -q "run this as root, or install sudo" "$work/out" || { echo "FAIL: no clear refusal"; fails=$((fails + 1)); }

scenario "apt-get update fails" 0 yes "$work/one-missing" 100 "$apt update -qq" 100

if [ "$fails" != 0 ]; then
    exit 1
fi
echo "setup: no apt call with every package present; missing ones installed once, as root or through sudo"
