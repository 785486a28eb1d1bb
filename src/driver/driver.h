// SPDX-License-Identifier: MIT
// The seam between the library and the channel driver. Everything the library
// asks of the operating system for its channels goes through these calls; the
// shared library links the POSIX backend, tests link a simulated driver.
//
// Calls report failure the POSIX way: -1 (or a null pointer) with errno set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace tavci::driver {

// Mode bits of path (stat, links followed); false when it cannot be examined.
bool stat_mode(const char *path, unsigned *mode);

int open_channel(const char *path, int flags);
void close_channel(int fd);
ssize_t read_channel(int fd, void *buf, size_t len);
ssize_t write_channel(int fd, const void *buf, size_t len);
// poll for POLLIN; the result of poll(2).
int poll_input(int fd, int timeout_ms);
// length is the caller's stated size of arg; the driver itself never sees it,
// but a simulated one that writes into arg keeps within it.
int control(int fd, unsigned long request, void *arg, uint64_t length);

// Reads at most cap bytes of the channel count file. Returns the count read,
// or -1 when the file cannot be opened or read.
ssize_t read_channel_count(char *buf, size_t cap);

// The 1 ms pause that follows a transfer.
void pause_after_transfer();

// Microseconds of the monotonic clock, read when a signal interrupted a wait,
// to learn how much of it remains. Finer than the waits themselves, so a
// resumed wait does not lose the part of a millisecond that had passed.
int64_t monotonic_us();

// The same clock as every wait with a time-out reads it when it starts: a
// cheap reading that may lag monotonic_us() by up to wait_start_lag_us(),
// never run ahead of it. Waits are rarely interrupted, so they do not pay for
// the precise clock up front.
int64_t wait_start_us();
int64_t wait_start_lag_us();

// The handle record's storage.
void *allocate_zeroed(size_t size);
void release(void *p);

} // namespace tavci::driver
