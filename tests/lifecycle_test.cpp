// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstring>

#include "channel/state.h"
#include "support.h"

namespace {

using Lines = std::vector<std::string>;

// Fixture for the tests on the simulated driver. After set-up the highest channel present is 15
// and the call log is empty. Each calls() returns the entries logged since the previous one, so
// exact comparisons depend on every earlier entry having been taken.
class Lifecycle : public SimTest {
  protected:
    // The base set-up has to run first, because initialize() works on the state it prepares.
    void SetUp() override {
        SimTest::SetUp();
        initialize();
    }
};

TEST_F(Lifecycle, CreateOpensTheHighestChannelExclusively) {
    TavCiHandle *h = nullptr;
    const uint64_t wait = 250;
    // The five numbers differ so that two swapped parameters would show up in the field checks
    // below.
    ASSERT_EQ(TavCiCreate(nullptr, &h, 1, 2, 3, 4, 5, &wait), 0);
    ASSERT_NE(h, nullptr);
    // The 2 in the count entry is not the number of channels, since the search goes on to channel
    // 15. The readiness poll comes before the allocation, an order the allocation failure test
    // relies on.
    EXPECT_EQ(calls(), (Lines{"count = 2", "stat /dev/zukel/d0ccb15 = chr",
                              "open /dev/zukel/d0ccb15 RDWR|EXCL = 3", "poll 3 0 = 0", "alloc"}));
    EXPECT_EQ(h->Priority, 5);
    EXPECT_EQ(h->SendPackets, 1u);
    EXPECT_EQ(h->SendPacketSize, 2u);
    EXPECT_EQ(h->RecvPackets, 3u);
    EXPECT_EQ(h->RecvPacketSize, 4u);
    EXPECT_EQ(h->Shared, 0);
    EXPECT_EQ(h->WaitTime, 250u);
    // The handle's Descriptor need not equal the number in the log, so it is translated before it
    // is compared.
    EXPECT_EQ(tavci_sim_descriptor_number(h->Descriptor), 3); // the log's number for it
    EXPECT_EQ(tavci_sim_descriptor_channel(h->Descriptor), 15);
    const TavCiKey zero{};
    // Without a caller's key the handle's own key stays all zero, even though channel 15 was
    // opened.
    EXPECT_EQ(memcmp(&h->Key, &zero, sizeof zero), 0);
    EXPECT_EQ(tavci::poll_supported.load(), 1);
    EXPECT_EQ(TavCiClose(h), 0);
    EXPECT_EQ(calls(), (Lines{"close 3", "free"}));
}

// One row of the downward search: the count file's text, the channels that exist, and the status
// and driver calls that Create must produce from them.
struct ProbeCase {
    const char *name;
    const char *count; // null: no count file
    int first, last;   // channel files present (first > last: none)
    int status;
    Lines probe; // stats and opens, in order
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ProbeCase. Without it a failing row is printed as raw bytes.
void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }

class Probe : public Lifecycle, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(Probe, SearchesDownward) {
    const ProbeCase &c = GetParam();
    // The fixture's channels are removed first, so that the row's range alone decides what the
    // search finds.
    tavci_sim_set_channels(0, 15, TAVCI_SIM_NO_CHANNEL);
    if (c.first <= c.last)
        tavci_sim_set_channels(c.first, c.last, TAVCI_SIM_CHANNEL);
    // The text counts as a decimal number cut to its low 32 bits, signed, and a result of 0 means
    // 24. So 4294967296 becomes 0 and then 24, 2147483648 becomes negative and finds nothing, and
    // twenty nines saturate to the largest long, whose low 32 bits are -1.
    tavci_sim_set_count_file(c.count);
    // Starts as a non-null junk pointer, so the null check after a failed Create proves that
    // Create itself wrote the null.
    TavCiHandle *h = reinterpret_cast<TavCiHandle *>(this);
    EXPECT_EQ(TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr), c.status);
    // Count, poll and allocation entries are dropped, which leaves just the search to compare.
    Lines probe;
    for (const std::string &line : calls())
        if (line.rfind("stat ", 0) == 0 || line.rfind("open ", 0) == 0)
            probe.push_back(line);
    EXPECT_EQ(probe, c.probe);
    EXPECT_EQ(h != nullptr, c.status == 0);
    // Also reached with a null handle in the failing rows, which TavCiClose accepts.
    TavCiClose(h);
}

// Must be defined above kProbes: both are initialized at run time in order of definition, and the
// rows call st() and op(), which read this string.
const std::string kStem = "/dev/zukel/d0ccb";
std::string st(int n, bool present) {
    return "stat " + kStem + std::to_string(n) + (present ? " = chr" : " = ENOENT");
}
// Expects RDWR|EXCL, the mode of a Create without a key. Opens that share a channel are spelled
// out in their tests.
std::string op(int n, const char *result) {
    return "open " + kStem + std::to_string(n) + " RDWR|EXCL = " + result;
}

// The search starts at count - 1 and goes down by 8 while the file is missing. Channel 0 is opened
// without a stat, and a number below 0 ends the search with status 1. A count of 24 looks at 23,
// 15 and 7, then reaches -1 and fails; a count of 9 looks at 8, then opens 0 directly.
const ProbeCase kProbes[] = {
    {"NoCountFileMeans24",
     nullptr,
     0,
     7,
     0,
     {st(23, false), st(15, false), st(7, true), op(7, "3")}},
    {"TwentyFour", "24", 0, 23, 0, {st(23, true), op(23, "3")}},
    {"ZeroMeans24", "0\n", 0, 23, 0, {st(23, true), op(23, "3")}},
    {"EmptyFileMeans24", "", 0, 23, 0, {st(23, true), op(23, "3")}},
    {"TextMeans24", "many", 0, 23, 0, {st(23, true), op(23, "3")}},
    {"NoGroupPresent", "24", 1, 0, 1, {st(23, false), st(15, false), st(7, false)}},
    {"Sixteen", "16", 0, 7, 0, {st(15, false), st(7, true), op(7, "3")}},
    {"NineFallsToChannelZero", "9", 0, 0, 0, {st(8, false), op(0, "3")}},
    {"NineWithNothing", "9", 1, 0, 1, {st(8, false), op(0, "ENOENT")}},
    {"OneTriesOnlyZero", "1", 0, 0, 0, {op(0, "3")}},
    // Only the top of each group of eight is looked for.
    {"GroupWithoutItsTopIsMissed", "24", 0, 6, 1, {st(23, false), st(15, false), st(7, false)}},
    {"EightWithoutTheTop", "8", 0, 6, 1, {st(7, false)}},
    {"Negative", "-3", 0, 15, 1, {}},
    {"SmallestInt", "-2147483648", 0, 15, 1, {}},
    {"PastLargestIntWraps", "2147483648", 0, 15, 1, {}},
    {"PastLargestLongIsAllOnes", "99999999999999999999", 0, 15, 1, {}},
    {"TwoTo32IsZero", "4294967296", 0, 23, 0, {st(23, true), op(23, "3")}},
    {"LargestInt",
     "2147483647",
     2147483646,
     2147483646,
     0,
     {st(2147483646, true), op(2147483646, "3")}},
};

// The row's name becomes part of the test's name, so it must be unique and hold nothing but
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Counts, Probe, ::testing::ValuesIn(kProbes),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Lifecycle, ScanSkipsChannelsThatDoNotOpen) {
    tavci_sim_set_count_file("24");
    tavci_sim_set_channels(0, 23, TAVCI_SIM_CHANNEL);
    tavci_sim_hold_channel(23, 1);
    tavci_sim_hold_channel(22, 0);
    tavci_sim_set_channels(21, 21, TAVCI_SIM_REFUSING);
    tavci_sim_set_channels(20, 20, TAVCI_SIM_NO_CHANNEL);
    tavci_sim_fail_next(TAVCI_SIM_OPEN, EIO); // on 23, which is busy anyway
    // This first round checks just that Create gets past the blocked channels; the second one
    // compares each step.
    TavCiHandle *h = create();
    ASSERT_NE(h, nullptr);
    tavci_sim_release_channel(23);
    tavci_sim_release_channel(22);
    TavCiClose(h);

    tavci_sim_hold_channel(23, 1);
    tavci_sim_hold_channel(22, 1);
    // Removes what the first round and its Close logged, so that entry 0 is again the count file.
    tavci_sim_clear_log();
    ASSERT_EQ(TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr), 0);
    const Lines log = calls();
    // Entry 0 is the count file, so the slice starts at 1. Channel 23 alone gets a stat: once the
    // top of a group is found, the channels below it are opened directly, and a busy, refused or
    // missing one just moves the scan on.
    EXPECT_EQ(Lines(log.begin() + 1, log.begin() + 6),
              (Lines{st(23, true), op(23, "EBUSY"), op(22, "EBUSY"), op(21, "EACCES"),
                     op(20, "ENOENT")}));
    EXPECT_EQ(log[6], op(19, "3"));
    TavCiClose(h);
}

// The scan rewrites only the digits of one path: a number with fewer digits
// than the one before must not keep the old last digit.
TEST_F(Lifecycle, ScanPathsLoseDigitsOnTheWayDown) {
    tavci_sim_set_count_file("101");
    tavci_sim_set_channels(0, 100, TAVCI_SIM_CHANNEL);
    // Channels 100 down to 10 are held, which gives 91 busy opens before channel 9 succeeds.
    for (int c = 10; c <= 100; ++c)
        tavci_sim_hold_channel(c, 1);
    TavCiHandle *h = nullptr;
    ASSERT_EQ(TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr), 0);
    const Lines log = calls();
    // Guards the slices below. After the count and the stat, channel c is opened at entry 102 - c,
    // so 100 is entry 2, 11 is entry 91 and 9 is entry 93, which needs 94 entries.
    ASSERT_GE(log.size(), 94u);
    EXPECT_EQ(Lines(log.begin() + 1, log.begin() + 4),
              (Lines{st(100, true), op(100, "EBUSY"), op(99, "EBUSY")}));
    EXPECT_EQ(Lines(log.begin() + 91, log.begin() + 94),
              (Lines{op(11, "EBUSY"), op(10, "EBUSY"), op(9, "3")}));
    TavCiClose(h);
}

TEST_F(Lifecycle, CountFileThatCannotBeReadMeans24) {
    for (TavCiSimOp fault : {TAVCI_SIM_COUNT_OPEN, TAVCI_SIM_COUNT_READ}) {
        tavci_sim_fail_next(fault, EACCES);
        TavCiHandle *h = nullptr;
        EXPECT_EQ(TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr), 0);
        // The fallback to 24 shows in the stat of 23. That file is missing here, and Create still
        // succeeds further down.
        EXPECT_EQ(calls()[1], st(23, false));
        TavCiClose(h);
        // Discards the entries of Close, which would otherwise shift the indexes of the next
        // round.
        calls();
    }
}

TEST_F(Lifecycle, CountFileTextIsReadAtMost256BytesAndStopsThere) {
    std::string text(300, '0');
    // Reading one byte less would give 0, which means 24 and a stat of 23; reading further would
    // append zeros to the 9. The stat of 8 rules out both, and also an octal reading of the
    // leading zeros.
    text[255] = '9'; // the 256th byte is the last digit read: 0...09 is 9 channels
    tavci_sim_set_count_file(text.c_str());
    TavCiHandle *h = nullptr;
    EXPECT_EQ(TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(calls()[1], st(8, true));
    TavCiClose(h);
}

TEST_F(Lifecycle, CreateWithAKeySharesTheChannelAndWritesTheKey) {
    TavCiKey key;
    // Filled with a non-zero pattern so that any byte Create leaves unwritten fails the comparison
    // with the expected key.
    memset(&key, 0xa5, sizeof key);
    TavCiHandle *first = nullptr;
    ASSERT_EQ(TavCiCreate(&key, &first, 0, 0, 0, 0, 0, nullptr), 0);
    // Entries 0 and 1 are the count and the stat. Passing a key drops EXCL from the open, which
    // lets others attach.
    EXPECT_EQ(calls()[2], "open /dev/zukel/d0ccb15 RDWR = 3");
    TavCiKey expected{};
    expected.ChannelIndex = 15;
    EXPECT_EQ(memcmp(&key, &expected, sizeof key), 0);
    EXPECT_EQ(first->Shared, 1);

    TavCiHandle *second = nullptr;
    ASSERT_EQ(TavCiOpen(&key, &second), 0);
    // Open takes the channel number from the key, so it neither reads the count file nor searches.
    EXPECT_EQ(calls(), (Lines{"open /dev/zukel/d0ccb15 RDWR = 4", "poll 4 0 = 0", "alloc"}));
    EXPECT_EQ(memcmp(&second->Key, &key, sizeof key), 0);
    EXPECT_EQ(second->Shared, 1);
    EXPECT_EQ(second->Priority, 0);
    EXPECT_EQ(tavci_sim_descriptor_number(second->Descriptor), 4);
    // Each handle has its own descriptor on the shared channel, and so each needs its own Close.
    EXPECT_NE(second->Descriptor, first->Descriptor);

    // A shared channel is not free for an exclusive Create.
    TavCiHandle *third = nullptr;
    ASSERT_EQ(TavCiCreate(nullptr, &third, 0, 0, 0, 0, 0, nullptr), 0);
    // Entry 2 is the refused exclusive open of channel 15, and the scan then takes 14.
    EXPECT_EQ(calls()[3], "open /dev/zukel/d0ccb14 RDWR|EXCL = 5");
    TavCiClose(first);
    TavCiClose(second);
    TavCiClose(third);
}

TEST_F(Lifecycle, OpenOfAnExclusiveChannelFails) {
    TavCiHandle *h = create();
    TavCiKey key{};
    key.ChannelIndex = 15;
    TavCiHandle *other = reinterpret_cast<TavCiHandle *>(this);
    // Fails with status 1 and writes null over the junk pointer. The log below shows that neither
    // a poll nor an allocation follows the refused open.
    EXPECT_EQ(TavCiOpen(&key, &other), 1);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(calls(), (Lines{"open /dev/zukel/d0ccb15 RDWR = EBUSY"}));
    TavCiClose(h);
}

// The index is not checked against a range: its low 32 bits, taken as signed, go into the path and
// the open decides. So 2^32 + 5 opens channel 5, 2^40 opens channel 0, and 2^31 turns into
// -2147483648, which has no file.
TEST_F(Lifecycle, OpenUsesTheLow32BitsOfChannelIndex) {
    const struct {
        int64_t index;
        const char *open;
        int status;
    } cases[] = {
        {-1, "open /dev/zukel/d0ccb-1 RDWR = ENOENT", 1},
        {int64_t{1} << 40, "open /dev/zukel/d0ccb0 RDWR = 3", 0},
        {(int64_t{1} << 32) + 5, "open /dev/zukel/d0ccb5 RDWR = 3", 0},
        {99, "open /dev/zukel/d0ccb99 RDWR = ENOENT", 1},
        {int64_t{1} << 31, "open /dev/zukel/d0ccb-2147483648 RDWR = ENOENT", 1},
    };
    for (const auto &c : cases) {
        TavCiKey key{};
        key.ChannelIndex = c.index;
        TavCiHandle *h = nullptr;
        EXPECT_EQ(TavCiOpen(&key, &h), c.status) << c.index;
        EXPECT_EQ(calls()[0], c.open);
        TavCiClose(h);
        calls();
    }
}

TEST_F(Lifecycle, AllocationFailureClosesTheDescriptor) {
    tavci_sim_fail_next(TAVCI_SIM_ALLOC, 0);
    TavCiHandle *h = reinterpret_cast<TavCiHandle *>(this);
    TavCiKey key{};
    // A marker no channel here has, so a key written before the allocation succeeded would be
    // noticed.
    key.ChannelIndex = 77;
    EXPECT_EQ(TavCiCreate(&key, &h, 0, 0, 0, 0, 0, nullptr), 3);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(key.ChannelIndex, 77); // untouched
    // The descriptor is already open when the allocation fails, so Create has to close it or it
    // would leak.
    EXPECT_EQ(calls(), (Lines{"count = 2", st(15, true), "open /dev/zukel/d0ccb15 RDWR = 3",
                              "poll 3 0 = 0", "alloc = ENOMEM", "close 3"}));
    // The probe ran before the allocation, so its finding stays although Create failed.
    EXPECT_EQ(tavci::poll_supported.load(), 1);

    TavCiTestFlag = 1;
    // An injected fault hits one call, so it has to be set again for Open.
    tavci_sim_fail_next(TAVCI_SIM_ALLOC, 0);
    key.ChannelIndex = 3;
    h = reinterpret_cast<TavCiHandle *>(this);
    // The record shows Handle=0 because Open nulls the caller's pointer on failure; the junk value
    // set above must not appear.
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(TavCiOpen(&key, &h), 3); }),
              "TavCiOpen (Key=" + hex32(&key) + ", Handle=0) = 3\n");
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(calls(), (Lines{"open /dev/zukel/d0ccb3 RDWR = 3", "poll 3 0 = 0", "alloc = ENOMEM",
                              "close 3"}));
    EXPECT_EQ(tavci::poll_supported.load(), 1);
}

TEST_F(Lifecycle, ReadinessProbeOnlyNotesAQuietChannel) {
    tavci_sim_set_readiness(0); // poll reports ready at once
    TavCiHandle *h = create();
    EXPECT_EQ(tavci::poll_supported.load(), 0);
    TavCiClose(h);
    tavci_sim_set_readiness(1);
    // A failing poll leaves the flag as it was and does not make Create fail. The fault is used up
    // here, so the next create() probes normally and sets the flag.
    tavci_sim_fail_next(TAVCI_SIM_POLL, EIO);
    h = create();
    EXPECT_EQ(tavci::poll_supported.load(), 0);
    TavCiClose(h);
    h = create();
    EXPECT_EQ(tavci::poll_supported.load(), 1);
    TavCiClose(h);
    tavci_sim_set_readiness(0);
    h = create(); // never cleared
    EXPECT_EQ(tavci::poll_supported.load(), 1);
    TavCiClose(h);
}

// Open probes its new descriptor as Create does, with the same rule: only a
// channel that polls as not ready sets the flag, and nothing clears it.
TEST_F(Lifecycle, OpenRunsTheReadinessProbe) {
    const struct {
        const char *name;
        int reported;   // the driver reports readiness
        int poll_fault; // errno of a failing probe, or 0
        int before, after;
    } cases[] = {
        {"quiet channel", 1, 0, 0, 1},
        {"always ready", 0, 0, 0, 0},
        {"poll fails", 1, EIO, 0, 0},
        {"never cleared", 0, 0, 1, 1},
    };
    for (const auto &c : cases) {
        // The flag is shared by the whole process and would carry over from the row before, so
        // each row sets its own starting value.
        tavci::poll_supported.store(c.before);
        tavci_sim_set_readiness(c.reported);
        if (c.poll_fault != 0)
            tavci_sim_fail_next(TAVCI_SIM_POLL, c.poll_fault);
        TavCiKey key{};
        key.ChannelIndex = 15;
        TavCiHandle *h = nullptr;
        // Open succeeds in every row: what the probe finds affects the flag, not the status.
        EXPECT_EQ(TavCiOpen(&key, &h), 0) << c.name;
        // An injected fault takes precedence over the readiness setting, so it is tested first.
        const std::string probe = c.poll_fault != 0 ? "poll 3 0 = EIO"
                                  : c.reported      ? "poll 3 0 = 0"
                                                    : "poll 3 0 = 1";
        EXPECT_EQ(calls(), (Lines{"open /dev/zukel/d0ccb15 RDWR = 3", probe, "alloc"})) << c.name;
        EXPECT_EQ(tavci::poll_supported.load(), c.after) << c.name;
        TavCiClose(h);
        calls();
    }

    // A channel that does not open is not probed.
    tavci::poll_supported.store(0);
    tavci_sim_set_readiness(1);
    TavCiKey key{};
    key.ChannelIndex = 99;
    TavCiHandle *h = nullptr;
    EXPECT_EQ(TavCiOpen(&key, &h), 1);
    EXPECT_EQ(calls(), (Lines{"open /dev/zukel/d0ccb99 RDWR = ENOENT"}));
    EXPECT_EQ(tavci::poll_supported.load(), 0);
}

// A process that only attaches by key waits on the driver's readiness, as one
// that created the channel does, rather than reading back to back.
TEST_F(Lifecycle, AWaitAfterOpenWaits) {
    TavCiKey key{};
    key.ChannelIndex = 15;
    TavCiHandle *h = nullptr;
    ASSERT_EQ(TavCiOpen(&key, &h), 0);
    // Drops the entries of Open, so the next comparison sees just the receive.
    calls();
    char buffer[16];
    int err = -1;
    const uint64_t wait = 500;
    const uint64_t start = tavci_sim_now_ms();
    EXPECT_EQ(TavCiRecv(h, buffer, sizeof buffer, &err, &wait), 0);
    // A wait that runs out returns 0 bytes with error 21, and no read is logged.
    EXPECT_EQ(err, 21);
    EXPECT_EQ(calls(), (Lines{"poll 3 500 = 0", "pause"}));
    // Simulated time: the poll uses the full 500 ms, which leaves 1 ms for the pause after it.
    EXPECT_EQ(tavci_sim_now_ms() - start, 501u);

    ASSERT_EQ(tavci_sim_queue_message(15, "hi", 2), 0);
    EXPECT_EQ(TavCiRecv(h, buffer, sizeof buffer, &err, &wait), 2);
    EXPECT_EQ(err, 0);
    // With a message queued the poll reports ready and a single read follows, asking for the full
    // 16 bytes of the buffer. The pause comes after a successful receive too.
    EXPECT_EQ(calls(), (Lines{"poll 3 500 = 1", "read 3 16 = 2", "pause"}));
    TavCiClose(h);
}

TEST_F(Lifecycle, NullHandlePointerIsAnInvalidParameter) {
    TavCiKey key{};
    // A null handle pointer gives 39 before any driver call, as the empty log shows.
    EXPECT_EQ(TavCiCreate(&key, nullptr, 0, 0, 0, 0, 0, nullptr), 39);
    EXPECT_EQ(TavCiOpen(&key, nullptr), 39);
    EXPECT_TRUE(calls().empty());
    TavCiTestFlag = 1;
    // The two calls differ in tracing: Create writes no record when it fails, while Open records
    // its failures as well.
    EXPECT_EQ(stdout_of([&] { TavCiCreate(nullptr, nullptr, 0, 0, 0, 0, 0, nullptr); }), "");
    EXPECT_EQ(stdout_of([&] { TavCiOpen(&key, nullptr); }),
              "TavCiOpen (Key=" + hex32(&key) + ", Handle=0) = 39\n");
}

TEST_F(Lifecycle, FailingCreateWritesNoRecord) {
    // Every channel exists but refuses to open, so the scan runs out and Create returns 1.
    tavci_sim_set_channels(0, 15, TAVCI_SIM_REFUSING);
    TavCiTestFlag = 1;
    TavCiHandle *h = reinterpret_cast<TavCiHandle *>(this);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr), 1); }),
              "");
    EXPECT_EQ(h, nullptr);
}

TEST_F(Lifecycle, RecordsOfCreateOpenAndClose) {
    TavCiTestFlag = 1;
    TavCiKey key{};
    TavCiHandle *h = nullptr;
    // Records print these 64-bit values as signed 32-bit numbers: 0x100000007 appears as 7,
    // 0x100000005 as 5 and 0xffffffff as -1.
    const uint64_t wait = 0x100000007ull;
    std::string out = stdout_of(
        [&] { TavCiCreate(&key, &h, 0x100000005ull, 512, 0xffffffffull, 1024, -2, &wait); });
    // Built after the call, since the handle's value is known only once Create has returned. Key
    // is the address of the caller's key, not its contents.
    EXPECT_EQ(out, "TavCiCreate(Key=" + hex32(&key) + ", Handle=" + hex32(h) +
                       ", SendPackets=5, SendPacketSize=512, RecvPackets=-1, "
                       "RecvPacketSize=1024, Priority=-2, WaitTime=7) = 0\n");
    TavCiHandle *opened = nullptr;
    out = stdout_of([&] { TavCiOpen(&key, &opened); });
    EXPECT_EQ(out, "TavCiOpen (Key=" + hex32(&key) + ", Handle=" + hex32(opened) + ") = 0\n");
    // Captured just to keep the record of this Close out of the test's own output.
    stdout_of([&] { TavCiClose(opened); });
    // A null key gives 26. The pointer still holds the closed handle at this point, so the null
    // check below shows that Open overwrote it.
    EXPECT_EQ(stdout_of([&] { TavCiOpen(nullptr, &opened); }),
              "TavCiOpen (Key=0, Handle=0) = 26\n");
    EXPECT_EQ(opened, nullptr);
    // The text is made before Close frees the handle, while the pointer value is still valid to
    // use.
    const std::string name = hex32(h);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(TavCiClose(h), 0); }),
              "TavCiClose( Handle=" + name + ") = 0\n");
    // Closing null succeeds and is still recorded.
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(TavCiClose(nullptr), 0); }), "TavCiClose( Handle=0) = 0\n");

    TavCiTestFlag = 0;
    out = stdout_of([&] {
        TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr);
        TavCiClose(h);
    });
    EXPECT_EQ(out, "");
}

// Tests of how TavCiTestFlag gets its value from the TAVCITESTFLAG environment variable on a
// Create.
class Setting : public Lifecycle {
  protected:
    // Returns what a single Create prints. Close runs outside the capture, so its record never
    // mixes into the result.
    static std::string traced_create() {
        TavCiHandle *h = nullptr;
        std::string out = stdout_of([&] { TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr); });
        TavCiClose(h);
        return out;
    }
};

TEST_F(Setting, UnsetEnvironmentSilencesForGood) {
    // 0x80000000 marks the flag as not yet loaded. The first Create replaces it with 0 when the
    // variable is unset, and since 0 is not the mark, setting the variable later has no effect.
    EXPECT_EQ(TavCiTestFlag, 0x80000000u);
    EXPECT_EQ(traced_create(), "");
    EXPECT_EQ(TavCiTestFlag, 0u);
    setenv("TAVCITESTFLAG", "1", 1);
    EXPECT_EQ(traced_create(), "");
    EXPECT_EQ(TavCiTestFlag, 0u);
}

TEST_F(Setting, FirstCreateLoadsAndTracesItself) {
    setenv("TAVCITESTFLAG", " 131329", 1);
    // Compares just the start of the record, because the handle's value varies. The Create that
    // loads the flag already prints, so loading comes before the decision to trace.
    EXPECT_EQ(traced_create().rfind("TavCiCreate(Key=0, Handle=", 0), 0u);
    EXPECT_EQ(TavCiTestFlag, 131329u);
}

TEST_F(Setting, ValueThatComesOutUnloadedIsLoadedAgain) {
    // As a 32-bit value this is 0x80000000, the mark itself. Create therefore prints nothing,
    // leaves the flag looking unloaded, and the next Create reads the variable again.
    setenv("TAVCITESTFLAG", "-2147483648", 1);
    EXPECT_EQ(traced_create(), "");
    EXPECT_EQ(TavCiTestFlag, 0x80000000u);
    setenv("TAVCITESTFLAG", "1", 1);
    EXPECT_NE(traced_create(), "");
}

TEST_F(Setting, CallerValueWinsOverTheEnvironment) {
    setenv("TAVCITESTFLAG", "0", 1);
    // Any value other than the mark counts as loaded, so the 0 in the environment is not read.
    TavCiTestFlag = 1;
    EXPECT_NE(traced_create(), "");
    EXPECT_EQ(TavCiTestFlag, 1u);
}

TEST_F(Setting, GarbageLoadsAsZero) {
    setenv("TAVCITESTFLAG", "verbose", 1);
    EXPECT_EQ(traced_create(), "");
    // Text without a number ends as 0, the same silent state as an unset variable.
    EXPECT_EQ(TavCiTestFlag, 0u);
}

} // namespace
