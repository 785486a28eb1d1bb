// SPDX-License-Identifier: MIT
// Trace settings and traced values across their whole range: every bit of the
// level, limit and width bytes, and call-record values where %d turns negative.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "trace/trace.h"

namespace {

// Appends one formatted piece. vsnprintf returns the untruncated length, which is then copied from
// text, so a piece must stay below 64 characters; the longest here, the length line, has at most
// 31.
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
    // The flag holds the level in bits 0-7, the limit in bits 8-15 and the width in bits 16-23;
    // 0x00100802 means level 2, limit 8, width 16. The top byte is ignored.
    const unsigned level = flag & 0xff, limit = (flag >> 8) & 0xff;
    unsigned width = (flag >> 16) & 0xff;
    if (level == 0)
        return out;
    append(out, "Length: %d (%4.4x)\n", static_cast<int>(static_cast<uint32_t>(length)),
           static_cast<unsigned>(length));
    if (level == 1)
        return out;
    // Without a limit the byte count is the low 32 bits taken as signed, so 0xffffffff gives -1
    // and no rows. The limit is compared with the full 64-bit length: limit 8 turns 1000 into 8
    // but leaves 7.
    int64_t count = static_cast<int32_t>(static_cast<uint32_t>(length));
    if (limit != 0 && length >= limit)
        count = limit;
    if (width == 0)
        width = 16;
    // A width of 1 gives gap 0, so the two spaces come before its only cell; 17 gives 8, leaving
    // nine cells after the gap.
    const unsigned gap = width / 2;
    for (int64_t o = 0; o < count; o += width) {
        for (int line = 0; line < 2; ++line) {
            append(out, "%4.4x:\t", static_cast<unsigned>(o));
            for (unsigned j = 0; j < width; ++j) {
                // Tested before the end of the data, so a short row still gets its gap: three
                // bytes at width 16 are followed by two spaces.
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
        // Puts the flag back to its starting value so that no later test inherits a level.
        TavCiTestFlag = tavci::trace::kUnloaded;
        SimTest::TearDown();
    }
};

TEST_F(TraceRange, DumpMatchesTheModelForEverySettingByte) {
    std::vector<unsigned char> data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3); // every byte value, in no run
    // The values around 0x7f and 0x80 would expose a byte handled as signed; 0x80 is a nonzero
    // level and must trace.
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
                        // The counter rises only on a mismatch, because && evaluates it last. All
                        // 27456 combinations run, but only the first three differences are printed
                        // in full.
                        if (got != model_dump(flag, data.data(), length) && ++mismatches <= 3)
                            ADD_FAILURE() << std::hex << "flag 0x" << flag << std::dec
                                          << ", length " << length << ":\n"
                                          << got;
                    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(TraceRange, LevelZeroInEveryByteCombinationIsSilent) {
    const unsigned char data[4] = {1, 2, 3, 4};
    // In each value the low byte is 0; the last is kUnloaded itself.
    for (uint32_t flag : {0x00ffff00u, 0xffffff00u, 0x7f7f7f00u, 0x80808000u, 0x80000000u}) {
        TavCiTestFlag = flag;
        EXPECT_EQ(stdout_of([&] { TavCiPrintBuffer(data, sizeof data); }), "") << flag;
        TavCiHandle *h = nullptr;
        EXPECT_EQ(stdout_of([&] { TavCiClose(h); }), "") << flag;
    }
}

// The level cleared by another thread while rows of 8 are dumped (the portable
// path): the dump stops at the next of its level tests, and one of those lies
// between the hex and the character line of each row, so some dumps end after
// a hex line. The chance that 20 cuts all miss it is below one in a million.
TEST_F(TraceRange, LevelClearedMidDumpCanStopBetweenTheTwoLinesOfARow) {
    // At width 8 this makes 2500 rows, which gives the other thread time to clear the level during
    // a dump.
    std::vector<unsigned char> data(20000, 'x');
    const uint32_t flag = 2 | 8u << 16;
    std::atomic<bool> started{false}, stop{false};
    std::thread toggler([&] {
        started.store(true);
        std::minstd_rand spans(11);
        while (!stop.load()) {
            __atomic_store_n(&TavCiTestFlag, flag, __ATOMIC_RELAXED);
            // The level stays on for up to 19999 turns and off for up to 199, so a dump is likely
            // to begin with it on. Both waits test stop so that join returns soon.
            for (unsigned k = spans() % 20000; k > 0 && !stop.load(); --k) {
            }
            __atomic_store_n(&TavCiTestFlag, 0u, __ATOMIC_RELAXED);
            for (unsigned k = spans() % 200; k > 0 && !stop.load(); --k) {
            }
        }
    });
    // Waits for the thread to run, or the first dumps could all pass before any toggling.
    while (!started.load()) {
    }
    int cuts = 0, after_hex = 0;
    for (int i = 0; i < 5000 && after_hex == 0; ++i) {
        const std::string out = stdout_of([&] { TavCiPrintBuffer(data.data(), data.size()); });
        // A complete dump ends with the newline of its last character line and then a blank line;
        // a dump cut short ends with a single newline.
        if (out.empty() || out.compare(out.size() - 2, 2, "\n\n") == 0)
            continue; // not dumped, or dumped to its end
        ++cuts;
        // The lines after the "Length:" line: an odd number ends on a hex line.
        after_hex += (std::count(out.begin(), out.end(), '\n') - 1) % 2;
    }
    stop.store(true);
    toggler.join();
    // With fewer than 20 cuts a miss could be chance, so nothing is asserted and only the count is
    // recorded.
    if (cuts >= 20) {
        EXPECT_GT(after_hex, 0) << cuts << " dumps cut, none between the lines of a row";
    }
    RecordProperty("cuts", cuts);
}

// Values of 2^31 and more, which %d shows negative or as their low 32 bits.
const struct {
    uint64_t value;
    // Written out by hand, so the expected text does not depend on the cast being tested.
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
            // Adding 1, 2 and 3 gives the four sizes different values, so swapped arguments would
            // show. For UINT64_MAX the sums wrap to 0, 1 and 2.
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
        // 0xfffffffe is 2 below 2^32 and prints as -2; 0x80000001 prints as -2147483647.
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
    // A null handle gives error 4, so the test needs no channel to get its records.
    for (const auto &w : kWide) {
        TavCiTestFlag = 1;
        int error = -1;
        const std::string length = "Length: 3 (0003)\n";
        EXPECT_EQ(stdout_of([&] { TavCiSend(nullptr, "abc", 3, &error, &w.value); }),
                  std::string("TavCiSend( Handle=0, Error=4, WaitTime=") + w.text + ") = 4\n" +
                      length);
        // Level 1 prints the length but no bytes, so the buffer can stay uninitialized.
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
