#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Plants known faults one at a time in a scratch copy of the tree, runs the
# normal test suite after each, and reports which faults the suite caught.
# It is not part of ./check: it shows whether the tests would notice the kinds
# of mistakes a user would hit on a real host.
#
#   tests/plant-faults.sh [NAME...]    (default: every fault in the table)
#
# The packaging and fresh-copy tests (labels dist and deb) are left out: they
# rebuild the tree themselves and test no behaviour the others do not.
#
# Exits 0 when every planted fault was caught.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-8}

# fault NAME FILE SED-SCRIPT: each one small change that still builds.
names=() files=() scripts=()
fault() { names+=("$1"); files+=("$2"); scripts+=("$3"); }
fault open-nonblocking src/driver/posix.cpp \
    's/open(path, flags | O_CLOEXEC)/open(path, flags | O_CLOEXEC | O_NONBLOCK)/'
fault open-inherited-by-exec src/driver/posix.cpp \
    's/open(path, flags | O_CLOEXEC)/open(path, flags)/'
fault open-not-exclusive src/channel/lifecycle.cpp \
    's/O_RDWR | O_EXCL/O_RDWR/'
fault pause-removed src/driver/posix.cpp \
    's/usleep(1000)/usleep(0)/'
fault pause-too-short src/driver/posix.cpp \
    's/usleep(1000)/usleep(100)/'
fault clock-in-nanoseconds src/driver/posix.cpp \
    's/\* 1000000 + ts.tv_nsec \/ 1000;/* 1000000000 + ts.tv_nsec;/'
fault clock-in-milliseconds src/driver/posix.cpp \
    's/\* 1000000 + ts.tv_nsec \/ 1000;/* 1000 + ts.tv_nsec \/ 1000000;/'
fault stat-is-lstat src/driver/posix.cpp \
    's/if (stat(path, &st)/if (lstat(path, \&st)/'
fault count-read-2-bytes src/driver/posix.cpp \
    's/n = read(fd, buf, cap);/n = read(fd, buf, cap < 2 ? cap : 2);/'
fault count-read-64-bytes src/driver/posix.cpp \
    's/n = read(fd, buf, cap);/n = read(fd, buf, cap < 64 ? cap : 64);/'
fault count-read-past-256 src/channel/lifecycle.cpp \
    's/char text\[257\];/char text[1025];/'
fault control-request-number src/driver/posix.cpp \
    's/ioctl(fd, request, arg)/ioctl(fd, request + 1, arg)/'
fault close-does-nothing src/driver/posix.cpp \
    's/void close_channel(int fd) { close(fd); }/void close_channel(int fd) { (void)fd; }/'
fault level-7-bits src/trace/trace.h \
    's/return setting() \& 0xffu;/return setting() \& 0x7fu;/'
fault limit-7-bits src/trace/dump.cpp \
    's/(setting >> 8) \& 0xffu/(setting >> 8) \& 0x7fu/'
fault width-7-bits src/trace/dump.cpp \
    's/(setting >> 16) \& 0xffu/(setting >> 16) \& 0x7fu/'
fault create-size-unsigned src/trace/trace.cpp \
    's/SendPacketSize=%d/SendPacketSize=%u/'
fault send-waittime-zero src/channel/transfer.cpp \
    's/transfer_done("Send", Handle, status, WaitTime != nullptr ? \*WaitTime : 0)/transfer_done("Send", Handle, status, WaitTime != nullptr ? 0 : 0)/'
fault dump-level-once-per-row src/trace/dump.cpp \
    '/p_ = format_line(p_, kCells.hex/{n;N;d}'
fault status-text-changed src/status/status.cpp \
    's/only supports polling\./only supports polling/'
fault is-dir-takes-block-device src/channel/discovery.cpp \
    's/(mode \& S_IFMT) == S_IFDIR/(mode \& S_IFDIR) == S_IFDIR/'
fault descriptor-0-is-failure src/channel/lifecycle.cpp \
    '/open_channel(path.set(/{n;s/if (fd >= 0)/if (fd > 0)/}'
fault wait-start-unset-for-1-ms src/channel/transfer.cpp \
    's/start = timeout > 0 ?/start = timeout > 1 ?/'
fault wait-start-lag-ignored src/driver/posix.cpp \
    's/return std::max(2 \* tick, now + tick);/return std::min(int64_t{0}, now + tick);/'
fault wait-start-lag-added src/channel/wait.h \
    's/waited = now_us - start_us - lag_us;/waited = now_us - start_us + lag_us;/'
fault interrupted-wait-cut-short src/channel/transfer.cpp \
    's/if (r >= 0 || errno != EINTR)/if (r >= 0 || errno == EINTR || true)/'
fault no-restart-after-signal src/channel/transfer.cpp \
    's/} while (r < 0 \&\& errno == EINTR);/} while (false);/'
fault one-attempt-too-many src/channel/transfer.cpp \
    's/attempts = wait \/ 2000 + 1;/attempts = wait \/ 2000 + 2;/'
fault busy-write-is-lost src/channel/transfer.cpp \
    's/errno == EBUSY ? TAVCI_SEND_FIFO_FULL/errno == EAGAIN ? TAVCI_SEND_FIFO_FULL/'
fault control-retry-is-lost src/channel/transfer.cpp \
    's/report(Error, errno == EAGAIN ? TAVCI_RECV_FIFO_EMPTY/report(Error, errno == EBUSY ? TAVCI_RECV_FIFO_EMPTY/'
fault failed-probe-trusts-poll src/channel/lifecycle.cpp \
    's/poll_input(fd, 0) == 0)/poll_input(fd, 0) <= 0)/'
fault open-skips-readiness-probe src/channel/lifecycle.cpp \
    '/^    probe_readiness(fd);$/{N;/new_handle/s/^    probe_readiness(fd);\n//}'

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavci-faults.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# The tree as it stands, committed or not, without build output.
git -C "$src" ls-files -z --cached --others --exclude-standard |
    tar -C "$src" --null -T - -cf - | tar -C "$scratch" -xf -
cd "$scratch"
echo "scratch copy: $scratch"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" >/dev/null
suite=(ctest --preset default -j "$jobs" --timeout 120 -LE 'dist|deb')
"${suite[@]}" >test.log 2>&1 || {
    echo "the suite fails without any fault planted:" >&2
    grep -E '^[[:space:]]*[0-9]+ - ' test.log >&2
    exit 2
}

caught=0 missed=0 unplanted=0
missed_names=()
for i in "${!names[@]}"; do
    name=${names[i]} file=${files[i]} script=${scripts[i]}
    if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then
        continue
    fi
    cp "$file" "$file.orig"
    sed -i -e "$script" "$file"
    if cmp -s "$file" "$file.orig"; then
        printf '%-28s NOT PLANTED (the edit matched nothing)\n' "$name"
        unplanted=$((unplanted + 1))
    elif ! cmake --build --preset default -j "$jobs" >build.log 2>&1; then
        printf '%-28s NOT PLANTED (does not build)\n' "$name"
        unplanted=$((unplanted + 1))
    elif "${suite[@]}" >test.log 2>&1; then
        printf '%-28s MISSED\n' "$name"
        missed=$((missed + 1))
        missed_names+=("$name")
    else
        failing=$(sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) (.*/\1/p' test.log)
        failed=$(printf '%s\n' "$failing" | grep -c . || true)
        first=$(printf '%s\n' "$failing" | head -3 | paste -sd, -)
        printf '%-28s caught by %3d tests (%s ...)\n' "$name" "$failed" "$first"
        caught=$((caught + 1))
    fi
    mv "$file.orig" "$file"
    touch "$file" # newer than what the fault built, so it is built again
done
# Leave the scratch build as it was, in case it is kept for a look.
cmake --build --preset default -j "$jobs" >/dev/null 2>&1 || true

echo "$caught caught, $missed missed, $unplanted not planted"
[ "$missed" -eq 0 ] && [ "$unplanted" -eq 0 ]
