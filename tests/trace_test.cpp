// SPDX-License-Identifier: MIT
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include "dump_reference.h"
#include "support.h"
#include "trace/trace.h"

namespace {

struct DumpCase {
    const char *name;
    uint32_t flag;
    std::vector<unsigned char> bytes;
    uint64_t length; // passed as the length; bytes.size() when 0 and bytes non-empty
    std::string expected;
};

constexpr uint32_t width(unsigned w) { return w << 16; }
constexpr uint32_t limit(unsigned m) { return m << 8; }

std::vector<unsigned char> run(unsigned char first, size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(first + i);
    return v;
}

void PrintTo(const DumpCase &c, std::ostream *os) { *os << c.name; }

class Dump : public ::testing::TestWithParam<DumpCase> {
  protected:
    void TearDown() override { TavCiTestFlag = tavci::trace::kUnloaded; }
};

TEST_P(Dump, WritesExactly) {
    const DumpCase &c = GetParam();
    TavCiTestFlag = c.flag;
    const uint64_t length = c.length != 0 ? c.length : c.bytes.size();
    EXPECT_EQ(stdout_of([&] { TavCiPrintBuffer(c.bytes.data(), length); }), c.expected);
}

const DumpCase kDumps[] = {
    {"ThreeBytes",
     2,
     {0x41, 0x42, 0x0a},
     0,
     "Length: 3 (0003)\n"
     "0000:\t41 42 0a   \n"
     "0000:\t A  B  .   \n"
     "\n"},
    {"LevelOneShowsOnlyTheLength", 1, run(0, 100), 0, "Length: 100 (0064)\n"},
    {"SilentAtLevelZero", width(4) | limit(2), run(0, 10), 0, ""},
    {"SilentWhileUnloaded", 0x80000000u, run(0, 10), 0, ""},
    {"DumpLimitCutsTheRow", 2 | limit(8), run(0, 20), 0,
     "Length: 20 (0014)\n"
     "0000:\t00 01 02 03 04 05 06 07   \n"
     "0000:\t .  .  .  .  .  .  .  .   \n"
     "\n"},
    {"DumpLimitAboveTheLength", 2 | limit(8), run(0x30, 3), 0,
     "Length: 3 (0003)\n"
     "0000:\t30 31 32   \n"
     "0000:\t 0  1  2   \n"
     "\n"},
    {"ShortLastRow", 2 | width(16), run(0x41, 40), 0,
     "Length: 40 (0028)\n"
     "0000:\t41 42 43 44 45 46 47 48   49 4a 4b 4c 4d 4e 4f 50 \n"
     "0000:\t A  B  C  D  E  F  G  H    I  J  K  L  M  N  O  P \n"
     "0010:\t51 52 53 54 55 56 57 58   59 5a 5b 5c 5d 5e 5f 60 \n"
     "0010:\t Q  R  S  T  U  V  W  X    Y  Z  [  \\  ]  ^  _  ` \n"
     "0020:\t61 62 63 64 65 66 67 68   \n"
     "0020:\t a  b  c  d  e  f  g  h   \n"
     "\n"},
    {"LengthZero", 2, {}, 0, "Length: 0 (0000)\n\n"},
    {"PrintableRangeEndsAt7F",
     2,
     {0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff},
     0,
     "Length: 6 (0006)\n"
     "0000:\t1f 20 7e 7f 80 ff   \n"
     "0000:\t .     ~  \x7f  .  .   \n"
     "\n"},
    {"RowWidthOne",
     2 | width(1),
     {'A', 'B'},
     0,
     "Length: 2 (0002)\n"
     "0000:\t  41 \n"
     "0000:\t   A \n"
     "0001:\t  42 \n"
     "0001:\t   B \n"
     "\n"},
    {"OddRowWidth",
     2 | width(3),
     {'A', 'B', 'C', 'D'},
     0,
     "Length: 4 (0004)\n"
     "0000:\t41   42 43 \n"
     "0000:\t A    B  C \n"
     "0003:\t44   \n"
     "0003:\t D   \n"
     "\n"},
    {"LengthAbove4GiBShowsItsLow32Bits", 1, {0}, 0x100000040ull, "Length: 64 (0040)\n"},
    {"LengthAbove4GiBDumpsItsLow32Bits",
     2,
     {'x', 'y'},
     0x100000002ull,
     "Length: 2 (0002)\n"
     "0000:\t78 79   \n"
     "0000:\t x  y   \n"
     "\n"},
    {"LengthWithTheTopBitSetDumpsNothing",
     2,
     {0},
     0x80000000ull,
     "Length: -2147483648 (80000000)\n\n"},
    {"AllOnesLength", 1, {0}, 0xffffffffull, "Length: -1 (ffffffff)\n"},
};

INSTANTIATE_TEST_SUITE_P(Formats, Dump, ::testing::ValuesIn(kDumps),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DumpEdges, NullDataWithALengthShowsOnlyTheLength) {
    TavCiTestFlag = 2;
    EXPECT_EQ(stdout_of([] { TavCiPrintBuffer(nullptr, 5); }), "Length: 5 (0005)\n\n");
    TavCiTestFlag = 1;
    EXPECT_EQ(stdout_of([] { TavCiPrintBuffer(nullptr, 5); }), "Length: 5 (0005)\n");
    TavCiTestFlag = tavci::trace::kUnloaded;
}

TEST(DumpEdges, OffsetsGrowPastFourDigits) {
    std::vector<unsigned char> data(0x10001, 'z');
    TavCiTestFlag = 2;
    const std::string out = stdout_of([&] { TavCiPrintBuffer(data.data(), data.size()); });
    TavCiTestFlag = tavci::trace::kUnloaded;
    EXPECT_NE(out.find("\nfff0:\t"), std::string::npos);
    EXPECT_NE(out.find("\n10000:\t7a   \n10000:\t z   \n\n"), std::string::npos);
    EXPECT_EQ(out.size(), out.find("\n10000:\t7a") + strlen("\n10000:\t7a   \n10000:\t z   \n\n"));
}

// A row's two lines in a dump, from the reference dump of the row alone.
std::string row_lines(uint64_t offset, const unsigned char *row, size_t n) {
    const std::string alone = dump_reference::dump(2, row, n);
    const std::string text = dump_reference::format("%4.4x", static_cast<long long>(offset));
    std::string lines;
    // After the "Length:" line, two lines that start with 0000, then the closing empty line.
    for (size_t at = alone.find('\n') + 1; at + 1 < alone.size(); at = alone.find('\n', at) + 1)
        lines += text + alone.substr(at + 4, alone.find('\n', at) + 1 - (at + 4));
    return lines;
}

struct DigitCase {
    const char *name;
    uint64_t at; // the first offset with one more digit
};

void PrintTo(const DigitCase &c, std::ostream *os) { *os << c.name; }

class OffsetGainsADigit : public ::testing::TestWithParam<DigitCase> {
  protected:
    void TearDown() override { TavCiTestFlag = tavci::trace::kUnloaded; }
};

// The rows on both sides of an offset where it needs one more digit, in the
// dump of a message that goes four full rows and a short one past it: the
// lines of the rows near it, picked out of the dump as it is written, are
// those of the reference, and the line count is the dump's. The message is
// mapped, so that the zero bytes far from the offset cost no memory.
TEST_P(OffsetGainsADigit, BetweenTwoRows) {
    constexpr uint64_t kNear = 0x40;
    const uint64_t at = GetParam().at, length = at + kNear + 8;
    void *mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto *data = static_cast<unsigned char *>(mapped);
    std::string expected;
    for (uint64_t o = at - kNear; o < length; ++o)
        data[o] = static_cast<unsigned char>(o * 37);
    for (uint64_t o = at - kNear; o < length; o += 16)
        expected += row_lines(o, data + o, std::min<uint64_t>(16, length - o));

    struct Sink {
        uint64_t from, line = 0; // the first row kept, the line being written
        std::string near;
    } sink{at - kNear, 0, {}};
    cookie_io_functions_t io{};
    io.write = [](void *cookie, const char *buf, size_t size) -> ssize_t {
        auto &sink = *static_cast<Sink *>(cookie);
        for (const char *p = buf, *end = buf + size; p < end;) {
            const char *line_end = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
            const char *next = line_end != nullptr ? line_end + 1 : end;
            // Line 0 is the "Length:" line, then two a row.
            if (sink.line > 0 && (sink.line - 1) / 2 * 16 >= sink.from)
                sink.near.append(p, size_t(next - p));
            sink.line += line_end != nullptr;
            p = next;
        }
        return static_cast<ssize_t>(size);
    };
    FILE *stream = fopencookie(&sink, "w", io);
    ASSERT_NE(stream, nullptr);
    FILE *saved = stdout;
    stdout = stream;
    TavCiTestFlag = 2;
    TavCiPrintBuffer(data, length);
    stdout = saved;
    fclose(stream);
    munmap(mapped, length);
    EXPECT_EQ(sink.near, expected + "\n");
    EXPECT_EQ(sink.line, 1 + 2 * ((length + 15) / 16) + 1);
}

const DigitCase kDigitCases[] = {
    {"FourToFive", 0x10000},
    {"FiveToSix", 0x100000},
    {"SixToSeven", 0x1000000},
    {"SevenToEight", 0x10000000},
};

INSTANTIATE_TEST_SUITE_P(Dump, OffsetGainsADigit, ::testing::ValuesIn(kDigitCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Random settings, lengths and data against the reference: every row width,
// limits, levels, lengths past the size at which text is handed to the stream,
// and data that starts anywhere and ends where its allocation ends, so that
// reading past it is caught by the sanitizer builds.
TEST(DumpEdges, MatchesTheReferenceForRandomSettings) {
    std::mt19937 gen(20261222);
    const unsigned levels[] = {1, 2, 2, 2, 3, 255};
    for (int i = 0; i < 1500; ++i) {
        const unsigned level = levels[gen() % 6];
        const unsigned limit = gen() % 4 == 0 ? gen() % 256 : 0;
        const unsigned row_width = gen() % 3 == 0 ? 16 : gen() % 256;
        const size_t length = gen() % 8 == 0 ? gen() % 20000 : gen() % 300;
        const size_t skew = gen() % 16;
        std::vector<unsigned char> bytes(skew + length);
        for (auto &b : bytes)
            b = static_cast<unsigned char>(gen());
        const uint32_t flag = level | limit << 8 | row_width << 16 | (gen() % 2) << 28;
        TavCiTestFlag = flag;
        const unsigned char *data = bytes.data() + skew;
        const std::string out = stdout_of([&] { TavCiPrintBuffer(data, length); });
        ASSERT_EQ(out, dump_reference::dump(flag, data, length))
            << "flag " << std::hex << flag << std::dec << ", length " << length;
    }
    TavCiTestFlag = tavci::trace::kUnloaded;
}

// A level set to 0 while a dump runs stops it at the next line: what was
// written is the start of the dump up to a line end, without its closing line.
TEST(DumpEdges, StopsAtALineWhenTheLevelDropsToZero) {
    struct Sink {
        std::string text;
    } sink;
    cookie_io_functions_t io{};
    io.write = [](void *cookie, const char *buf, size_t size) -> ssize_t {
        static_cast<Sink *>(cookie)->text.append(buf, size);
        TavCiTestFlag = 0;
        return static_cast<ssize_t>(size);
    };
    std::vector<unsigned char> data(200000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    for (const uint32_t flag : {2u, 2u | width(5)}) {
        sink.text.clear();
        FILE *stream = fopencookie(&sink, "w", io);
        ASSERT_NE(stream, nullptr);
        setvbuf(stream, nullptr, _IONBF, 0);
        FILE *saved = stdout;
        stdout = stream;
        TavCiTestFlag = flag;
        TavCiPrintBuffer(data.data(), data.size());
        stdout = saved;
        fclose(stream);
        const std::string full = dump_reference::dump(flag, data.data(), data.size());
        ASSERT_GT(sink.text.size(), 0u);
        EXPECT_LT(sink.text.size(), full.size() / 2) << "flag " << flag;
        EXPECT_EQ(full.compare(0, sink.text.size(), sink.text), 0) << "flag " << flag;
        EXPECT_EQ(sink.text.back(), '\n');
        EXPECT_NE(sink.text.substr(sink.text.size() - 2), "\n\n");
    }
    TavCiTestFlag = tavci::trace::kUnloaded;
}

// The level read 0 at any of its tests, as when another thread clears it:
// each dump is then the start of the full one, cut at a line end, and the
// closing empty line when the level is back by then.
TEST(DumpEdges, StopsAtALineWhenAnotherThreadClearsTheLevel) {
    std::vector<unsigned char> data(20003);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 13);
    const std::string full = dump_reference::dump(2, data.data(), data.size());
    std::atomic<bool> started{false}, stop{false};
    // Level 2 for a while, then 0 for a little, for spans of varying length.
    std::thread toggler([&] {
        started.store(true);
        std::minstd_rand spans(7);
        while (!stop.load()) {
            __atomic_store_n(&TavCiTestFlag, 2u, __ATOMIC_RELAXED);
            for (unsigned k = spans() % 20000; k > 0 && !stop.load(); --k) {
            }
            __atomic_store_n(&TavCiTestFlag, 0u, __ATOMIC_RELAXED);
            for (unsigned k = spans() % 200; k > 0 && !stop.load(); --k) {
            }
        }
    });
    while (!started.load()) {
    }
    // Until enough dumps were cut short (the order of the threads decides).
    int cut = 0;
    std::string wrong;
    for (int i = 0; i < 3000 && cut < 50 && wrong.empty(); ++i) {
        const std::string out = stdout_of([&] { TavCiPrintBuffer(data.data(), data.size()); });
        const bool closed = out.size() >= 2 && out.compare(out.size() - 2, 2, "\n\n") == 0;
        const std::string cut_at = closed && out != full ? out.substr(0, out.size() - 1) : out;
        if (full.compare(0, cut_at.size(), cut_at) != 0 ||
            (!cut_at.empty() && cut_at.back() != '\n'))
            wrong = out;
        cut += !out.empty() && out.size() < full.size();
    }
    stop.store(true);
    toggler.join();
    EXPECT_EQ(wrong, "") << "not the start of the dump up to a line end";
    RecordProperty("cut", cut);
    TavCiTestFlag = tavci::trace::kUnloaded;
}

// Each build takes the path it is for: the normal one the best this processor
// has, the others the portable path or SSSE3 however good the processor is.
TEST(DumpEdges, TakesThePathOfThisBuild) {
#if defined(TAVCI_DUMP_PORTABLE) || !(defined(__x86_64__) || defined(__i386__))
    EXPECT_EQ(tavci::trace::dump_simd(), 0);
#else
    __builtin_cpu_init();
    int expected = __builtin_cpu_supports("ssse3") ? 1 : 0;
#ifndef TAVCI_DUMP_NO_AVX2
    if (__builtin_cpu_supports("avx2"))
        expected = 2;
#endif
    EXPECT_EQ(tavci::trace::dump_simd(), expected);
#endif
}

TEST(DecimalText, IsReadTheWayStrtolReadsIt) {
    const struct {
        const char *text;
        int32_t value;
    } cases[] = {
        {"2", 2},
        {"  \t\n+17", 17},
        {"-5", -5},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"0x10", 0},
        {"- 4", 0},
        {"131330", 131330},
        {"4294967297", 1},
        {"2147483648", INT32_MIN},
        {"99999999999999999999", -1},
        {"-99999999999999999999", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tavci::trace::parse_decimal(c.text), c.value) << '"' << c.text << '"';
}
} // namespace
