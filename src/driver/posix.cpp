// SPDX-License-Identifier: MIT
// The real backend: direct system calls on the driver's files.
#include "driver/driver.h"
#include "host/facts.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavci::driver {

namespace {
constexpr const char kCountFile[] = TAVCI_HOST_COUNT_FILE;
}

bool stat_mode(const char *path, unsigned *mode) {
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    *mode = st.st_mode;
    return true;
}

// Channels are closed on exec: a program the application starts must not keep
// an exclusive channel busy, nor read and write it. An application that means
// to hand a channel on clears FD_CLOEXEC itself.
int open_channel(const char *path, int flags) { return open(path, flags | O_CLOEXEC); }

void close_channel(int fd) { close(fd); }

ssize_t read_channel(int fd, void *buf, size_t len) { return read(fd, buf, len); }

ssize_t write_channel(int fd, const void *buf, size_t len) { return write(fd, buf, len); }

int poll_input(int fd, int timeout_ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms);
}

int control(int fd, unsigned long request, void *arg, uint64_t) { return ioctl(fd, request, arg); }

ssize_t read_channel_count(char *buf, size_t cap) {
    int fd = open(kCountFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n;
    do {
        n = read(fd, buf, cap);
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n;
}

void pause_after_transfer() { usleep(1000); }

namespace {
int64_t us_of(const struct timespec &ts) {
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
} // namespace

int64_t monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return us_of(ts);
}

// The coarse clock is the monotonic clock as the kernel last brought it up to
// date: a read of memory, a few nanoseconds against the precise clock's twenty
// or more. Where it is missing, the precise clock stands in and nothing lags.
int64_t wait_start_us() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0)
        clock_gettime(CLOCK_MONOTONIC, &ts);
    return us_of(ts);
}

// The kernel brings the coarse clock up to date once a tick (its resolution),
// by whole ticks, so it lags the precise clock by up to two ticks. Where it
// lags by more even now (its updates come late, as on a busy virtual
// machine), it may have lagged as much when the wait began: that and a tick.
int64_t wait_start_lag_us() {
    struct timespec res, coarse;
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) != 0 ||
        clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse) != 0)
        return 0;
    const int64_t tick = us_of(res) + (res.tv_nsec % 1000 != 0);
    const int64_t now = monotonic_us() - us_of(coarse) + 1;
    return std::max(2 * tick, now + tick);
}

void *allocate_zeroed(size_t size) { return calloc(1, size); }

void release(void *p) { free(p); }

} // namespace tavci::driver
