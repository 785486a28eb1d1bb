// SPDX-License-Identifier: MIT
// The transfer path at trace level 0 on the simulated driver, where the pause
// is recorded, not slept: each call in turn with the same driver calls made
// directly, so the difference is what the library adds.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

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

// The library's call and the same driver calls made directly, in turn, in
// blocks of 64 calls. The figures are medians over the pairs of blocks, and
// the difference is the median of each pair's own: the machine's speed drifts
// between runs (and moves between two levels on this one) by more than the few
// nanoseconds sought, but hardly within a pair.
template <class Library, class Direct, class After>
void in_turn(benchmark::State &state, Library library, Direct direct, After after) {
    constexpr int kCalls = 64;
    using clock = std::chrono::steady_clock;
    const auto block = [](auto &call) {
        const auto t = clock::now();
        for (int i = 0; i < kCalls; ++i)
            call();
        return std::chrono::duration<double, std::nano>(clock::now() - t).count() / kCalls;
    };
    std::vector<double> lib, dir, above;
    for (auto _ : state) {
        double l, d;
        if (lib.size() % 2 != 0) {
            l = block(library);
            d = block(direct);
        } else {
            d = block(direct);
            l = block(library);
        }
        after();
        lib.push_back(l);
        dir.push_back(d);
        above.push_back(l - d);
    }
    const auto median = [](std::vector<double> &v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    state.counters["library_ns"] = median(lib);
    state.counters["direct_ns"] = median(dir);
    state.counters["above_ns"] = median(above);
}

constexpr int kPairs = 4001;

void BM_Send(benchmark::State &state) {
    TavCiHandle *h = open_channel();
    const char message[16] = "0123456789abcde";
    int error;
    in_turn(
        state,
        [&] { benchmark::DoNotOptimize(TavCiSend(h, message, sizeof message, &error, nullptr)); },
        [&] {
            benchmark::DoNotOptimize(
                tavci::driver::write_channel(h->Descriptor, message, sizeof message));
            tavci::driver::pause_after_transfer();
        },
        [] { drain(15); });
    TavCiClose(h);
}

// A receive with nothing waiting: one read, EAGAIN, the pause.
void BM_Recv(benchmark::State &state) {
    TavCiHandle *h = open_channel();
    char buffer[64];
    int error;
    in_turn(
        state,
        [&] { benchmark::DoNotOptimize(TavCiRecv(h, buffer, sizeof buffer, &error, nullptr)); },
        [&] {
            benchmark::DoNotOptimize(
                tavci::driver::read_channel(h->Descriptor, buffer, sizeof buffer));
            benchmark::DoNotOptimize(errno);
            tavci::driver::pause_after_transfer();
        },
        [] {});
    TavCiClose(h);
}

void BM_Ioctl(benchmark::State &state) {
    TavCiHandle *h = open_channel();
    char request[64] = {};
    int error;
    in_turn(
        state,
        [&] { benchmark::DoNotOptimize(TavCiIoctl(h, request, sizeof request, &error, nullptr)); },
        [&] {
            benchmark::DoNotOptimize(
                tavci::driver::control(h->Descriptor, 256, request, sizeof request));
        },
        [] {});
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
    in_turn(
        state,
        [&] { benchmark::DoNotOptimize(TavCiRecv(h, buffer, sizeof buffer, &error, &wait)); },
        [&] {
            benchmark::DoNotOptimize(tavci::driver::poll_input(h->Descriptor, 500));
            benchmark::DoNotOptimize(
                tavci::driver::read_channel(h->Descriptor, buffer, sizeof buffer));
            benchmark::DoNotOptimize(errno);
            tavci::driver::pause_after_transfer();
        },
        [] {});
    TavCiClose(h);
}

void BM_IoctlWaiting(benchmark::State &state) {
    TavCiHandle *h = open_readable_channel();
    char request[64] = {};
    const uint64_t wait = 500;
    int error;
    in_turn(
        state,
        [&] { benchmark::DoNotOptimize(TavCiIoctl(h, request, sizeof request, &error, &wait)); },
        [&] {
            benchmark::DoNotOptimize(tavci::driver::poll_input(h->Descriptor, 500));
            benchmark::DoNotOptimize(
                tavci::driver::control(h->Descriptor, 256, request, sizeof request));
        },
        [] {});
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

BENCHMARK(BM_Send)->Iterations(kPairs);
BENCHMARK(BM_Recv)->Iterations(kPairs);
BENCHMARK(BM_Ioctl)->Iterations(kPairs);
BENCHMARK(BM_RecvWaiting)->Iterations(kPairs);
BENCHMARK(BM_IoctlWaiting)->Iterations(kPairs);
BENCHMARK(BM_CreateLastFreeOf1024);

} // namespace

BENCHMARK_MAIN();
