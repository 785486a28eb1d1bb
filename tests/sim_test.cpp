// SPDX-License-Identifier: MIT
// The simulated adapter as application developers use it.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "allocated.h"
#include "support.h"

namespace {

// Runs an application's calls against the simulated adapter and checks both their results and what
// the simulator recorded. Tests shape the host first, through tavci_sim_* calls or one configure
// text, then call TavCiInitialize, obtain a handle from Create or Open, exchange messages and
// close. The simulator's state is shared by the whole process, so the fixture resets it before
// each test. Teardown expects no open descriptor and no live handle, which obliges a test to close
// whatever it opened. The parameterized layouts reuse this fixture and so start from the same
// default host.
class Simulator : public ::testing::Test {
  protected:
    void SetUp() override { tavci_sim_reset(); }
    void TearDown() override {
        EXPECT_EQ(tavci_sim_open_descriptors(), 0);
        EXPECT_EQ(tavci_sim_live_handles(), 0);
    }
};

// A reset leaves channels 0 to 15 and a responder that echoes. Create takes the highest channel it
// can get, hence 15 in the key.
TEST_F(Simulator, StartsAsAReadyAdapterThatEchoes) {
    ASSERT_EQ(TavCiInitialize(nullptr), 0);
    TavCiKey key;
    TavCiHandle *h = nullptr;
    ASSERT_EQ(TavCiCreate(&key, &h, 0, 0, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(key.ChannelIndex, 15);
    int error = -1;
    const uint64_t wait = 10;
    char reply[8] = {};
    EXPECT_EQ(TavCiSend(h, "echo", 4, &error, nullptr), 4);
    // The reply is already queued when Send returns, so the responder runs within the send and
    // Recv finds its message at once.
    EXPECT_EQ(tavci_sim_queued_count(15), 1u);
    EXPECT_EQ(TavCiRecv(h, reply, sizeof reply, &error, &wait), 4);
    EXPECT_STREQ(reply, "echo");
    EXPECT_EQ(tavci_sim_sent_count(15), 0u); // the responder took it
    EXPECT_EQ(tavci_sim_now_ms(), 2u);       // two pauses, no waiting: the reply was there
    TavCiClose(h);
}

// Counts its calls through context and queues a one-byte reply on the channel the message came
// from, where the sender's own handle will receive it. The cast keeps the low 8 bits of the
// length: 7 gives 7, but 256 would give 0.
void answer_with_length(void *context, int channel, const void *, size_t length) {
    ++*static_cast<int *>(context);
    const unsigned char reply[1] = {static_cast<unsigned char>(length)};
    tavci_sim_queue_message(channel, reply, 1);
}

TEST_F(Simulator, ResponderAnswersEachMessage) {
    int calls = 0;
    // The callback writes to calls through this pointer, so the variable has to stay in scope for
    // as long as messages are sent.
    tavci_sim_set_responder(answer_with_length, &calls);
    ASSERT_EQ(TavCiInitialize(nullptr), 0);
    TavCiHandle *h = nullptr;
    ASSERT_EQ(TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr), 0);
    int error;
    unsigned char reply[4] = {};
    TavCiSend(h, "abcdefg", 7, &error, nullptr);
    // The result is the length of the message, 1, and not the 4 bytes of room in the buffer.
    EXPECT_EQ(TavCiRecv(h, reply, sizeof reply, &error, nullptr), 1);
    EXPECT_EQ(reply[0], 7);
    EXPECT_EQ(calls, 1);
    TavCiClose(h);
}

TEST_F(Simulator, SentMessagesWaitForTheTestWithoutAResponder) {
    // With a responder set, each message would be taken as it is sent and the fifo of two would
    // never fill.
    tavci_sim_set_responder(nullptr, nullptr);
    tavci_sim_set_send_capacity(2);
    ASSERT_EQ(TavCiInitialize(nullptr), 0);
    TavCiHandle *h = nullptr;
    ASSERT_EQ(TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr), 0);
    int error;
    TavCiSend(h, "first", 5, &error, nullptr);
    TavCiSend(h, "second", 6, &error, nullptr);
    EXPECT_EQ(TavCiSend(h, "third", 5, &error, nullptr), -1);
    EXPECT_EQ(error, TAVCI_SEND_FIFO_FULL);
    char taken[4] = {};
    EXPECT_EQ(tavci_sim_take_sent(15, taken, sizeof taken), 5); // whole length, copy cut short
    EXPECT_EQ(memcmp(taken, "firs", 4), 0);
    EXPECT_EQ(tavci_sim_sent_count(15), 1u);
    // Taking "first" freed one of the two places, so the send that failed above now succeeds
    // beside "second".
    EXPECT_EQ(TavCiSend(h, "third", 5, &error, nullptr), 5);
    // Channel 14 had no message sent on it; -1 sets that apart from a message of length 0.
    EXPECT_EQ(tavci_sim_take_sent(14, nullptr, 0), -1);
    TavCiClose(h);
}

// A channel's queues in both directions keep their order however they are
// filled and drained: in bursts longer than the queue keeps taken messages
// for, one at a time, and drained to empty and filled again.
TEST_F(Simulator, QueuedMessagesKeepTheirOrderHoweverTheyAreTaken) {
    struct Round {
        int put, take;
    };
    const std::vector<std::vector<Round>> patterns = {
        {{100, 50}, {100, 150}},          // taken ones outnumber the rest mid-burst
        {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, // empty after every message
        {{64, 32}, {1, 33}},              // exactly half taken, then emptied
        {{33, 32}, {40, 41}},             // one short of the half, then past it
        {{1000, 999}, {1, 2}},            // a long burst, one left behind
    };
    tavci_sim_set_responder(nullptr, nullptr);
    tavci_sim_set_send_capacity(4096);
    ASSERT_EQ(TavCiInitialize(nullptr), 0);
    TavCiHandle *h = nullptr;
    ASSERT_EQ(TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr), 0);
    for (size_t p = 0; p < patterns.size(); ++p) {
        SCOPED_TRACE("pattern " + std::to_string(p));
        int to_app = 0, taken_to_app = 0, from_app = 0, taken_from_app = 0, error = -1;
        for (const Round &r : patterns[p]) {
            for (int i = 0; i < r.put; ++i, ++to_app, ++from_app) {
                const std::string in = "in " + std::to_string(to_app);
                const std::string out = "out " + std::to_string(from_app);
                ASSERT_EQ(tavci_sim_queue_message(15, in.data(), in.size()), 0);
                ASSERT_EQ(TavCiSend(h, out.data(), out.size(), &error, nullptr),
                          static_cast<int64_t>(out.size()));
            }
            for (int i = 0; i < r.take; ++i, ++taken_to_app, ++taken_from_app) {
                char got[32] = {};
                const std::string in = "in " + std::to_string(taken_to_app);
                const std::string out = "out " + std::to_string(taken_from_app);
                ASSERT_EQ(TavCiRecv(h, got, sizeof got - 1, &error, nullptr),
                          static_cast<int64_t>(in.size()));
                ASSERT_EQ(got, in);
                std::memset(got, 0, sizeof got);
                ASSERT_EQ(tavci_sim_take_sent(15, got, sizeof got - 1),
                          static_cast<int64_t>(out.size()));
                ASSERT_EQ(got, out);
            }
            EXPECT_EQ(tavci_sim_queued_count(15), static_cast<size_t>(to_app - taken_to_app));
            EXPECT_EQ(tavci_sim_sent_count(15), static_cast<size_t>(from_app - taken_from_app));
        }
        EXPECT_EQ(tavci_sim_queued_count(15), 0u);
        EXPECT_EQ(TavCiRecv(h, nullptr, 0, &error, nullptr), -1);
        EXPECT_EQ(error, TAVCI_RECV_FIFO_EMPTY);
    }
    TavCiClose(h);
}

// Long runs on every channel at once, in both directions: a consumer that
// keeps a number of messages behind (around the 32 taken the queue keeps),
// and a burst to capacity drained to empty. Order and counts hold throughout,
// and a drained channel gives its room back, however long it once was.
TEST_F(Simulator, LongRunsKeepOrderAndGiveTheirRoomBack) {
    struct Run {
        size_t behind, messages;
    };
    const Run runs[] = {{0, 20000},  {1, 20000},    {31, 20000},         {32, 20000},
                        {33, 20000}, {1000, 20000}, {1u << 20, 1u << 20}};
    tavci_sim_set_responder(nullptr, nullptr);
    tavci_sim_set_send_capacity(SIZE_MAX);
    tavci_sim_set_logging(0); // its lines are bounded, but not by the queues
    ASSERT_EQ(TavCiInitialize(nullptr), 0);
    struct Open {
        TavCiHandle *h;
        int channel;
    };
    std::vector<Open> open;
    for (int channel = 15; channel >= 0; --channel) {
        TavCiHandle *h = nullptr;
        ASSERT_EQ(TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr), 0);
        ASSERT_EQ(tavci_sim_descriptor_channel(h->Descriptor), channel);
        open.push_back({h, channel});
    }
    const size_t before = allocated_bytes();
    for (const Run &r : runs) {
        SCOPED_TRACE("behind " + std::to_string(r.behind));
        // The long burst on one channel; the others take turns.
        const size_t lanes = r.messages > 100000 ? 1 : open.size();
        int error = -1;
        auto take = [&](size_t i) {
            const Open &o = open[i % lanes];
            uint32_t got = 0;
            ASSERT_EQ(TavCiRecv(o.h, &got, sizeof got, &error, nullptr), 4);
            ASSERT_EQ(got, i);
            got = 0;
            ASSERT_EQ(tavci_sim_take_sent(o.channel, &got, sizeof got), 4);
            ASSERT_EQ(got, static_cast<uint32_t>(~i));
        };
        size_t taken = 0;
        for (size_t i = 0; i < r.messages; ++i) {
            const uint32_t in = static_cast<uint32_t>(i), out = ~in;
            const Open &o = open[i % lanes];
            ASSERT_EQ(tavci_sim_queue_message(o.channel, &in, sizeof in), 0);
            ASSERT_EQ(TavCiSend(o.h, &out, sizeof out, &error, nullptr), 4);
            if (i >= r.behind * lanes) {
                ASSERT_NO_FATAL_FAILURE(take(taken++));
            }
            if (i % 997 == 0) {
                // Put on this lane so far, less those taken from it.
                const size_t lane = i % lanes;
                const size_t waiting = i / lanes + 1 - (taken + lanes - 1 - lane) / lanes;
                ASSERT_EQ(tavci_sim_queued_count(o.channel), waiting);
                ASSERT_EQ(tavci_sim_sent_count(o.channel), waiting);
            }
        }
        while (taken < r.messages) {
            ASSERT_NO_FATAL_FAILURE(take(taken++));
        }
        for (const Open &o : open) {
            EXPECT_EQ(tavci_sim_queued_count(o.channel), 0u);
            EXPECT_EQ(tavci_sim_sent_count(o.channel), 0u);
        }
        const size_t after = allocated_bytes();
        EXPECT_LT(after, before + 64 * 1024) << before << " bytes before, " << after << " after";
    }
    for (const Open &o : open)
        TavCiClose(o.h);
}

// A reset takes the channel from a descriptor the program holds, not its number: it stays
// the program's (polling readable, so a waiter wakes to find its channel gone) until closed.
TEST_F(Simulator, DescriptorsOutliveAReset) {
    ASSERT_EQ(TavCiInitialize(nullptr), 0);
    TavCiHandle *old = nullptr, *other = nullptr, *now = nullptr;
    ASSERT_EQ(TavCiCreate(nullptr, &old, 0, 0, 0, 0, 0, nullptr), 0);
    ASSERT_EQ(TavCiCreate(nullptr, &other, 0, 0, 0, 0, 0, nullptr), 0);
    const int fd = old->Descriptor;
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    tavci_sim_reset();
    EXPECT_EQ(poll(&p, 1, 0), 1);
    ASSERT_EQ(TavCiInitialize(nullptr), 0);
    ASSERT_EQ(TavCiCreate(nullptr, &now, 0, 0, 0, 0, 0, nullptr), 0);
    EXPECT_NE(now->Descriptor, fd) << "the number is still the old channel's";
    EXPECT_EQ(tavci_sim_descriptor_channel(fd), -1);
    EXPECT_EQ(tavci_sim_forget_handle(now), -1) << "not a handle a reset left behind";
    EXPECT_EQ(tavci_sim_forget_handle(old), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(tavci_sim_forget_handle(other), 0);
    EXPECT_EQ(tavci_sim_forget_handle(nullptr), -1);
    int err = -1;
    EXPECT_EQ(TavCiSend(now, "mine", 4, &err, nullptr), 4);
    char buf[8];
    EXPECT_EQ(TavCiRecv(now, buf, sizeof buf, &err, nullptr), 4);
    TavCiClose(now);
}

TEST_F(Simulator, HeldChannelsAndDescriptorNumbers) {
    ASSERT_EQ(TavCiInitialize(nullptr), 0);
    tavci_sim_hold_channel(15, 1);
    TavCiKey key{};
    key.ChannelIndex = 15;
    TavCiHandle *a = nullptr, *b = nullptr, *c = nullptr;
    EXPECT_EQ(TavCiOpen(&key, &a), 1); // held exclusively elsewhere
    tavci_sim_release_channel(15);
    tavci_sim_hold_channel(15, 0);
    EXPECT_EQ(TavCiOpen(&key, &a), 0); // shared with the other holder
    ASSERT_EQ(TavCiCreate(nullptr, &b, 0, 0, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(tavci_sim_descriptor_channel(b->Descriptor), 14);
    EXPECT_EQ(tavci_sim_descriptor_number(b->Descriptor), 4);
    TavCiClose(a);
    ASSERT_EQ(TavCiCreate(nullptr, &c, 0, 0, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(tavci_sim_descriptor_channel(c->Descriptor), 13); // 15 still held
    EXPECT_EQ(tavci_sim_descriptor_number(c->Descriptor), 3);   // lowest free number again
    EXPECT_EQ(tavci_sim_descriptor_channel(STDERR_FILENO), -1) << "not the adapter's";
    EXPECT_EQ(tavci_sim_descriptor_number(-1), -1);
    TavCiClose(b);
    TavCiClose(c);
}

TEST_F(Simulator, ResetForgetsEverything) {
    tavci_sim_set_directory(TAVCI_SIM_NATIVE_DIR, TAVCI_SIM_ABSENT);
    tavci_sim_fail_next(TAVCI_SIM_WRITE, 5);
    TavCiTestFlag = 7;
    // SetUp has already reset once; this second call has to undo the three changes made just
    // above.
    tavci_sim_reset();
    EXPECT_EQ(TavCiTestFlag, 0x80000000u);
    EXPECT_EQ(TavCi, nullptr);
    // Has to be read before TavCiInitialize, whose probe adds the single stat line checked below.
    EXPECT_EQ(tavci_sim_log_size(), 0u);
    EXPECT_EQ(TavCiInitialize(nullptr), 0);
    EXPECT_STREQ(tavci_sim_log_line(0), "stat /dev/zukel = dir");
    EXPECT_EQ(tavci_sim_log_line(1), nullptr);
}

// The log keeps its most recent lines, however many calls are made: each new
// line past the bound takes the oldest one's place, and is counted.
TEST_F(Simulator, TheLogKeepsTheMostRecentLines) {
    TavCiHandle *h = nullptr;
    ASSERT_EQ(TavCiInitialize(nullptr), 0);
    ASSERT_EQ(TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr), 0);
    tavci_sim_clear_log();
    const char *first = nullptr, *oldest = nullptr;
    const size_t recvs = TAVCI_SIM_LOG_LINES / 2 + 5; // a read and a pause each
    for (size_t i = 0; i < recvs; ++i) {
        int err;
        char buf[4];
        if (i == 1)
            first = tavci_sim_log_line(0);
        if (i == TAVCI_SIM_LOG_LINES / 2) {
            // Full: the oldest line keeps its text while the next ones come
            // (another thread's, it may be, as this one reads it).
            ASSERT_EQ(tavci_sim_log_size(), size_t{TAVCI_SIM_LOG_LINES});
            oldest = tavci_sim_log_line(0);
            ASSERT_STREQ(oldest, "read 3 4 = EAGAIN");
            tavci_sim_queue_message(15, "new", 3);
        }
        if (i + 1 == recvs)
            tavci_sim_queue_message(15, "end", 3); // the last read is told apart
        TavCiRecv(h, buf, sizeof buf, &err, nullptr);
    }
    EXPECT_EQ(tavci_sim_log_size(), size_t{TAVCI_SIM_LOG_LINES});
    EXPECT_EQ(tavci_sim_log_dropped(), 2 * recvs - TAVCI_SIM_LOG_LINES);
    EXPECT_STREQ(tavci_sim_log_line(0), "read 3 4 = EAGAIN");
    EXPECT_STREQ(tavci_sim_log_line(TAVCI_SIM_LOG_LINES - 2), "read 3 4 = 3");
    EXPECT_STREQ(tavci_sim_log_line(TAVCI_SIM_LOG_LINES - 1), "pause");
    EXPECT_EQ(tavci_sim_log_line(TAVCI_SIM_LOG_LINES), nullptr);
    EXPECT_STREQ(oldest, "read 3 4 = EAGAIN") << "written over by the lines that came after it";
    // A line handed out early is still memory of the log, now another line's.
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(strcmp(first, "read 3 4 = EAGAIN") == 0 || strcmp(first, "pause") == 0);
    tavci_sim_clear_log();
    EXPECT_EQ(tavci_sim_log_size(), 0u);
    EXPECT_EQ(tavci_sim_log_dropped(), 0u);
    TavCiClose(h);
    EXPECT_STREQ(tavci_sim_log_line(0), "close 3");
}

// The shared build to preload: the one TAVCI64_SIM_LIBRARY names, else the
// installed one (this program is not that library).
TEST_F(Simulator, ThePreloadPathNamesTheSharedBuild) {
    const char *set = getenv("TAVCI64_SIM_LIBRARY");
    const std::string saved = set != nullptr ? set : "";
    setenv("TAVCI64_SIM_LIBRARY", "/built/libtavci64-sim.so", 1);
    EXPECT_STREQ(tavci_sim_preload_path(), "/built/libtavci64-sim.so");
    unsetenv("TAVCI64_SIM_LIBRARY");
    const std::string installed = tavci_sim_preload_path();
    EXPECT_EQ(installed.front(), '/');
    EXPECT_TRUE(installed.ends_with("/tavci64/libtavci64-sim.so")) << installed;
    if (set != nullptr)
        setenv("TAVCI64_SIM_LIBRARY", saved.c_str(), 1);
}

} // namespace

namespace {

struct LayoutCase {
    const char *items;
    // 0 when the text is accepted, otherwise the position of the offending item counted from 1:
    // "host=mars" gives 1, and "host=esxi,colour=red" gives 2. A trailing comma counts as one
    // more, empty item.
    int result;  // what configure returns
    int create;  // status of an exclusive Create after Initialize succeeds (-1: Initialize fails)
    // Compared only when Create yields a handle; rows that expect a failure put 0 here.
    int channel; // the channel Create takes
    bool vmware; // isVmware after Initialize
};

class Layout : public Simulator, public ::testing::WithParamInterface<LayoutCase> {};

// A refused text does not end the test: it goes on to Initialize and Create, which must then find
// the default host with channel 15.
TEST_P(Layout, LaysOutTheHostAsTheTextSays) {
    const LayoutCase &c = GetParam();
    ASSERT_EQ(tavci_sim_configure(c.items), c.result) << c.items;
    const int init = TavCiInitialize(nullptr);
    if (c.create < 0) {
        EXPECT_EQ(init, TAVCI_DEVICE_NOT_FOUND);
        return;
    }
    ASSERT_EQ(init, 0);
    EXPECT_EQ(isVmware, c.vmware ? 1 : 0);
    TavCiHandle *h = nullptr;
    TavCiKey key;
    ASSERT_EQ(TavCiCreate(&key, &h, 0, 0, 0, 0, 0, nullptr), c.create);
    if (h != nullptr) {
        EXPECT_EQ(key.ChannelIndex, c.channel);
    }
    // In the rows where Create fails, h can still be null here.
    TavCiClose(h);
}

// The expected channel is the highest one that has a file, lies below the driver's count and can
// be opened. With count=9 that is 8, although files go up to 15; with count=24 and files 0-7 it is
// 7. Permissions follow the Unix rule that only the first matching class counts: under 0066 the
// owner 1000 is denied, whatever group and others may do, so 14 is taken. User 0 gets past mode
// 0600.
INSTANTIATE_TEST_SUITE_P(
    Configure, Layout,
    ::testing::Values(
        LayoutCase{"", 0, 0, 15, false}, LayoutCase{nullptr, 0, 0, 15, false},
        LayoutCase{"host=esxi,count=24,channels=0-7", 0, 0, 7, true},
        LayoutCase{"host=both,count=9", 0, 0, 8, false}, LayoutCase{"host=none", 0, -1, 0, false},
        LayoutCase{"count=none,channels=0-3+20-23", 0, 0, 23, false},
        LayoutCase{"refusing=15,busy=14", 0, 0, 13, false},
        LayoutCase{"channels=none", 0, TAVCI_DRIVER_NOT_LOADED, 0, false},
        LayoutCase{"count=-5", 0, TAVCI_DRIVER_NOT_LOADED, 0, false},
        // Files the user may not open are passed over, as on a real host.
        LayoutCase{"regular=15,fifo=14", 0, 0, 13, false},
        LayoutCase{"mode=15:0600", 0, 0, 14, false},
        LayoutCase{"mode=15:0600,user=0:0", 0, 0, 15, false},
        LayoutCase{"regular=15,user=0:0", 0, 0, 15, false},
        LayoutCase{"mode=15:0660:0:990,user=1000:990", 0, 0, 15, false},
        LayoutCase{"mode=15:0066:1000:990,user=1000:990", 0, 0, 14, false},
        LayoutCase{"mode=0-15:0600", 0, TAVCI_DRIVER_NOT_LOADED, 0, false},
        LayoutCase{"mode=15:0999", 1, 0, 15, false}, LayoutCase{"mode=15", 1, 0, 15, false},
        LayoutCase{"mode=15:0600:0", 1, 0, 15, false}, LayoutCase{"user=1", 1, 0, 15, false},
        LayoutCase{"user=-1:0", 1, 0, 15, false}, LayoutCase{"fifo=x", 1, 0, 15, false},
        // A bad item changes nothing, not even the items before it.
        LayoutCase{"host=esxi,colour=red", 2, 0, 15, false},
        LayoutCase{"host=mars", 1, 0, 15, false}, LayoutCase{"channels=7-3", 1, 0, 15, false},
        LayoutCase{"channels=1+", 1, 0, 15, false}, LayoutCase{"busy= 3", 1, 0, 15, false},
        LayoutCase{"capacity=-1", 1, 0, 15, false}, LayoutCase{"readiness=maybe", 1, 0, 15, false},
        LayoutCase{"host", 1, 0, 15, false}, LayoutCase{"host=esxi,", 2, 0, 15, false}));

TEST_F(Simulator, FilesCarryTypeOwnerAndMode) {
    ASSERT_EQ(tavci_sim_configure("channels=0-3,mode=3:0640:0:990,fifo=2"), 0);
    unsigned mode, uid, gid;
    ASSERT_EQ(tavci_sim_file_info("/dev/zukel/d0ccb3", &mode, &uid, &gid), 0);
    EXPECT_EQ(mode, unsigned{S_IFCHR | 0640});
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(gid, 990u);
    // Mode 0640 leaves others without access, so this also shows that the default user is neither
    // 0 nor in group 990.
    EXPECT_EQ(tavci_sim_access("/dev/zukel/d0ccb3"), EACCES);
    EXPECT_EQ(tavci_sim_access("/dev/zukel/d0ccb1"), 0);
    EXPECT_EQ(tavci_sim_access("/dev/zukel/d0ccb4"), ENOENT);
    EXPECT_EQ(tavci_sim_file_info("/dev/zukel/d0ccb4", &mode, &uid, &gid), ENOENT);
    ASSERT_EQ(tavci_sim_file_info("/dev/zukel", &mode, &uid, &gid), 0);
    EXPECT_EQ(mode, unsigned{S_IFDIR | 0755});
    int numbers[8];
    // The fifo counts as a channel file too, so the result is 4 and the numbers run from 0 to 3.
    ASSERT_EQ(tavci_sim_channel_files(numbers, 8), 4u);
    EXPECT_EQ(numbers[3], 3);
    // Makes the stat done by is_dir the first line of the log.
    tavci_sim_clear_log();
    EXPECT_FALSE(is_dir("/dev/zukel/d0ccb2"));
    EXPECT_STREQ(tavci_sim_log_line(0), "stat /dev/zukel/d0ccb2 = fifo");
}

// Channels are numbered from 0 and no host has more channel files than a
// driver has channels: a range of ten million took 14 GB and minutes.
TEST_F(Simulator, ChannelRangeIsBoundedAsADriversCountIs) {
    const auto files = [] { return tavci_sim_channel_files(nullptr, 0); };
    const auto chr = S_IFCHR | 0666u;
    // The bound is on the number of files, 65536, and not on the highest channel number. Adding
    // 16-65535 to the 16 present makes exactly 65536 and passes; 16-65536 makes one more and is
    // refused, while the lone channel INT_MAX - 1 is fine. Removing files has no such bound. In a
    // layout, channels are applied before modes wherever they stand, so the last case fails at
    // item 1: its channels already use up all 65536.
    const struct {
        const char *name;
        std::function<int()> call;
        // 0 or -1 from the range calls, the position of the refused item from configure.
        int result;
        size_t files; // channel files afterwards, starting from the 16 of a reset
    } cases[] = {
        {"ten million", [] { return tavci_sim_set_channels(0, 10000000, TAVCI_SIM_CHANNEL); }, -1,
         16},
        {"ten million files", [&] { return tavci_sim_set_channel_files(0, 10000000, chr, 0, 0); },
         -1, 16},
        {"every int", [] { return tavci_sim_set_channels(INT_MIN, INT_MAX, TAVCI_SIM_REFUSING); },
         -1, 16},
        {"a negative number", [] { return tavci_sim_set_channels(-1, 3, TAVCI_SIM_CHANNEL); }, -1,
         16},
        {"a negative file", [&] { return tavci_sim_set_channel_files(-2, -2, chr, 0, 0); }, -1, 16},
        {"the most", [] { return tavci_sim_set_channels(0, 65535, TAVCI_SIM_CHANNEL); }, 0, 65536},
        {"the most, beside the 16",
         [] { return tavci_sim_set_channels(16, 65535, TAVCI_SIM_CHANNEL); }, 0, 65536},
        {"one more than the most, beside the 16",
         [] { return tavci_sim_set_channels(16, 65536, TAVCI_SIM_CHANNEL); }, -1, 16},
        {"the highest a count names",
         [] { return tavci_sim_set_channels(INT_MAX - 1, INT_MAX - 1, TAVCI_SIM_CHANNEL); }, 0, 17},
        {"no files anywhere",
         [] { return tavci_sim_set_channels(INT_MIN, INT_MAX, TAVCI_SIM_NO_CHANNEL); }, 0, 0},
        {"an empty range", [] { return tavci_sim_set_channels(5, 3, TAVCI_SIM_REFUSING); }, 0, 16},
        {"a layout of the most", [] { return tavci_sim_configure("channels=0-65535"); }, 0, 65536},
        {"a layout of one more",
         [] { return tavci_sim_configure("host=esxi,channels=0-65535+65536"); }, 2, 16},
        {"a layout beside the 16, of one more",
         [] { return tavci_sim_configure("refusing=16-65535,fifo=70000"); }, 2, 16},
        {"a layout of a negative channel", [] { return tavci_sim_configure("channels=-1"); }, 1,
         16},
        {"a layout's channels, applied before the modes",
         [] { return tavci_sim_configure("mode=16-65535:0600,channels=0-15"); }, 0, 65536},
        {"a layout's modes, one too many after its channels",
         [] { return tavci_sim_configure("mode=16-65535:0600,channels=100000-165535"); }, 1, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture resets once per test, not per row, and each row counts from 16 files.
        tavci_sim_reset();
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(files(), c.files);
        EXPECT_EQ(isVmware, 0) << "a refused layout changes nothing";
        // Holds even for the row that leaves no channel files: Initialize needs the device
        // directory, and missing channels show up only at Create.
        EXPECT_EQ(TavCiInitialize(nullptr), 0);
    }
}

TEST_F(Simulator, ConfiguredResponderAndReadiness) {
    // The silent responder leaves messages in the send fifo, so with a capacity of 1 the second
    // send is refused and the count stays at 1.
    ASSERT_EQ(tavci_sim_configure("responder=silent,readiness=off,capacity=1"), 0);
    ASSERT_EQ(TavCiInitialize(nullptr), 0);
    TavCiHandle *h = nullptr;
    ASSERT_EQ(TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr), 0);
    int error;
    EXPECT_EQ(TavCiSend(h, "a", 1, &error, nullptr), 1);
    EXPECT_EQ(TavCiSend(h, "b", 1, &error, nullptr), -1);
    EXPECT_EQ(error, TAVCI_SEND_FIFO_FULL);
    EXPECT_EQ(tavci_sim_sent_count(15), 1u);
    TavCiClose(h);
}

} // namespace
