// SPDX-License-Identifier: MIT
// Replay into a program whose buffers differ from the capture's: the input
// describes both a capture (Sends, Recvs and Ioctls of any recorded length
// and outcome) and the program's calls (any kind, any buffer size, each buffer
// exactly as large as the Length it states), so AddressSanitizer sees every
// byte the replay writes past what the program allowed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "pcapng.h"
#include "replay_support.h"
#include "tavci64-sim.h"

namespace {

namespace cap = tavci::capture;

class Input {
  public:
    Input(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    unsigned byte() { return at_ < n_ ? p_[at_++] : 0; }
    unsigned word() { return byte() | byte() << 8; }

  private:
    const uint8_t *p_;
    size_t n_, at_ = 0;
};

void add(std::string &file, cap::Call call, uint32_t status, int64_t result, uint64_t length,
         const std::vector<uint8_t> &data) {
    cap::Record r;
    r.call = static_cast<uint8_t>(call);
    r.channel = 15;
    r.status = status;
    r.result = result;
    r.length = length;
    r.message_length = static_cast<uint32_t>(data.size());
    // Cut at the snap length, as the module keeps it.
    const size_t kept = std::min<size_t>(data.size(), cap::kDefaultSnapLength);
    if (kept < data.size())
        r.flags |= cap::kTruncated;
    r.data = {data.data(), kept};
    uint8_t head[cap::kPacketPrefixSize + cap::kRecordHeaderSize];
    uint8_t tail[cap::kPacketMaxSuffixSize];
    size_t tail_size = 0;
    cap::format_packet(r, head, tail, &tail_size);
    file.append(reinterpret_cast<const char *>(head), sizeof head);
    file.append(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(kept));
    file.append(reinterpret_cast<const char *>(tail), tail_size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    Input in(bytes, size);
    const bool strict = in.byte() & 1;
    std::string file;
    cap::append_file_header(file, "fuzz", "fuzz", cap::kDefaultSnapLength);
    const std::string path15 = "/dev/zukel/d0ccb15";
    add(file, cap::Call::Initialize, 0, 0, 0, {});
    add(file, cap::Call::Create, 0, 0, 0, {path15.begin(), path15.end()});
    const uint32_t statuses[] = {TAVCI_SUCCESS, TAVCI_RECV_FIFO_EMPTY, TAVCI_RECV_FIFO_EMPTY,
                                 TAVCI_CHANNEL_DISCONNECTED};
    for (unsigned records = in.byte() % 24; records > 0; --records) {
        const unsigned kind = in.byte();
        const auto call = kind % 3 == 0   ? cap::Call::Send
                          : kind % 3 == 1 ? cap::Call::Recv
                                          : cap::Call::Ioctl;
        const uint32_t status = statuses[kind / 3 % 4];
        const uint64_t length = in.word() * 4;
        const int64_t result = status == TAVCI_SUCCESS ? static_cast<int64_t>(length)
                               : kind / 3 % 4 == 1     ? 0
                                                       : -1;
        // Recv: the bytes received; Ioctl, Send: the buffer, as far as kept.
        std::vector<uint8_t> data(
            status == TAVCI_SUCCESS || call != cap::Call::Recv ? static_cast<size_t>(length) : 0,
            static_cast<uint8_t>(kind));
        if (call == cap::Call::Ioctl && (kind & 0x80) != 0)
            data.resize(data.size() / 2);
        add(file, call, status, result, length, data);
    }
    add(file, cap::Call::Close, 0, 0, 0, {});

    const char *path = capture_path(file.data(), file.size());
    tavci_sim_reset();
    TavCiTestFlag = 0;
    if (tavci_sim_replay(path, strict ? TAVCI_SIM_REPLAY_STRICT : 0) != 0)
        abort(); // the file was made right
    TavCiHandle *h = nullptr;
    if (TavCiInitialize(nullptr) != 0 || TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr) != 0)
        abort();
    for (unsigned calls = in.byte() % 24; calls > 0; --calls) {
        const unsigned kind = in.byte();
        const size_t length = in.word() * (kind & 0x80 ? 4 : 1);
        // Exactly as large as stated: one byte more is ASan's to see.
        auto *buffer = static_cast<uint8_t *>(malloc(length > 0 ? length : 1));
        if (buffer == nullptr)
            abort();
        memset(buffer, static_cast<int>(kind), length);
        int err;
        uint64_t wait = kind & 0x40 ? 1 : 0;
        switch (kind % 3) {
        case 0: TavCiSend(h, buffer, length, &err, &wait); break;
        case 1: TavCiRecv(h, buffer, length, &err, &wait); break;
        default: TavCiIoctl(h, buffer, length, &err, &wait); break;
        }
        free(buffer);
    }
    TavCiClose(h);
    finish_replay();
    return 0;
}
