// Trace settings and traced values across their whole range: every bit of the
// level, limit and width bytes, and call-record values where %d turns negative.
#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"
#include "trace/trace.h"

namespace {

__attribute__((format(printf, 2, 3))) void append(std::string &out, const char *format, ...) {
    char text[64];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    out.append(text, static_cast<size_t>(n));
}

// The dump as described for users of TavCiPrintBuffer, written with printf
// formats one cell at a time: the model the library's dump is held against.
std::string model_dump(uint32_t flag, const unsigned char *data, uint64_t length) {
    std::string out;
    const unsigned level = flag & 0xff, limit = (flag >> 8) & 0xff;
    unsigned width = (flag >> 16) & 0xff;
    if (level == 0)
        return out;
    append(out, "Length: %d (%4.4x)\n", static_cast<int>(static_cast<uint32_t>(length)),
           static_cast<unsigned>(length));
    if (level == 1)
        return out;
    int64_t count = static_cast<int32_t>(static_cast<uint32_t>(length));
    if (limit != 0 && length >= limit)
        count = limit;
    if (width == 0)
        width = 16;
    const unsigned gap = width / 2;
    for (int64_t o = 0; o < count; o += width) {
        for (int line = 0; line < 2; ++line) {
            append(out, "%4.4x:\t", static_cast<unsigned>(o));
            for (unsigned j = 0; j < width; ++j) {
                if (j == gap)
                    out += "  ";
                if (o + j >= count)
                    continue;
                const unsigned char b = data[o + j];
                if (line == 0)
                    append(out, "%2.2x ", b);
                else
                    append(out, "%2c ", b >= 0x20 && b <= 0x7f ? b : '.');
            }
            out += "\n";
        }
    }
    out += "\n";
    return out;
}

class TraceRange : public SimTest {
  protected:
    void TearDown() override {
        TavCiTestFlag = tavci::trace::kUnloaded;
        SimTest::TearDown();
    }
};

TEST_F(TraceRange, DumpMatchesTheModelForEverySettingByte) {
    std::vector<unsigned char> data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3); // every byte value, in no run
    const unsigned levels[] = {1, 2, 3, 0x7f, 0x80, 0x81, 0xfe, 0xff};
    const unsigned limits[] = {0, 1, 7, 8, 0x7f, 0x80, 0x81, 0xff};
    const unsigned widths[] = {0, 1, 2, 3, 16, 17, 0x7f, 0x80, 0x81, 0xfe, 0xff};
    const uint64_t lengths[] = {0, 1, 2, 15, 16, 17, 127, 128, 129, 255, 256, 257, 1000};
    const uint32_t high_bytes[] = {0, 0x7f000000u, 0xff000000u};
    int mismatches = 0;
    for (uint32_t high : high_bytes)
        for (unsigned level : levels)
            for (unsigned limit : limits)
                for (unsigned width : widths)
                    for (uint64_t length : lengths) {
                        const uint32_t flag = high | width << 16 | limit << 8 | level;
                        TavCiTestFlag = flag;
                        const std::string got =
                            stdout_of([&] { TavCiPrintBuffer(data.data(), length); });
                        if (got != model_dump(flag, data.data(), length) && ++mismatches <= 3)
                            ADD_FAILURE() << std::hex << "flag 0x" << flag << std::dec
                                          << ", length " << length << ":\n"
                                          << got;
                    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(TraceRange, LevelZeroInEveryByteCombinationIsSilent) {
    const unsigned char data[4] = {1, 2, 3, 4};
    for (uint32_t flag : {0x00ffff00u, 0xffffff00u, 0x7f7f7f00u, 0x80808000u, 0x80000000u}) {
        TavCiTestFlag = flag;
        EXPECT_EQ(stdout_of([&] { TavCiPrintBuffer(data, sizeof data); }), "") << flag;
        TavCiHandle *h = nullptr;
        EXPECT_EQ(stdout_of([&] { TavCiClose(h); }), "") << flag;
    }
}

// A stdout that lowers the trace level as soon as a given line reaches it, to
// show that the dump looks at the level again before each later write.
struct Lowering {
    const char *trigger;
    uint32_t level;
    std::string seen;
};

ssize_t lowering_write(void *cookie, const char *text, size_t n) {
    auto *l = static_cast<Lowering *>(cookie);
    l->seen.append(text, n);
    if (l->seen.find(l->trigger) != std::string::npos)
        TavCiTestFlag = (TavCiTestFlag & ~0xffu) | l->level;
    return static_cast<ssize_t>(n);
}

TEST_F(TraceRange, LevelLoweredDuringADumpStopsIt) {
    const unsigned char data[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    const std::string length = "Length: 6 (0006)\n";
    const std::string hex0 = "0000:\t61 62   63 64 \n", text0 = "0000:\t a  b    c  d \n";
    const std::string hex4 = "0004:\t65 66   \n", text4 = "0004:\t e  f   \n";
    const struct {
        const char *trigger;
        uint32_t level;
        std::string expected;
    } cases[] = {
        {"Length:", 0, length},
        {"Length:", 1, length},
        {"61 62", 0, length + hex0},
        {" a  b", 0, length + hex0 + text0},
        {"65 66", 0, length + hex0 + text0 + hex4},
        {" e  f", 0, length + hex0 + text0 + hex4 + text4},
        {" e  f", 1, length + hex0 + text0 + hex4 + text4 + "\n"},
        {"never", 0, length + hex0 + text0 + hex4 + text4 + "\n"},
    };
    for (const auto &c : cases) {
        Lowering l{c.trigger, c.level, {}};
        FILE *out = fopencookie(&l, "w", {nullptr, lowering_write, nullptr, nullptr});
        ASSERT_NE(out, nullptr);
        setvbuf(out, nullptr, _IONBF, 0);
        TavCiTestFlag = 2 | 4u << 16;
        fflush(stdout);
        FILE *saved = stdout;
        stdout = out;
        TavCiPrintBuffer(data, sizeof data);
        stdout = saved;
        fclose(out);
        EXPECT_EQ(l.seen, c.expected) << c.trigger << " -> level " << c.level;
    }
}

// Values of 2^31 and more, which %d shows negative or as their low 32 bits.
const struct {
    uint64_t value;
    const char *text;
} kWide[] = {
    {0x7fffffffull, "2147483647"},
    {0x80000000ull, "-2147483648"},
    {0xffffffffull, "-1"},
    {0x100000000ull, "0"},
    {0x100000005ull, "5"},
    {0x180000000ull, "-2147483648"},
    {UINT64_MAX, "-1"},
};

TEST_F(TraceRange, CreateRecordShowsEachValueAsItsLow32BitsSigned) {
    initialize();
    for (const auto &w : kWide) {
        TavCiTestFlag = 1;
        TavCiHandle *h = nullptr;
        const std::string out = stdout_of([&] {
            TavCiCreate(nullptr, &h, w.value, w.value + 1, w.value + 2, w.value + 3, INT_MIN,
                        &w.value);
        });
        char expected[512];
        const auto text = [](uint64_t v) { return static_cast<int>(static_cast<uint32_t>(v)); };
        snprintf(expected, sizeof expected,
                 "TavCiCreate(Key=0, Handle=%s, SendPackets=%s, SendPacketSize=%d, "
                 "RecvPackets=%d, RecvPacketSize=%d, Priority=-2147483648, WaitTime=%s) = 0\n",
                 hex32(h).c_str(), w.text, text(w.value + 1), text(w.value + 2), text(w.value + 3),
                 w.text);
        EXPECT_EQ(out, expected);
        TavCiTestFlag = 0;
        TavCiClose(h);
    }
}

TEST_F(TraceRange, SizeFieldsOfTheCreateRecordAt2To31) {
    initialize();
    TavCiTestFlag = 1;
    TavCiHandle *h = nullptr;
    const uint64_t wait = 0x80000000ull;
    const std::string out = stdout_of([&] {
        TavCiCreate(nullptr, &h, 0x80000000ull, 0x80000000ull, 0xfffffffeull, 0x80000001ull, -1,
                    &wait);
    });
    EXPECT_EQ(out, "TavCiCreate(Key=0, Handle=" + hex32(h) +
                       ", SendPackets=-2147483648, SendPacketSize=-2147483648, "
                       "RecvPackets=-2, RecvPacketSize=-2147483647, Priority=-1, "
                       "WaitTime=-2147483648) = 0\n");
    TavCiTestFlag = 0;
    TavCiClose(h);
}

TEST_F(TraceRange, TransferRecordsShowTheWaitTimeAsItsLow32BitsSigned) {
    for (const auto &w : kWide) {
        TavCiTestFlag = 1;
        int error = -1;
        const std::string length = "Length: 3 (0003)\n";
        EXPECT_EQ(stdout_of([&] { TavCiSend(nullptr, "abc", 3, &error, &w.value); }),
                  std::string("TavCiSend( Handle=0, Error=4, WaitTime=") + w.text + ") = 4\n" +
                      length);
        char buffer[3];
        EXPECT_EQ(stdout_of([&] { TavCiRecv(nullptr, buffer, 3, &error, &w.value); }),
                  std::string("TavCiRecv( Handle=0, Error=4, WaitTime=") + w.text + ") = 4\n" +
                      length);
    }
}

TEST_F(TraceRange, SendRecordShowsTheWaitTimeOfAChannel) {
    initialize();
    TavCiHandle *h = create();
    TavCiTestFlag = 1;
    int error = -1;
    const uint64_t wait = 7;
    EXPECT_EQ(stdout_of([&] { TavCiSend(h, "x", 1, &error, &wait); }),
              "TavCiSend( Handle=" + hex32(h) + ", Error=0, WaitTime=7) = 0\nLength: 1 (0001)\n");
    TavCiTestFlag = 0;
    TavCiClose(h);
}

} // namespace
