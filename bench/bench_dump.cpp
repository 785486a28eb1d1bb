// TavCiPrintBuffer at level 2, 16 bytes a row, no limit, into a stream on
// /dev/null, beside a dump of the same format made with one stdio call a byte.
#include <cstdio>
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

void BM_PrintBuffer(benchmark::State &state) {
    const auto data = random_bytes(static_cast<size_t>(state.range(0)));
    FILE *saved = stdout;
    stdout = null_stream();
    TavCiTestFlag = 2 | (16u << 16);
    for (auto _ : state)
        TavCiPrintBuffer(data.data(), data.size());
    stdout = saved;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_PerByteBaseline(benchmark::State &state) {
    const auto data = random_bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        per_byte_dump(null_stream(), data.data(), data.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_PrintBuffer)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_PerByteBaseline)->Arg(64)->Arg(4096)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
