// SPDX-License-Identifier: MIT
// Random sequences of the whole API against the simulated driver with random
// set-ups and one-shot faults. After each call the status must be one the call
// can give; at the end, once every handle is closed, nothing may be left open.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "tavci64-sim.h"

namespace {

// An unexpected status ends the process with abort(), after a line on stderr, which stays visible
// while stdout is diverted.
void expect_one_of(int status, std::initializer_list<int> allowed, const char *call) {
    for (int a : allowed)
        if (status == a)
            return;
    fprintf(stderr, "%s gave status %d\n", call, status);
    abort();
}

// Opened once and reused for every input, so callers put the old stdout back and leave this stream
// open.
FILE *null_stream() {
    static FILE *f = fopen("/dev/null", "w");
    return f;
}

// The null entry removes the count file; the others become its text. Read as strtol does, "x"
// gives 0 just like "0", and " 12" gives 12.
const char *const kCounts[] = {nullptr, "", "0", "1", "2", "8", "9", "16", "24", "-1", "x", " 12"};
const int kErrors[] = {EAGAIN, EBUSY, EIO, EINTR, ENODEV, EACCES};
const uint64_t kWaits[] = {0, 1, 500, 1999, 2000, 4000};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    FuzzedDataProvider in(input, size);
    // The simulator's state outlives an input, so the reset comes first; after the setters below
    // it would undo them.
    tavci_sim_reset();
    tavci_sim_set_logging(0);
    const TavCiSimNode nodes[] = {TAVCI_SIM_ABSENT, TAVCI_SIM_DIRECTORY, TAVCI_SIM_REGULAR_FILE};
    tavci_sim_set_directory(TAVCI_SIM_NATIVE_DIR, in.PickValueInArray(nodes));
    tavci_sim_set_directory(TAVCI_SIM_ESXI_DIR, in.PickValueInArray(nodes));
    tavci_sim_set_count_file(in.PickValueInArray(kCounts));
    tavci_sim_set_channels(0, 15, TAVCI_SIM_NO_CHANNEL);
    // Each channel's state is drawn apart from the count text, so the count may promise channels
    // that have no file, or stop short of ones that do.
    for (int c = 0; c < 24; ++c) {
        const TavCiSimChannelState states[] = {TAVCI_SIM_NO_CHANNEL, TAVCI_SIM_CHANNEL,
                                               TAVCI_SIM_REFUSING};
        tavci_sim_set_channels(c, c, in.PickValueInArray(states));
    }
    tavci_sim_set_readiness(in.ConsumeBool());
    // With 0 the first write already meets a full fifo. Without a responder sent messages stay
    // there, so at most four fit until something takes them.
    tavci_sim_set_send_capacity(in.ConsumeIntegralInRange<size_t>(0, 4));
    if (in.ConsumeBool())
        tavci_sim_set_responder(nullptr, nullptr);
    // Any trace setting may be on, which is why stdout goes to the null stream before the first
    // library call.
    TavCiTestFlag = in.ConsumeIntegral<uint32_t>();

    FILE *saved = stdout;
    stdout = null_stream();
    std::vector<TavCiHandle *> handles;
    std::vector<TavCiKey> keys;
    unsigned char buffer[512];
    // Each pass draws at least one byte, so the loop ends; draws made after the input runs out
    // return the lowest value of their range.
    while (in.remaining_bytes() > 0) {
        // The fault waits for the next driver call of its kind, so it may strike in a later pass
        // than the one that set it.
        if (in.ConsumeBool())
            tavci_sim_fail_next(
                static_cast<TavCiSimOp>(in.ConsumeIntegralInRange<int>(0, TAVCI_SIM_OP_COUNT - 1)),
                in.PickValueInArray(kErrors));
        if (in.ConsumeIntegralInRange(0, 7) == 0)
            tavci_sim_queue_message(in.ConsumeIntegralInRange(0, 23), buffer,
                                    in.ConsumeIntegralInRange<size_t>(0, sizeof buffer));
        // The empty test comes first, so size() - 1 cannot wrap around; otherwise about one draw
        // in ten passes a null handle.
        TavCiHandle *any = handles.empty() || in.ConsumeIntegralInRange(0, 9) == 0
                               ? nullptr
                               : handles[in.ConsumeIntegralInRange<size_t>(0, handles.size() - 1)];
        const uint64_t wait_value = in.PickValueInArray(kWaits);
        const uint64_t *wait = in.ConsumeBool() ? &wait_value : nullptr;
        const size_t length = in.ConsumeIntegralInRange<size_t>(0, sizeof buffer);
        unsigned char *data = in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : buffer;
        // No list of allowed statuses holds -7, so a transfer that leaves Error unwritten fails
        // its check too.
        int error = -7;
        int *error_at = in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : &error;
        switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0: expect_one_of(TavCiInitialize(nullptr), {0, 2}, "Initialize"); break;
        case 1:
        case 2: {
            TavCiHandle *h = nullptr;
            TavCiKey key;
            const bool keyed = in.ConsumeBool();
            const int status = TavCiCreate(keyed ? &key : nullptr, &h, 1, 2, 3, 4, 5, wait);
            expect_one_of(status, {0, 1, 3}, "Create");
            // Since h starts null, this demands a handle on success and none on failure.
            if ((status == 0) != (h != nullptr))
                abort();
            if (h != nullptr)
                handles.push_back(h);
            // Keys stay in the list after their handle is closed, so a later Open may ask for a
            // channel nobody holds any more.
            if (status == 0 && keyed)
                keys.push_back(key);
            break;
        }
        case 3: {
            TavCiKey key{};
            // Either a key that Create filled in, or a zeroed one with any 64-bit channel index,
            // negative and huge ones included.
            if (!keys.empty() && in.ConsumeBool())
                key = keys[in.ConsumeIntegralInRange<size_t>(0, keys.size() - 1)];
            else
                key.ChannelIndex = in.ConsumeIntegral<int64_t>();
            TavCiHandle *h = nullptr;
            const int status = TavCiOpen(in.ConsumeIntegralInRange(0, 9) ? &key : nullptr, &h);
            expect_one_of(status, {0, 1, 3, 26}, "Open");
            if ((status == 0) != (h != nullptr))
                abort();
            if (h != nullptr)
                handles.push_back(h);
            break;
        }
        case 4:
            // The return value is ignored: the outcome is judged by Error alone, and goes
            // unchecked when that pointer is null.
            TavCiSend(any, data, length, error_at, wait);
            if (error_at != nullptr)
                expect_one_of(error, {0, 4, 20, 38}, "Send");
            break;
        case 5:
            TavCiRecv(any, data, length, error_at, wait);
            if (error_at != nullptr)
                expect_one_of(error, {0, 4, 21, 38}, "Recv");
            break;
        case 6:
            TavCiIoctl(any, data, length, error_at, wait);
            if (error_at != nullptr)
                expect_one_of(error, {0, 4, 21, 38}, "Ioctl");
            break;
        case 7:
            if (!handles.empty()) {
                const size_t i = in.ConsumeIntegralInRange<size_t>(0, handles.size() - 1);
                expect_one_of(TavCiClose(handles[i]), {0}, "Close");
                // Dropped at once, so no later pass can use the closed handle or close it twice.
                handles.erase(handles.begin() + static_cast<long>(i));
            }
            break;
        }
        if (error_at == nullptr && error != -7)
            abort(); // a null Error pointer was written through
    }
    // These closes may still print trace output, so stdout is restored only after them.
    for (TavCiHandle *h : handles)
        TavCiClose(h);
    stdout = saved;
    // Both counts matter: a Create that failed halfway could leave a descriptor open without ever
    // giving a handle to close.
    if (tavci_sim_open_descriptors() != 0 || tavci_sim_live_handles() != 0) {
        fprintf(stderr, "left over: %d descriptors, %d handles\n", tavci_sim_open_descriptors(),
                tavci_sim_live_handles());
        abort();
    }
    return 0;
}
