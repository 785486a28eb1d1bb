#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Names of users and groups in info: the tool reads the user and group files
# itself where the name service would take its answer from them, and asks the
# service otherwise. One table of hosts, each laid out by bind mounts over
# /etc/nsswitch.conf, /etc/passwd and /etc/group in a private mount namespace;
# on each the names info gives for a set of ids must be getent's (which asks
# getpwuid and getgrgid).
#   names_test.sh TAVCI_SIM
set -uo pipefail

skip() {
    echo "SKIP: $1"
    exit 77
}

if [ "${1:-}" != --inside ]; then
    command -v unshare >/dev/null || skip "unshare (util-linux) is not installed"
    command -v getent >/dev/null || skip "getent is not installed"
    ns=(--mount)
    [ "$(id -u)" = 0 ] || ns=(--user --map-root-user --mount)
    unshare "${ns[@]}" --propagation private true 2>/dev/null || skip "cannot make a mount namespace"
    exec unshare "${ns[@]}" --propagation private -- "$BASH" "$0" --inside "$(readlink -f "$1")"
fi
sim=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0 passed=0

# The ids asked for: the user, then the owners of channels 0 to 3.
uids=(1000 0 1001 1000 4242)
gids=(100 0 200 100 4242)
layout="user=${uids[0]}:${gids[0]},channels=0-3"
for c in 0 1 2 3; do
    layout+=",mode=$c:0600:${uids[c + 1]}:${gids[c + 1]}"
done

# ROW | NSSWITCH.CONF | PASSWD | GROUP, lines separated by ';' (MEMBERS N: so
# many members m00001...) | what info gives for uid 1000 and gid 100 where it
# is not getent's, which retries with more room: a name of 255 bytes fits, one
# of 256 does not, from the files or the service, and the service's entry of a
# group must fit in 16 KiB (ERANGE).
long=$(printf '%0255d' 0)
rows=$(cat <<END
files first|passwd: files systemd;group: files systemd|root:x:0:0::/root:/bin/sh;alice:x:1000:100::/:/bin/sh;bob:x:1001:100::/:/bin/sh;alice2:x:1000:100::/:/bin/sh|root:x:0:;users:x:100:;staff:x:200:alice;users2:x:100:
files alone, short lines|passwd:files;group:files|root:x:0:0;alice:x:1000:100|root:x:0;users:x:100;staff:x:200
comments and blank lines|# users;passwd: files # local;;group:	files	systemd|# the users;;root:x:0:0::/root:/bin/sh;;alice:x:1000:100::/:/bin/sh|#;root:x:0:;;users:x:100:
service first|passwd: systemd files;group: systemd files|root:x:0:0::/root:/bin/sh;alice:x:1000:100::/:/bin/sh|root:x:0:;users:x:100:
action after files|passwd: files [NOTFOUND=return] systemd;group: files [SUCCESS=merge] systemd|root:x:0:0::/root:/bin/sh;alice:x:1000:100::/:/bin/sh|root:x:0:;users:x:100:;users2:x:100:
database named twice|passwd: systemd;passwd: files;group: files;group: files|root:x:0:0::/root:/bin/sh;alice:x:1000:100::/:/bin/sh|root:x:0:;users:x:100:
compat entries|passwd: files;group: files|+alice:x:1000:100::/:/bin/sh;root:x:0:0::/root:/bin/sh;-bob:x:1001:100::/:/bin/sh;carol:x:1001:100::/:/bin/sh|+users:x:100:;root:x:0:;users2:x:100:
lines read otherwise|passwd: files;group: files|  alice:x:1000:100::/:/bin/sh;dave:x:x1:100::/:/bin/sh;root:x:0:0::/root:/bin/sh;erin:x:1001:bad::/:/bin/sh;frank:x:1001:100::/:/bin/sh|users:x: 100:;root:x:0:;staff:x:+200:;grp:x:100:
carriage returns|passwd: files;group: files|root:x:0:0::/root:/bin/sh;alice:x:1000:100::/:/bin/sh|root:x:0:;users:x:100
ids absent|passwd: files;group: files|root:x:0:0::/root:/bin/sh|root:x:0:
255 bytes|passwd: files;group: files|u${long:1}:x:1000:100::/:/bin/sh|g${long:1}:x:100:
256 bytes|passwd: files;group: files|u$long:x:1000:100::/:/bin/sh|g$long:x:100:|null null
255 bytes, service|passwd: systemd files;group: systemd files|u${long:1}:x:1000:100::/:/bin/sh|g${long:1}:x:100:
256 bytes, service|passwd: systemd files;group: systemd files|u$long:x:1000:100::/:/bin/sh|g$long:x:100:|null null
members in 16 KiB, service|passwd: systemd;group: systemd files|root:x:0:0::/root:/bin/sh|root:x:0:;users:x:100:MEMBERS 900
members past 16 KiB, service|passwd: systemd;group: systemd files|root:x:0:0::/root:/bin/sh|root:x:0:;users:x:100:MEMBERS 3000|null null
END
)

# name_of DATABASE ID: getent's name, or null; the row's own for 1000 and 100.
name_of() {
    local line
    if [ -n "$own" ] && [ "$1:$2" = passwd:1000 ]; then
        echo "${own% *}"
    elif [ -n "$own" ] && [ "$1:$2" = group:100 ]; then
        echo "${own#* }"
    else
        line=$(getent "$1" "$2") && echo "\"${line%%:*}\"" || echo null
    fi
}

while IFS='|' read -r row nsswitch passwd group own; do
    if [ "${group#*MEMBERS }" != "$group" ]; then
        group=${group%MEMBERS *}$(seq -s, -f 'm%05g' 1 "${group#*MEMBERS }")
    fi
    for f in nsswitch.conf passwd group; do
        case $f in
        nsswitch.conf) text=$nsswitch ;;
        passwd) text=$passwd ;;
        group) text=$group ;;
        esac
        tr ';' '\n' <<<"$text" >"$work/$f"
        [ "$row" = "carriage returns" ] && sed -i 's/$/\r/' "$work/$f"
        mount --bind "$work/$f" "/etc/$f" || skip "cannot bind-mount over /etc/$f"
    done
    out=$("$sim" --layout "$layout" info --json 2>&1)
    got=$(sed -nE 's/.*"uid": ([0-9]+), "(name|owner)": ("[^"]*"|null), "gid": ([0-9]+), "group": ("[^"]*"|null).*/\1 \3 \4 \5/p' <<<"$out")
    want=
    for k in "${!uids[@]}"; do
        want+="${uids[k]} $(name_of passwd "${uids[k]}") ${gids[k]} $(name_of group "${gids[k]}")"$'\n'
    done
    if [ "$got" != "${want%$'\n'}" ]; then
        echo "FAIL: $row: info gives (uid name gid group)"
        sed 's/^/    | /' <<<"$got"
        echo "  where getent gives"
        sed 's/^/    | /' <<<"${want%$'\n'}"
        failed=$((failed + 1))
    else
        passed=$((passed + 1))
    fi
    for f in nsswitch.conf passwd group; do
        umount "/etc/$f"
    done
done <<<"$rows"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
