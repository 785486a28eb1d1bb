// SPDX-License-Identifier: MIT
// Creating, opening and closing channels.
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "channel/state.h"
#include "driver/driver.h"
#include "host/facts.h"
#include "trace/trace.h"

namespace {

// A channel's device path, the stem followed by the number in decimal ("%s%d"),
// in one buffer. The scan moves through up to a thousand channels, so moving
// to another rewrites only the digits after the stem.
class ChannelPath {
  public:
    explicit ChannelPath(const char *stem) {
        const size_t n = strlen(stem);
        // Room for the longest number as well; a longer stem is cut as
        // snprintf into the buffer would cut it.
        stem_ = n < sizeof text_ - 12 ? n : 0;
        if (stem_ == 0)
            stem_text_ = stem;
        else
            memcpy(text_, stem, n);
    }
    ChannelPath(const char *stem, int channel) : ChannelPath(stem) { set(channel); }

    const char *set(int channel) {
        if (stem_ == 0) {
            snprintf(text_, sizeof text_, "%s%d", stem_text_, channel);
            return text_;
        }
        char digits[12];
        char *d = digits + sizeof digits;
        *--d = '\0';
        unsigned u = channel < 0 ? 0u - static_cast<unsigned>(channel) : channel;
        do {
            *--d = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (channel < 0)
            *--d = '-';
        memcpy(text_ + stem_, d, static_cast<size_t>(digits + sizeof digits - d));
        return text_;
    }
    const char *text() const { return text_; }

  private:
    char text_[64];
    size_t stem_;
    const char *stem_text_ = nullptr;
};

// The highest channel number from the driver's count; negative when the count is.
int64_t highest_channel() {
    char text[257];
    ssize_t got = tavci::driver::read_channel_count(text, sizeof text - 1);
    if (got <= 0)
        return tavci_host_highest(0);
    text[got] = '\0';
    return tavci_host_highest(tavci::trace::parse_decimal(text));
}

int present(void *path, int64_t channel) {
    unsigned mode;
    return tavci::driver::stat_mode(
        static_cast<ChannelPath *>(path)->set(static_cast<int>(channel)), &mode);
}

// Finds the highest channel present, looking at the top of each group of
// eight, then opens the first channel from there down that opens. Returns
// the descriptor and its channel, or -1 when no channel opens.
int open_free_channel(const char *prefix, int access, int64_t *channel) {
    int64_t n = highest_channel();
    if (n < 0)
        return -1;
    ChannelPath path(prefix);
    n = tavci_host_search_start(n, present, &path);
    if (n < 0)
        return -1;
    for (; n >= 0; --n) {
        const int fd = tavci::driver::open_channel(path.set(static_cast<int>(n)), access);
        if (fd >= 0) {
            *channel = n;
            return fd;
        }
    }
    return -1;
}

// A freshly opened channel with nothing to read that polls as not ready shows
// the driver's readiness reporting works, so waits can poll. Any other answer
// leaves the flag as it is; it is never cleared. Open runs it as well as
// Create: a process that only attaches by key must wait as one that created.
void probe_readiness(int fd) {
    if (tavci::driver::poll_input(fd, 0) == 0)
        tavci::poll_supported.store(1, std::memory_order_relaxed);
}

TavCiHandle *new_handle(int fd) {
    auto *h = static_cast<TavCiHandle *>(tavci::driver::allocate_zeroed(sizeof(TavCiHandle)));
    if (h == nullptr) {
        tavci::driver::close_channel(fd);
        return nullptr;
    }
    h->Descriptor = fd;
    return h;
}

const char *stem() { return tavci::dev_file_prefix.load(std::memory_order_acquire); }

// Opens the channel a key names, shareably, into a new handle.
int open_keyed(const TavCiKey *key, TavCiHandle **handle) {
    if (key == nullptr)
        return TAVCI_KEY_REQUIRED;
    const char *prefix = stem();
    if (prefix == nullptr)
        return TAVCI_DRIVER_NOT_LOADED;
    const int channel = static_cast<int>(static_cast<uint32_t>(key->ChannelIndex));
    const int fd = tavci::driver::open_channel(ChannelPath(prefix, channel).text(), O_RDWR);
    if (fd < 0)
        return TAVCI_DRIVER_NOT_LOADED;
    probe_readiness(fd);
    TavCiHandle *h = new_handle(fd);
    if (h == nullptr)
        return TAVCI_NO_MEMORY;
    memcpy(&h->Key, key, sizeof h->Key);
    h->Shared = 1;
    *handle = h;
    return TAVCI_SUCCESS;
}

} // namespace

extern "C" {

int TavCiCreate(TavCiKey *Key, TavCiHandle **Handle, uint64_t SendPackets, uint64_t SendPacketSize,
                uint64_t RecvPackets, uint64_t RecvPacketSize, int Priority,
                const uint64_t *WaitTime) {
    tavci::trace::load_setting();
    if (Handle == nullptr)
        return TAVCI_INVALID_PARAMETER;
    *Handle = nullptr;
    const int access = Key != nullptr ? O_RDWR : O_RDWR | O_EXCL;
    const char *prefix = stem();
    if (prefix == nullptr)
        return TAVCI_DRIVER_NOT_LOADED;

    int64_t n;
    const int fd = open_free_channel(prefix, access, &n);
    if (fd < 0)
        return TAVCI_DRIVER_NOT_LOADED;

    probe_readiness(fd);

    TavCiHandle *h = new_handle(fd);
    if (h == nullptr)
        return TAVCI_NO_MEMORY;
    h->Priority = Priority;
    h->SendPackets = SendPackets;
    h->SendPacketSize = SendPacketSize;
    h->RecvPackets = RecvPackets;
    h->RecvPacketSize = RecvPacketSize;
    h->Shared = Key != nullptr;
    h->WaitTime = WaitTime != nullptr ? *WaitTime : 0;
    if (Key != nullptr) {
        memset(Key, 0, sizeof *Key);
        Key->ChannelIndex = n;
    }
    *Handle = h;
    tavci::trace::create_done(Key, h, SendPackets, SendPacketSize, RecvPackets, RecvPacketSize,
                              Priority, h->WaitTime);
    return TAVCI_SUCCESS;
}

int TavCiOpen(const TavCiKey *Key, TavCiHandle **Handle) {
    TavCiHandle *h = nullptr;
    int status = TAVCI_INVALID_PARAMETER;
    if (Handle != nullptr) {
        *Handle = nullptr;
        status = open_keyed(Key, &h);
        *Handle = h;
    }
    tavci::trace::open_done(Key, h, status);
    return status;
}

int TavCiClose(TavCiHandle *Handle) {
    if (Handle != nullptr)
        tavci::driver::close_channel(Handle->Descriptor);
    tavci::trace::close_done(Handle);
    tavci::driver::release(Handle);
    return TAVCI_SUCCESS;
}

} // extern "C"
