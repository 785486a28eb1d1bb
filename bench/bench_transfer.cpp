// SPDX-License-Identifier: MIT
// The transfer path at trace level 0 on the simulated driver, where the pause
// is recorded, not slept: each call beside the same driver calls made
// directly, so the difference is what the library adds.
#include <cerrno>

#include <benchmark/benchmark.h>

#include "channel/state.h"
#include "driver/driver.h"
#include "tavci64-sim.h"

namespace {

TavCiHandle *open_channel() {
    tavci_sim_reset();
    tavci_sim_set_logging(0);
    tavci_sim_set_responder(nullptr, nullptr);
    tavci_sim_set_send_capacity(size_t{1} << 40);
    TavCiTestFlag = 0;
    TavCiHandle *h = nullptr;
    if (TavCiInitialize(nullptr) != 0 || TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr) != 0)
        abort();
    return h;
}

void drain(int channel) {
    while (tavci_sim_take_sent(channel, nullptr, 0) >= 0) {
    }
}

void BM_Send(benchmark::State &state) {
    TavCiHandle *h = open_channel();
    const char message[16] = "0123456789abcde";
    int error;
    for (auto _ : state)
        benchmark::DoNotOptimize(TavCiSend(h, message, sizeof message, &error, nullptr));
    drain(15);
    TavCiClose(h);
}

void BM_SendDriverOnly(benchmark::State &state) {
    TavCiHandle *h = open_channel();
    const char message[16] = "0123456789abcde";
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tavci::driver::write_channel(h->Descriptor, message, sizeof message));
        tavci::driver::pause_after_transfer();
    }
    drain(15);
    TavCiClose(h);
}

// A receive with nothing waiting: one read, EAGAIN, the pause.
void BM_Recv(benchmark::State &state) {
    TavCiHandle *h = open_channel();
    char buffer[64];
    int error;
    for (auto _ : state)
        benchmark::DoNotOptimize(TavCiRecv(h, buffer, sizeof buffer, &error, nullptr));
    TavCiClose(h);
}

void BM_RecvDriverOnly(benchmark::State &state) {
    TavCiHandle *h = open_channel();
    char buffer[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavci::driver::read_channel(h->Descriptor, buffer, sizeof buffer));
        benchmark::DoNotOptimize(errno);
        tavci::driver::pause_after_transfer();
    }
    TavCiClose(h);
}

void BM_Ioctl(benchmark::State &state) {
    TavCiHandle *h = open_channel();
    char request[64] = {};
    int error;
    for (auto _ : state)
        benchmark::DoNotOptimize(TavCiIoctl(h, request, sizeof request, &error, nullptr));
    TavCiClose(h);
}

void BM_IoctlDriverOnly(benchmark::State &state) {
    TavCiHandle *h = open_channel();
    char request[64] = {};
    for (auto _ : state)
        benchmark::DoNotOptimize(tavci::driver::control(h->Descriptor, 256, request));
    TavCiClose(h);
}

// A receive with a wait where the driver reports the channel readable: one
// poll, one read (EAGAIN, as nothing is queued), the pause.
TavCiHandle *open_readable_channel() {
    TavCiHandle *h = open_channel();
    tavci_sim_set_readiness(0); // after Create found the readiness reporting working
    return h;
}

void BM_RecvWaiting(benchmark::State &state) {
    TavCiHandle *h = open_readable_channel();
    char buffer[64];
    const uint64_t wait = 500;
    int error;
    for (auto _ : state)
        benchmark::DoNotOptimize(TavCiRecv(h, buffer, sizeof buffer, &error, &wait));
    TavCiClose(h);
}

void BM_RecvWaitingDriverOnly(benchmark::State &state) {
    TavCiHandle *h = open_readable_channel();
    char buffer[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavci::driver::poll_input(h->Descriptor, 500));
        benchmark::DoNotOptimize(tavci::driver::read_channel(h->Descriptor, buffer, sizeof buffer));
        benchmark::DoNotOptimize(errno);
        tavci::driver::pause_after_transfer();
    }
    TavCiClose(h);
}

void BM_IoctlWaiting(benchmark::State &state) {
    TavCiHandle *h = open_readable_channel();
    char request[64] = {};
    const uint64_t wait = 500;
    int error;
    for (auto _ : state)
        benchmark::DoNotOptimize(TavCiIoctl(h, request, sizeof request, &error, &wait));
    TavCiClose(h);
}

void BM_IoctlWaitingDriverOnly(benchmark::State &state) {
    TavCiHandle *h = open_readable_channel();
    char request[64] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavci::driver::poll_input(h->Descriptor, 500));
        benchmark::DoNotOptimize(tavci::driver::control(h->Descriptor, 256, request));
    }
    TavCiClose(h);
}

// Create when 1,024 channels exist and every one but channel 0 is held.
void BM_CreateLastFreeOf1024(benchmark::State &state) {
    tavci_sim_reset();
    tavci_sim_set_logging(0);
    tavci_sim_set_count_file("1024");
    tavci_sim_set_channels(0, 1023, TAVCI_SIM_CHANNEL);
    for (int c = 1; c < 1024; ++c)
        tavci_sim_hold_channel(c, 1);
    TavCiTestFlag = 0;
    if (TavCiInitialize(nullptr) != 0)
        abort();
    for (auto _ : state) {
        TavCiHandle *h = nullptr;
        if (TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr) != 0)
            abort();
        TavCiClose(h);
    }
}

BENCHMARK(BM_Send);
BENCHMARK(BM_SendDriverOnly);
BENCHMARK(BM_Recv);
BENCHMARK(BM_RecvDriverOnly);
BENCHMARK(BM_Ioctl);
BENCHMARK(BM_IoctlDriverOnly);
BENCHMARK(BM_RecvWaiting);
BENCHMARK(BM_RecvWaitingDriverOnly);
BENCHMARK(BM_IoctlWaiting);
BENCHMARK(BM_IoctlWaitingDriverOnly);
BENCHMARK(BM_CreateLastFreeOf1024);

} // namespace

BENCHMARK_MAIN();
