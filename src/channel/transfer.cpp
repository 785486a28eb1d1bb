// SPDX-License-Identifier: MIT
// Moving messages over an open channel.
#include <cerrno>

#include "channel/state.h"
#include "channel/wait.h"
#include "driver/driver.h"
#include "trace/trace.h"

namespace {

// The driver's one control request.
constexpr unsigned long kControlRequest = 256;

// A wait time's low 32 bits, as the millisecond time-out of poll.
int timeout_of(uint64_t wait) { return static_cast<int>(static_cast<uint32_t>(wait)); }

// The rest of a wait that a signal interrupted, waited out.
[[gnu::cold, gnu::noinline]] int wait_out(int fd, int whole, int64_t start) {
    for (;;) {
        const int timeout =
            whole > 0 ? tavci::remaining_wait_ms(whole, start, tavci::driver::monotonic_us(),
                                                 tavci::driver::wait_start_lag_us())
                      : whole;
        const int r = tavci::driver::poll_input(fd, timeout);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

// Waits for input; a signal does not cut the wait short, the rest of it is waited.
// Inlined, like the driver's calls, so that no return of the library's own
// follows the system call before the transfer's.
[[gnu::always_inline]] inline int wait_for_input(int fd, int timeout) {
    const int64_t start = timeout > 0 ? tavci::driver::wait_start_us() : 0;
    const int r = tavci::driver::poll_input(fd, timeout);
    if (r >= 0 || errno != EINTR)
        return r;
    return wait_out(fd, timeout, start);
}

// Issues a driver call again when a signal interrupted it.
template <class Call> auto restarting(Call call) {
    decltype(call()) r;
    do {
        r = call();
    } while (r < 0 && errno == EINTR);
    return r;
}

void report(int *error, int status) {
    if (error != nullptr)
        *error = status;
}

// One receive on fd: the status, with the read's result in *count.
int receive(int fd, void *buffer, uint64_t length, uint64_t wait, int64_t *count) {
    uint64_t attempts = 1;
    if (wait != 0) {
        if (tavci::poll_supported.load(std::memory_order_relaxed) == 1) {
            if (wait_for_input(fd, timeout_of(wait)) == 0)
                return TAVCI_RECV_FIFO_EMPTY;
        } else {
            attempts = wait / 2000 + 1;
        }
    }
    for (;;) {
        const ssize_t r =
            restarting([&] { return tavci::driver::read_channel(fd, buffer, length); });
        *count = r;
        if (r >= 0)
            return TAVCI_SUCCESS;
        if (errno != EAGAIN)
            return TAVCI_CHANNEL_DISCONNECTED;
        if (--attempts == 0)
            return TAVCI_RECV_FIFO_EMPTY;
    }
}

} // namespace

// The transfers each start on a cache line of their own: where they happened
// to fall moved a waiting call's cost by as much as the library adds to it.
extern "C" {

[[gnu::aligned(64)]] int64_t TavCiSend(TavCiHandle *Handle, const void *Buffer, uint64_t Length,
                                       int *Error, const uint64_t *WaitTime) {
    int status = TAVCI_BAD_HANDLE;
    int64_t count = 0;
    if (Handle != nullptr) {
        count = restarting(
            [&] { return tavci::driver::write_channel(Handle->Descriptor, Buffer, Length); });
        if (count < 0) {
            status = errno == EBUSY ? TAVCI_SEND_FIFO_FULL : TAVCI_CHANNEL_DISCONNECTED;
        } else {
            tavci::driver::pause_after_transfer();
            status = TAVCI_SUCCESS;
        }
    }
    report(Error, status);
    if (tavci::trace::on()) {
        tavci::trace::transfer_done("Send", Handle, status, WaitTime != nullptr ? *WaitTime : 0);
        tavci::trace::dump(Buffer, Length);
    }
    return count;
}

[[gnu::aligned(64)]] int64_t TavCiRecv(TavCiHandle *Handle, void *Buffer, uint64_t Length,
                                       int *Error, const uint64_t *WaitTime) {
    const uint64_t wait = WaitTime != nullptr ? *WaitTime : 0;
    int status = TAVCI_BAD_HANDLE;
    int64_t count = 0;
    if (Handle != nullptr) {
        status = receive(Handle->Descriptor, Buffer, Length, wait, &count);
        tavci::driver::pause_after_transfer();
    }
    report(Error, status);
    if (tavci::trace::on()) {
        tavci::trace::transfer_done("Recv", Handle, status, wait);
        tavci::trace::dump(Buffer, Length);
    }
    return count;
}

[[gnu::aligned(64)]] int64_t TavCiIoctl(TavCiHandle *Handle, void *Buffer, uint64_t Length,
                                        int *Error, const uint64_t *WaitTime) {
    if (Handle == nullptr) {
        report(Error, TAVCI_BAD_HANDLE);
        return 0;
    }
    const int fd = Handle->Descriptor;
    if (WaitTime != nullptr && *WaitTime != 0 && wait_for_input(fd, timeout_of(*WaitTime)) == 0) {
        report(Error, TAVCI_RECV_FIFO_EMPTY);
        return 0;
    }
    const int r =
        restarting([&] { return tavci::driver::control(fd, kControlRequest, Buffer, Length); });
    if (r < 0)
        report(Error, errno == EAGAIN ? TAVCI_RECV_FIFO_EMPTY : TAVCI_CHANNEL_DISCONNECTED);
    else
        report(Error, TAVCI_SUCCESS);
    return r;
}

} // extern "C"
