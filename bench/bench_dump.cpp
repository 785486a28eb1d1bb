// SPDX-License-Identifier: MIT
// TavCiPrintBuffer at level 2, 16 bytes a row, no limit, into a stream on
// /dev/null, beside a dump of the same format made with one stdio call a byte,
// and beside a memcpy of as many bytes as the dump writes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "tavci64.h"

namespace {

std::vector<unsigned char> random_bytes(size_t n) {
    std::mt19937 gen(42);
    std::vector<unsigned char> v(n);
    for (auto &b : v)
        b = static_cast<unsigned char>(gen());
    return v;
}

FILE *null_stream() {
    static FILE *f = fopen("/dev/null", "w");
    return f;
}

// A stream that drops what it is given, with no system call.
FILE *discarding_stream() {
    cookie_io_functions_t io{};
    io.write = [](void *, const char *, size_t size) -> ssize_t {
        return static_cast<ssize_t>(size);
    };
    static FILE *f = fopencookie(nullptr, "w", io);
    return f;
}

// The format as it reads, one call a piece.
void per_byte_dump(FILE *out, const unsigned char *data, size_t length) {
    fprintf(out, "Length: %d (%4.4x)\n", static_cast<int>(length), static_cast<unsigned>(length));
    const int count = static_cast<int>(length);
    for (int o = 0; o < count; o += 16) {
        fprintf(out, "%4.4x:\t", o);
        for (int j = 0; j < 16; ++j) {
            if (j == 8)
                fprintf(out, "  ");
            if (o + j < count)
                fprintf(out, "%2.2x ", data[o + j]);
        }
        fprintf(out, "\n");
        fprintf(out, "%4.4x:\t", o);
        for (int j = 0; j < 16; ++j) {
            if (j == 8)
                fprintf(out, "  ");
            if (o + j < count) {
                const unsigned char b = data[o + j];
                fprintf(out, "%2c ", b >= 0x20 && b <= 0x7f ? b : '.');
            }
        }
        fprintf(out, "\n");
    }
    fprintf(out, "\n");
}

// TavCiPrintBuffer of range(0) random bytes into stream, again and again.
void dump_into(benchmark::State &state, FILE *stream) {
    const auto data = random_bytes(static_cast<size_t>(state.range(0)));
    FILE *saved = stdout;
    stdout = stream;
    TavCiTestFlag = 2 | (16u << 16);
    for (auto _ : state)
        TavCiPrintBuffer(data.data(), data.size());
    stdout = saved;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_PrintBuffer(benchmark::State &state) { dump_into(state, null_stream()); }

// The bytes TavCiPrintBuffer writes for a message of n bytes.
size_t dump_size(size_t n) {
    const auto data = random_bytes(n);
    char *text = nullptr;
    size_t size = 0;
    FILE *saved = stdout;
    stdout = open_memstream(&text, &size);
    TavCiTestFlag = 2 | (16u << 16);
    TavCiPrintBuffer(data.data(), data.size());
    fclose(stdout);
    stdout = saved;
    free(text);
    return size;
}

// A copy of as many bytes as the dump of a message of range(0) bytes writes,
// from one buffer into another; bytes per second are counted as message bytes.
void BM_MemcpyOfTheOutput(benchmark::State &state) {
    const size_t n = dump_size(static_cast<size_t>(state.range(0)));
    std::vector<char> from(n, 'x'), to(n);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), n);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.counters["output_bytes"] = static_cast<double>(n);
}

// The dump and the memcpy of its output in turn, each timed, so that the
// ratio holds when the machine's speed drifts: counters dump_ns, memcpy_ns
// (per call) and their ratio, for a stream on /dev/null and for one that
// makes no system call.
void dump_beside_memcpy(benchmark::State &state, FILE *stream) {
    const auto data = random_bytes(static_cast<size_t>(state.range(0)));
    const size_t n = dump_size(data.size());
    std::vector<char> from(n, 'x'), to(n);
    FILE *saved = stdout;
    stdout = stream;
    TavCiTestFlag = 2 | (16u << 16);
    using clock = std::chrono::steady_clock;
    clock::duration dump{}, copy{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        TavCiPrintBuffer(data.data(), data.size());
        const auto t1 = clock::now();
        std::memcpy(to.data(), from.data(), n);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        copy += clock::now() - t1;
        dump += t1 - t0;
    }
    stdout = saved;
    const double calls = static_cast<double>(state.iterations());
    state.counters["dump_ns"] = std::chrono::duration<double, std::nano>(dump).count() / calls;
    state.counters["memcpy_ns"] = std::chrono::duration<double, std::nano>(copy).count() / calls;
    state.counters["ratio"] = static_cast<double>(dump.count()) / static_cast<double>(copy.count());
}

void BM_DumpBesideMemcpy(benchmark::State &state) { dump_beside_memcpy(state, null_stream()); }
void BM_DumpDiscardedBesideMemcpy(benchmark::State &state) {
    dump_beside_memcpy(state, discarding_stream());
}

void BM_PerByteBaseline(benchmark::State &state) {
    const auto data = random_bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        per_byte_dump(null_stream(), data.data(), data.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// 64 B to 16 MiB, by fours.
void message_sizes(benchmark::internal::Benchmark *b) {
    for (int64_t n = 64; n <= (int64_t{16} << 20); n *= 4)
        b->Arg(n);
}

void BM_PrintBufferDiscarded(benchmark::State &state) { dump_into(state, discarding_stream()); }

BENCHMARK(BM_PrintBuffer)->Apply(message_sizes);
BENCHMARK(BM_PrintBufferDiscarded)->Apply(message_sizes);
BENCHMARK(BM_MemcpyOfTheOutput)->Apply(message_sizes);
BENCHMARK(BM_DumpBesideMemcpy)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_DumpDiscardedBesideMemcpy)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_PerByteBaseline)->Arg(64)->Arg(4096)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
