// SPDX-License-Identifier: MIT
// The replay of any bytes as a capture: the loader refuses in one line or lays
// out a host, and then no recorded value makes the simulated driver misbehave
// under a program that sends, receives and makes control requests on every
// channel it can get.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "replay_support.h"
#include "tavci64-sim.h"

namespace {

// Large enough for any recorded buffer an input of -max_len bytes can hold.
unsigned char buffer[1 << 16];

void exercise(TavCiHandle *h) {
    for (int round = 0; round < 3; ++round) {
        int err;
        uint64_t wait = 1;
        TavCiSend(h, "abc", 3, &err, nullptr);
        TavCiRecv(h, buffer, sizeof buffer, &err, &wait);
        TavCiRecv(h, buffer, sizeof buffer, &err, nullptr);
        TavCiIoctl(h, buffer, sizeof buffer, &err, round == 1 ? &wait : nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    const char *path = capture_path(input, size);
    tavci_sim_reset();
    TavCiTestFlag = 0;
    if (tavci_sim_replay(path, TAVCI_SIM_REPLAY_STRICT) != 0) {
        const char *error = tavci_sim_replay_error();
        if (error == nullptr || *error == '\0' || strchr(error, '\n') != nullptr)
            abort();
        return 0;
    }
    TavCiInitialize(nullptr);
    TavCiHandle *handles[4];
    int made = 0;
    while (made < 4 && TavCiCreate(nullptr, &handles[made], 0, 0, 0, 0, 0, nullptr) == 0)
        ++made;
    for (int i = 0; i < made; ++i)
        exercise(handles[i]);
    for (int i = 0; i < made; ++i)
        TavCiClose(handles[i]);
    finish_replay();
    return 0;
}
