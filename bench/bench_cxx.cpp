// SPDX-License-Identifier: MIT
// The C++ layer against the C calls it wraps: send and receive of 64 B and
// 4 KiB on the simulated driver at trace level 0, each through TavCiSend /
// TavCiRecv, through tavci64::channel's throwing form and through its
// error_code form (figures from Google Benchmark, repetitions interleaved at
// random), then the ratio of C++ to C time from alternating blocks of calls.
//
//   bench_cxx [google benchmark flags]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tavci64-sim.h"
#include "tavci64.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kChannel = 15;
constexpr std::size_t kBatch = 64;

void discard(void *, int, const void *, size_t) {}

// A fresh adapter that drops what is sent; what is received the benchmark
// queues itself.
void fresh_adapter() {
    tavci_sim_reset();
    tavci_sim_set_logging(0);
    tavci_sim_set_responder(discard, nullptr);
    tavci64::trace({});
    if (TavCiInitialize(nullptr) != 0)
        abort();
}

// The adapter sends a batch of messages for the receives to take.
void queue_batch(const std::vector<std::byte> &message) {
    for (std::size_t i = 0; i < kBatch; ++i)
        tavci_sim_queue_message(kChannel, message.data(), message.size());
}

template <class Send> void send_loop(benchmark::State &state, Send send) {
    const std::vector<std::byte> message(static_cast<std::size_t>(state.range(0)), std::byte{0x5a});
    for (auto _ : state)
        benchmark::DoNotOptimize(send(std::span<const std::byte>(message)));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Receives with the typical 500 ms wait; the message is always there. The
// adapter is refilled a batch at a time with the clock stopped.
template <class Recv> void recv_loop(benchmark::State &state, Recv recv) {
    const std::vector<std::byte> message(static_cast<std::size_t>(state.range(0)), std::byte{0xa5});
    std::vector<std::byte> buffer(message.size());
    std::size_t left = 0;
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            queue_batch(message);
            left = kBatch;
            state.ResumeTiming();
        }
        --left;
        benchmark::DoNotOptimize(recv(std::span<std::byte>(buffer)));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

TavCiHandle *c_channel() {
    TavCiHandle *h = nullptr;
    if (TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr) != 0)
        abort();
    return h;
}

void BM_SendC(benchmark::State &state) {
    fresh_adapter();
    TavCiHandle *h = c_channel();
    int error;
    send_loop(state, [&](std::span<const std::byte> m) {
        return TavCiSend(h, m.data(), m.size(), &error, nullptr);
    });
    TavCiClose(h);
}

void BM_SendCxx(benchmark::State &state) {
    fresh_adapter();
    auto ch = tavci64::channel::create();
    send_loop(state, [&](std::span<const std::byte> m) { return ch.send(m); });
}

void BM_SendCxxErrorCode(benchmark::State &state) {
    fresh_adapter();
    auto ch = tavci64::channel::create();
    std::error_code ec;
    send_loop(state, [&](std::span<const std::byte> m) { return ch.send(m, ec); });
}

void BM_RecvC(benchmark::State &state) {
    fresh_adapter();
    TavCiHandle *h = c_channel();
    int error;
    const uint64_t wait = 500;
    recv_loop(state, [&](std::span<std::byte> b) {
        return TavCiRecv(h, b.data(), b.size(), &error, &wait);
    });
    TavCiClose(h);
}

void BM_RecvCxx(benchmark::State &state) {
    fresh_adapter();
    auto ch = tavci64::channel::create();
    recv_loop(state, [&](std::span<std::byte> b) { return ch.recv(b, 500ms).size(); });
}

void BM_RecvCxxErrorCode(benchmark::State &state) {
    fresh_adapter();
    auto ch = tavci64::channel::create();
    std::error_code ec;
    recv_loop(state, [&](std::span<std::byte> b) { return ch.recv(b, 500ms, ec).size(); });
}

BENCHMARK(BM_SendC)->Arg(64)->Arg(4096);
BENCHMARK(BM_SendCxx)->Arg(64)->Arg(4096);
BENCHMARK(BM_SendCxxErrorCode)->Arg(64)->Arg(4096);
BENCHMARK(BM_RecvC)->Arg(64)->Arg(4096);
BENCHMARK(BM_RecvCxx)->Arg(64)->Arg(4096);
BENCHMARK(BM_RecvCxxErrorCode)->Arg(64)->Arg(4096);

// The ratio C++ time / C time, robust against a machine whose load changes:
// blocks of calls through the C API and through the C++ layer alternate (in
// turn first and second) on the same channel, and the median of the per-pair
// ratios is taken.
template <class CCall, class CxxCall, class Refill>
double paired_ratio(CCall c_call, CxxCall cxx_call, Refill refill) {
    using clock = std::chrono::steady_clock;
    // Under bench/run --smoke, a few pairs: only that it still works.
    const int pairs = std::getenv("TAVCI_BENCH_SMOKE") != nullptr ? 5 : 4001;
    std::vector<double> ratios;
    ratios.reserve(pairs);
    for (int pair = 0; pair < pairs; ++pair) {
        clock::duration took[2]{};
        for (int turn = 0; turn < 2; ++turn) {
            const bool cxx = (turn == 0) == (pair % 2 == 0);
            refill();
            const auto start = clock::now();
            for (std::size_t i = 0; i < kBatch; ++i)
                cxx ? cxx_call() : c_call();
            took[cxx] = clock::now() - start;
        }
        ratios.push_back(std::chrono::duration<double>(took[1]) / took[0]);
    }
    std::nth_element(ratios.begin(), ratios.begin() + pairs / 2, ratios.end());
    return ratios[pairs / 2];
}

void print_paired_ratios() {
    std::printf("\nC++ time / C time, median of %zu-call blocks in alternation:\n", kBatch);
    for (const std::size_t size : {std::size_t{64}, std::size_t{4096}}) {
        const std::vector<std::byte> message(size, std::byte{0x5a});
        std::vector<std::byte> buffer(size);
        int error;
        const uint64_t wait = 500;
        std::error_code ec;

        fresh_adapter();
        auto ch = tavci64::channel::create();
        TavCiHandle *h = ch.native_handle();
        const auto c_send = [&] {
            benchmark::DoNotOptimize(TavCiSend(h, message.data(), size, &error, nullptr));
        };
        const auto no_refill = [] {};
        const double send = paired_ratio(
            c_send, [&] { benchmark::DoNotOptimize(ch.send(message)); }, no_refill);
        const double send_ec = paired_ratio(
            c_send, [&] { benchmark::DoNotOptimize(ch.send(message, ec)); }, no_refill);
        ch.close();

        fresh_adapter();
        ch = tavci64::channel::create();
        h = ch.native_handle();
        const auto c_recv = [&] {
            benchmark::DoNotOptimize(TavCiRecv(h, buffer.data(), size, &error, &wait));
        };
        const auto refill = [&] { queue_batch(message); };
        const double recv = paired_ratio(
            c_recv, [&] { benchmark::DoNotOptimize(ch.recv(buffer, 500ms).size()); }, refill);
        const double recv_ec = paired_ratio(
            c_recv, [&] { benchmark::DoNotOptimize(ch.recv(buffer, 500ms, ec).size()); }, refill);
        std::printf(
            "  %4zu B  send %.4f (error_code form %.4f)  recv %.4f (error_code form %.4f)\n", size,
            send, send_ec, recv, recv_ec);
    }
}

} // namespace

int main(int argc, char **argv) {
    // Without flags: enough interleaved repetitions for a median to settle.
    std::vector<char *> args(argv, argv + argc);
    std::string defaults[] = {
        "--benchmark_repetitions=15", "--benchmark_enable_random_interleaving=true",
        "--benchmark_min_time=0.1", "--benchmark_report_aggregates_only=true"};
    if (argc == 1)
        for (std::string &d : defaults)
            args.push_back(d.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_paired_ratios();
    return 0;
}
