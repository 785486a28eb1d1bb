// SPDX-License-Identifier: MIT
// The real backend: direct system calls on the driver's files.
#include "driver/driver.h"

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
constexpr const char kCountFile[] = "/sys/module/zukel/parameters/max_ccb";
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

int control(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }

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

// Every wait with a time-out reads this before it starts. It is the precise
// clock, not the coarse one: that lags by up to a kernel tick, and a wait
// resumed after a signal would end that much before its time.
int64_t monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void *allocate_zeroed(size_t size) { return calloc(1, size); }

void release(void *p) { free(p); }

} // namespace tavci::driver
