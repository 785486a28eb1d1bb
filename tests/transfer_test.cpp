// SPDX-License-Identifier: MIT
#include <cerrno>
#include <cstring>

#include "channel/state.h"
#include "channel/wait.h"
#include "support.h"

namespace {

using Lines = std::vector<std::string>;

// Fixture for one channel on the simulated adapter. Setup initializes the library but creates no
// channel, because a test must first choose through open_channel whether the adapter reports
// readiness. Tests then make a transfer and compare its return value, its error and calls(), the
// log of driver calls. Reading the log also empties it, so a later check in the same test sees
// just the calls made since the previous one.
class Transfer : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        // The library is initialized here, after the base fixture's own setup, so test bodies can
        // create channels straight away.
        initialize();
    }
    void TearDown() override {
        // Closed before the base fixture's teardown, in the reverse order of setup. The handle is
        // still null in tests that never call open_channel.
        TavCiClose(handle);
        SimTest::TearDown();
    }
    // A channel on an adapter with or without readiness reporting.
    void open_channel(bool readiness) {
        // Must come before create(), because creation is when the library finds out whether
        // readiness reporting works.
        tavci_sim_set_readiness(readiness);
        handle = create();
        // Confirms that creation noticed the setting; the Recv cases take a different waiting path
        // for each value.
        ASSERT_EQ(tavci::poll_supported.load(), readiness ? 1 : 0);
    }
    TavCiHandle *handle = nullptr;
};

// A log entry gives the call, the length asked for and, after the equals sign, the result or the
// errno name. A successful write is followed by one pause.
TEST_F(Transfer, SendWritesOnceAndPauses) {
    open_channel(true);
    int error = -1;
    EXPECT_EQ(TavCiSend(handle, "hello", 5, &error, nullptr), 5);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(calls(), (Lines{"write 3 5 = 5", "pause"}));
    // Zeroed and longer than the message, so the five bytes copied in end in a null and can be
    // compared as a string.
    char sent[8] = {};
    EXPECT_EQ(tavci_sim_take_sent(15, sent, sizeof sent), 5);
    EXPECT_STREQ(sent, "hello");
}

// EBUSY is reported as 20 and ENODEV as 38, each after one write and without a pause. EINTR is not
// reported at all: the write is issued again and its result counts.
TEST_F(Transfer, SendFailures) {
    open_channel(true);
    const struct {
        const char *name;
        int fault;
        size_t capacity;
        int error;
        Lines calls;
    } cases[] = {
        {"fifo full", 0, 0, 20, {"write 3 3 = EBUSY"}},
        {"busy driver", EBUSY, 16, 20, {"write 3 3 = EBUSY"}},
        {"lost channel", ENODEV, 16, 38, {"write 3 3 = ENODEV"}},
        {"interrupted, then written",
         EINTR,
         16,
         0,
         {"write 3 3 = EINTR", "write 3 3 = 3", "pause"}},
    };
    // The cases share one channel and run in order, so the last one also shows that a send still
    // succeeds after a lost-channel error.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Set for each case, since the first leaves a capacity of 0, which would make the later
        // writes fail too.
        tavci_sim_set_send_capacity(c.capacity);
        if (c.fault != 0)
            tavci_sim_fail_next(TAVCI_SIM_WRITE, c.fault);
        // Starting from -1 tells a stored 0 apart from an error that was never written.
        int error = -1;
        EXPECT_EQ(TavCiSend(handle, "abc", 3, &error, nullptr), c.error == 0 ? 3 : -1);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(calls(), c.calls);
    }
}

// A null handle gives error 4 but a return value of 0, not -1, and makes no driver call.
TEST_F(Transfer, NullHandleTouchesNoDevice) {
    // Level 1 prints the call line and the length without the bytes.
    TavCiTestFlag = 1;
    int error = -1;
    char buffer[4] = {};
    std::string out = stdout_of([&] {
        EXPECT_EQ(TavCiSend(nullptr, buffer, 4, &error, nullptr), 0);
        EXPECT_EQ(error, 4);
        error = -1;
        EXPECT_EQ(TavCiRecv(nullptr, buffer, 4, &error, nullptr), 0);
        EXPECT_EQ(error, 4);
        error = -1;
        EXPECT_EQ(TavCiIoctl(nullptr, buffer, 4, &error, nullptr), 0);
        EXPECT_EQ(error, 4);
    });
    // The number after the closing parenthesis repeats the error, not the return value, which is 0
    // here. A null wait pointer prints as 0, and TavCiIoctl adds nothing to the output.
    EXPECT_EQ(out, "TavCiSend( Handle=0, Error=4, WaitTime=0) = 4\nLength: 4 (0004)\n"
                   "TavCiRecv( Handle=0, Error=4, WaitTime=0) = 4\nLength: 4 (0004)\n");
    EXPECT_TRUE(calls().empty());
}

// The error pointer is optional on success, on failure and with a null handle. The receive fails
// because nothing is waiting, so the path that would store an error is taken as well.
TEST_F(Transfer, NullErrorPointerIsNotWritten) {
    open_channel(true);
    EXPECT_EQ(TavCiSend(handle, "ab", 2, nullptr, nullptr), 2);
    EXPECT_EQ(TavCiRecv(handle, nullptr, 0, nullptr, nullptr), -1);
    EXPECT_EQ(TavCiIoctl(handle, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(TavCiSend(nullptr, "ab", 2, nullptr, nullptr), 0);
}

struct RecvCase {
    const char *name;
    bool readiness; // whether Create found readiness reporting working
    // False passes a null wait pointer, which is a different input from a wait of 0.
    bool has_wait;
    // In milliseconds. The low 32 bits, read as signed, become the poll timeout: 0x1ffffffff gives
    // 0xffffffff, which is -1, a poll without limit.
    uint64_t wait;
    bool message; // a 10-byte message is waiting
    TavCiSimOp fault_op;
    int fault; // errno of a one-shot fault, or 0
    int error;
    // An empty read returns -1, but a poll that runs out returns 0 without reading; both store
    // error 21.
    int64_t count;
    Lines calls;
};

// GoogleTest finds this by name and prints the case name instead of the bytes of the struct.
void PrintTo(const RecvCase &c, std::ostream *os) { *os << c.name; }

class Recv : public Transfer, public ::testing::WithParamInterface<RecvCase> {};

TEST_P(Recv, WaitsAndReads) {
    const RecvCase &c = GetParam();
    open_channel(c.readiness);
    // Queued before the call, so a poll finds the message at once.
    if (c.message)
        tavci_sim_queue_message(15, "0123456789", 10);
    // Armed after the channel is open, so the one-shot fault hits the receive and not a call made
    // during creation.
    if (c.fault != 0)
        tavci_sim_fail_next(c.fault_op, c.fault);
    char buffer[64];
    int error = -1;
    EXPECT_EQ(TavCiRecv(handle, buffer, sizeof buffer, &error, c.has_wait ? &c.wait : nullptr),
              c.count);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(calls(), c.calls);
    // The buffer starts uninitialized, so its content is compared only where a message is
    // expected.
    if (c.count == 10) {
        EXPECT_EQ(memcmp(buffer, "0123456789", 10), 0);
    }
}

// 64 is the size of the buffer in the test above. Unlike a send, a receive pauses after a failed
// read too.
const Lines kEmptyRead = {"read 3 64 = EAGAIN", "pause"};
const Lines kRead = {"read 3 64 = 10", "pause"};

// With readiness reporting, a positive wait polls first, and a null or zero wait goes straight to
// one read. Without it, the wait becomes a number of reads, one plus one for each full 2000: 1999
// gives one, 2000 two and 4000 three. In CountedAttemptsStopAtAMessage the one-shot EAGAIN hides
// the waiting message from the first read, so the second finds it and the third is never made.
const RecvCase kRecvs[] = {
    {"NoWaitNothingThere", true, false, 0, false, TAVCI_SIM_READ, 0, 21, -1, kEmptyRead},
    {"NoWaitMessageThere", true, false, 0, true, TAVCI_SIM_READ, 0, 0, 10, kRead},
    {"WaitZeroDoesNotPoll", true, true, 0, false, TAVCI_SIM_READ, 0, 21, -1, kEmptyRead},
    {"PollRunsOut", true, true, 500, false, TAVCI_SIM_READ, 0, 21, 0, {"poll 3 500 = 0", "pause"}},
    {"PollFindsAMessage",
     true,
     true,
     500,
     true,
     TAVCI_SIM_READ,
     0,
     0,
     10,
     {"poll 3 500 = 1", "read 3 64 = 10", "pause"}},
    {"NegativeLow32BitsWaitWithoutLimit",
     true,
     true,
     0x1ffffffffull,
     true,
     TAVCI_SIM_READ,
     0,
     0,
     10,
     {"poll 3 -1 = 1", "read 3 64 = 10", "pause"}},
    {"PollErrorStillReadsOnce",
     true,
     true,
     500,
     false,
     TAVCI_SIM_POLL,
     EIO,
     21,
     -1,
     {"poll 3 500 = EIO", "read 3 64 = EAGAIN", "pause"}},
    {"Below2000IsOneAttempt", false, true, 1999, false, TAVCI_SIM_READ, 0, 21, -1, kEmptyRead},
    {"2000IsTwoAttempts",
     false,
     true,
     2000,
     false,
     TAVCI_SIM_READ,
     0,
     21,
     -1,
     {"read 3 64 = EAGAIN", "read 3 64 = EAGAIN", "pause"}},
    {"4000IsThreeAttempts",
     false,
     true,
     4000,
     false,
     TAVCI_SIM_READ,
     0,
     21,
     -1,
     {"read 3 64 = EAGAIN", "read 3 64 = EAGAIN", "read 3 64 = EAGAIN", "pause"}},
    {"CountedAttemptsStopAtAMessage",
     false,
     true,
     4000,
     true,
     TAVCI_SIM_READ,
     EAGAIN,
     0,
     10,
     {"read 3 64 = EAGAIN", "read 3 64 = 10", "pause"}},
    {"LostChannel",
     true,
     false,
     0,
     true,
     TAVCI_SIM_READ,
     ENODEV,
     38,
     -1,
     {"read 3 64 = ENODEV", "pause"}},
    {"InterruptedReadIsIssuedAgain",
     true,
     false,
     0,
     true,
     TAVCI_SIM_READ,
     EINTR,
     0,
     10,
     {"read 3 64 = EINTR", "read 3 64 = 10", "pause"}},
};

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Recv, ::testing::ValuesIn(kRecvs),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Transfer, InterruptedWaitGoesOnForWhatRemains) {
    open_channel(true);
    const uint64_t wait = 500;
    int error = -1;
    char buffer[8];
    // The interruption comes after 200 of the 500 ms, so the second poll gets 300.
    tavci_sim_interrupt_next_poll(200);
    EXPECT_EQ(TavCiRecv(handle, buffer, sizeof buffer, &error, &wait), 0);
    EXPECT_EQ(error, 21);
    EXPECT_EQ(calls(), (Lines{"poll 3 500 = EINTR", "poll 3 300 = 0", "pause"}));

    tavci_sim_interrupt_next_poll(600); // the signal came after the time was up
    // 500 less 600 is held at 0, since a negative timeout would wait without limit. The request
    // itself is not issued once the wait has run out.
    EXPECT_EQ(TavCiIoctl(handle, buffer, 0, &error, &wait), 0);
    EXPECT_EQ(error, 21);
    EXPECT_EQ(calls(), (Lines{"poll 3 500 = EINTR", "poll 3 0 = 0"}));

    // The low 32 bits are -1, and an unlimited wait stays unlimited however long it ran before the
    // interruption.
    const uint64_t forever = 0xffffffffull;
    tavci_sim_interrupt_next_poll(5000);
    tavci_sim_queue_message(15, "x", 1);
    EXPECT_EQ(TavCiRecv(handle, buffer, sizeof buffer, &error, &forever), 1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(calls(), (Lines{"poll 3 -1 = EINTR", "poll 3 -1 = 1", "read 3 8 = 1", "pause"}));
}

TEST_F(Transfer, WaitInterruptedAtOnceIsWaitedInFull) {
    open_channel(true);
    // With no time passed the second poll must get the full wait. The short waits matter most:
    // losing a single millisecond would turn 1 into 0, a poll that does not wait.
    for (uint64_t wait : {1ull, 2ull, 1000ull}) {
        int error = -1;
        char buffer[8];
        const std::string poll = "poll 3 " + std::to_string(wait);
        tavci_sim_interrupt_next_poll(0);
        EXPECT_EQ(TavCiRecv(handle, buffer, sizeof buffer, &error, &wait), 0);
        EXPECT_EQ(calls(), (Lines{poll + " = EINTR", poll + " = 0", "pause"})) << wait;
        tavci_sim_interrupt_next_poll(0);
        EXPECT_EQ(TavCiIoctl(handle, buffer, 0, &error, &wait), 0);
        EXPECT_EQ(calls(), (Lines{poll + " = EINTR", poll + " = 0"})) << wait;
    }
}

// On the real driver a wait's start is read from a clock that may lag the
// precise one by a few kernel ticks: the rest of an interrupted wait counts
// that lag as not waited, so it never ends early, and never exceeds the whole
// wait.
TEST(RemainingWait, NeverEndsEarly) {
    // What is left is the timeout plus the lag less the time passed, rounded up to whole
    // milliseconds and held between 0 and the timeout. For 500 ms with 503999 µs passed and 4000
    // of lag, 1 µs remains and becomes 1 ms. The last case, 2147483647 ms, does not fit in 32 bits
    // once turned into microseconds.
    struct Case {
        int timeout_ms;
        int64_t start_us, now_us, lag_us;
        int left_ms;
    } cases[] = {
        {500, 0, 200000, 0, 300},    // no lag: what remains, as the simulated driver has it
        {500, 0, 200001, 0, 300},    // part of a millisecond left is waited in full
        {500, 0, 500000, 0, 0},      // the time is up
        {500, 0, 900000, 0, 0},      // and long past
        {500, 0, 200000, 4000, 304}, // the start may be a tick early: counted as not waited
        {500, 0, 3000, 4000, 500},   // interrupted within the lag: the whole wait again
        {1, 0, 100, 4000, 1},        // never more than the whole wait
        {500, 0, 504000, 4000, 0},   // over once the lag too has passed
        {500, 0, 503999, 4000, 1},   {2147483647, 0, 1000, 0, 2147483646},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tavci::remaining_wait_ms(c.timeout_ms, c.start_us, c.now_us, c.lag_us), c.left_ms)
            << c.timeout_ms << " " << c.now_us << " " << c.lag_us;
}

struct IoctlCase {
    const char *name;
    bool readiness;
    bool has_wait;
    uint64_t wait;
    // The second value is the errno that goes with a result of -1.
    int result, err; // what the driver answers
    int fault;       // one-shot errno of the request
    int error;
    int64_t returned;
    Lines calls;
};

void PrintTo(const IoctlCase &c, std::ostream *os) { *os << c.name; }

class Ioctl : public Transfer, public ::testing::WithParamInterface<IoctlCase> {};

TEST_P(Ioctl, PassesTheRequestThrough) {
    const IoctlCase &c = GetParam();
    open_channel(c.readiness);
    tavci_sim_set_ioctl_result(c.result, c.err);
    if (c.fault != 0)
        tavci_sim_fail_next(TAVCI_SIM_IOCTL, c.fault);
    // Far smaller than the length of 1u << 30 passed below, so a dump of that length would run
    // past its end.
    unsigned char request[32] = {};
    int error = -1;
    // The level that dumps bytes elsewhere; an ioctl must still print nothing.
    TavCiTestFlag = 2;
    std::string out;
    out = stdout_of([&] {
        EXPECT_EQ(TavCiIoctl(handle, request, 1u << 30, &error, c.has_wait ? &c.wait : nullptr),
                  c.returned);
    });
    // Reset before the fixture closes the channel, as TavCiClose prints a line at level 2.
    TavCiTestFlag = 0;
    EXPECT_EQ(out, "");
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(calls(), c.calls);
}

// Unlike a receive, a request polls for a positive wait even without readiness reporting, where
// the poll answers 1 at once, and it is never followed by a pause. A wait that runs out returns 0
// with error 21, while EAGAIN from the driver returns -1 with the same error.
const IoctlCase kIoctls[] = {
    {"NoWait", true, false, 0, 0, 0, 0, 0, 0, {"ioctl 3 256 = 0"}},
    {"WaitZeroDoesNotPoll", true, true, 0, 7, 0, 0, 0, 7, {"ioctl 3 256 = 7"}},
    {"PollsEvenWithoutReadinessReporting",
     false,
     true,
     100,
     0,
     0,
     0,
     0,
     0,
     {"poll 3 100 = 1", "ioctl 3 256 = 0"}},
    {"WaitRunsOut", true, true, 100, 0, 0, 0, 21, 0, {"poll 3 100 = 0"}},
    {"Retry", true, false, 0, -1, EAGAIN, 0, 21, -1, {"ioctl 3 256 = EAGAIN"}},
    {"Lost", true, false, 0, -1, EIO, 0, 38, -1, {"ioctl 3 256 = EIO"}},
    {"InterruptedIsIssuedAgain",
     true,
     false,
     0,
     2,
     0,
     EINTR,
     0,
     2,
     {"ioctl 3 256 = EINTR", "ioctl 3 256 = 2"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Ioctl, ::testing::ValuesIn(kIoctls),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Transfer, FailureLeavesTheHandleUsable) {
    open_channel(true);
    int error = -1;
    // The fault applies to one write only, so the second send on the same handle goes through and
    // overwrites the 38 with 0.
    tavci_sim_fail_next(TAVCI_SIM_WRITE, EIO);
    EXPECT_EQ(TavCiSend(handle, "a", 1, &error, nullptr), -1);
    EXPECT_EQ(error, 38);
    EXPECT_EQ(TavCiSend(handle, "a", 1, &error, nullptr), 1);
    EXPECT_EQ(error, 0);
}

TEST_F(Transfer, RecvDumpsTheWholeCapacity) {
    open_channel(true);
    tavci_sim_queue_message(15, "0123456789", 10);
    char buffer[64];
    int error = -1;
    TavCiTestFlag = 1;
    const uint64_t wait = 9;
    std::string out =
        stdout_of([&] { EXPECT_EQ(TavCiRecv(handle, buffer, sizeof buffer, &error, &wait), 10); });
    // The length is the 64 bytes of capacity, not the 10 received.
    EXPECT_EQ(out, "TavCiRecv( Handle=" + hex32(handle) +
                       ", Error=0, WaitTime=9) = 0\nLength: 64 (0040)\n");

    // A wait that runs out reads nothing and still dumps the capacity.
    out = stdout_of([&] { EXPECT_EQ(TavCiRecv(handle, buffer, 16, &error, &wait), 0); });
    EXPECT_EQ(out, "TavCiRecv( Handle=" + hex32(handle) +
                       ", Error=21, WaitTime=9) = 21\nLength: 16 (0010)\n");
}

// The exchange a typical program makes, traced at level 2, byte for byte.
TEST_F(Transfer, TypicalExchangeTrace) {
    // The echo sends the message back, which gives the receive its three bytes.
    tavci_sim_set_responder(tavci_sim_echo, nullptr);
    // Set before TavCiInitialize is called below; here the level comes from the environment, not
    // from assigning TavCiTestFlag.
    setenv("TAVCITESTFLAG", "2", 1);
    // A local handle, because creation is part of the trace; the fixture's own stays null.
    TavCiHandle *h = nullptr;
    int send_error = -1, recv_error = -1;
    // Zeroed because the dump covers all four bytes: the one after the message prints as 00, with
    // a dot for its character.
    char reply[4] = {};
    const uint64_t wait = 500;
    int64_t sent = 0, received = 0;
    const std::string out = stdout_of([&] {
        TavCiInitialize(nullptr);
        TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr);
        sent = TavCiSend(h, "Hi!", 3, &send_error, nullptr);
        received = TavCiRecv(h, reply, sizeof reply, &recv_error, &wait);
    });
    // Taken after creation has filled in h and before the close, since the expected text needs the
    // handle's value.
    const std::string name = hex32(h);
    const std::string closing = stdout_of([&] { TavCiClose(h); });
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(received, 3);
    EXPECT_EQ(send_error, 0);
    EXPECT_EQ(recv_error, 0);
    EXPECT_EQ(out + closing,
              "TavCiCreate(Key=0, Handle=" + name +
                  ", SendPackets=0, SendPacketSize=0, RecvPackets=0, RecvPacketSize=0, "
                  "Priority=0, WaitTime=0) = 0\n"
                  "TavCiSend( Handle=" +
                  name +
                  ", Error=0, WaitTime=0) = 0\n"
                  "Length: 3 (0003)\n"
                  "0000:\t48 69 21   \n"
                  "0000:\t H  i  !   \n"
                  "\n"
                  "TavCiRecv( Handle=" +
                  name +
                  ", Error=0, WaitTime=500) = 0\n"
                  "Length: 4 (0004)\n"
                  "0000:\t48 69 21 00   \n"
                  "0000:\t H  i  !  .   \n"
                  "\n"
                  "TavCiClose( Handle=" +
                  name + ") = 0\n");
    // One pause for the send and one for the receive.
    EXPECT_EQ(tavci_sim_pauses(), 2u);
}

} // namespace
