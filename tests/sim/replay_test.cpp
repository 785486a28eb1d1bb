// SPDX-License-Identifier: MIT
// Replay of a capture through the simulated adapter: what the program gets
// back, the layout it finds, what strict mode reports, and files it refuses.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "pcapng.h"
#include "support.h"

namespace {

using tavci::capture::Call;
using tavci::capture::Record;

// The default for opened(): the path the recorded Create carries as its data. Its trailing number
// matches opened()'s default channel, so a test that passes another channel passes a path ending
// in that number too.
constexpr const char kPath15[] = "/dev/zukel/d0ccb15";

// A capture file made with the same writer the capture module uses.
class CaptureFile {
  public:
    // The file header has to precede the packets, so it goes in before add() can run, and a
    // CaptureFile without records is still a header.
    CaptureFile() { tavci::capture::append_file_header(bytes_, "test program", "test", 262144); }

    // Appends one call as a packet and returns the object, so records chain in capture order. The
    // length argument stands for the recorded Length. Left at UINT64_MAX it becomes data.size(),
    // so add(Call::Send, 15, 0, 5, "Hello") records a Length of 5. A Recv passes its buffer size
    // instead, such as 64 for the 6 bytes of "World!".
    CaptureFile &add(Call call, int channel, uint32_t status, int64_t result,
                     std::string_view data = {}, uint64_t length = UINT64_MAX) {
        Record r;
        r.pid = pid_;
        r.call = static_cast<uint8_t>(call);
        r.channel = channel;
        r.status = status;
        r.result = result;
        r.length = length != UINT64_MAX ? length : data.size();
        r.message_length = static_cast<uint32_t>(r.length);
        // A Length above the bytes supplied marks the record truncated. That holds for "Hel" with
        // Length 5, and also for a Recv of 6 bytes into a buffer of 64.
        if (r.length > data.size())
            r.flags |= tavci::capture::kTruncated;
        // The record borrows the caller's bytes, which need to live until this call returns. After
        // that bytes_ holds its own copy.
        r.data = {reinterpret_cast<const uint8_t *>(data.data()), data.size()};
        uint8_t head[tavci::capture::kPacketPrefixSize + tavci::capture::kRecordHeaderSize];
        // The tail's size varies from packet to packet, so the array has room for the largest one
        // and only the tail_size bytes that format_packet reports are appended.
        uint8_t tail[tavci::capture::kPacketMaxSuffixSize];
        size_t tail_size = 0;
        tavci::capture::format_packet(r, head, tail, &tail_size);
        // The packet's bytes have to lie in the order head, data, tail. format_packet fills in
        // just the two ends, so the data is appended between them here.
        bytes_.append(reinterpret_cast<const char *>(head), sizeof head);
        bytes_.append(data);
        bytes_.append(reinterpret_cast<const char *>(tail), tail_size);
        return *this;
    }

    // The usual start: the library found the native directory and channel 15.
    CaptureFile &opened(int channel = 15, std::string_view path = kPath15) {
        // These two records are calls 1 and 2 of the capture. That is why the first record a test
        // adds after opened() appears as "call 3" in the mismatch texts. Initialize has no channel
        // yet and is recorded with -1.
        return add(Call::Initialize, -1, 0, 0).add(Call::Create, channel, 0, 0, path);
    }

    // The records that follow are of process pid.
    CaptureFile &as(uint32_t pid) {
        // The pid stays in force for later records until the next as(). Records added before any
        // as() carry pid 0.
        pid_ = pid;
        return *this;
    }

    std::string bytes() const { return bytes_; }

    std::string write(const std::string &name) const { return write_file(name, bytes_); }

    // The ofstream is a temporary that closes at the end of its statement, so the text is on file
    // before the path is returned. Writing the same name again in one process replaces the file
    // and lists its path twice; the second unlink in TearDown then fails, and its result is
    // ignored.
    static std::string write_file(const std::string &name, const std::string &text) {
        // ctest runs each test in its own process, several at once.
        const std::string path =
            ::testing::TempDir() + "replay-" + std::to_string(getpid()) + "-" + name;
        std::ofstream(path, std::ios::binary) << text;
        written().push_back(path);
        return path;
    }

    // Every file written, for the fixture to remove.
    static std::vector<std::string> &written() {
        // One list for the whole process, shared by all CaptureFile objects, so files from
        // temporaries are remembered after the object is gone. It has no lock; the tests write
        // their captures from the main thread.
        static std::vector<std::string> paths;
        return paths;
    }

  private:
    std::string bytes_;
    uint32_t pid_ = 0;
};

// Adds to SimTest the loading of a capture and the removal of the files written for it. The
// helpers are static and hold no state: the loaded replay belongs to the simulated adapter, and
// tests that load several captures call tavci_sim_reset() between most of them.
class ReplayTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        TavCiTestFlag = 0;
    }
    // The base fixture is taken down before the capture files are unlinked. The list is then
    // emptied, so a later test in the same process does not go through these paths again.
    void TearDown() override {
        SimTest::TearDown();
        for (const std::string &path : CaptureFile::written())
            unlink(path.c_str());
        CaptureFile::written().clear();
    }

    // Loads the capture; the test fails when it cannot be used.
    static void replay(const CaptureFile &file, int flags = 0) {
        // ASSERT_EQ leaves only this helper, not the test that called it. After a failed load the
        // test body runs on, and its later expectations may fail as well.
        ASSERT_EQ(tavci_sim_replay(file.write("capture.pcapng").c_str(), flags), 0)
            << tavci_sim_replay_error();
        // A load can return 0 and still leave a note, as it does for a file that is cut short.
        // This helper demands that there be no note, so the cut file's test calls
        // tavci_sim_replay() directly.
        EXPECT_EQ(tavci_sim_replay_error(), nullptr);
    }

    // Initialises and creates a shared channel; its number goes to *channel.
    static TavCiHandle *channel(int64_t *number = nullptr) {
        // The failures here are non-fatal, so a handle is returned whatever happens. The caller
        // closes it. The channel number is read from the key, which create() has filled in by
        // then.
        EXPECT_EQ(TavCiInitialize(nullptr), 0);
        TavCiKey key{};
        TavCiHandle *h = create(&key);
        if (number != nullptr)
            *number = key.ChannelIndex;
        return h;
    }

    // Passes the view's own size, so the message needs no terminator and may be empty.
    static int64_t send(TavCiHandle *h, std::string_view message, int *err) {
        return TavCiSend(h, message.data(), message.size(), err, nullptr);
    }
};

// Records one outcome of each kind and makes the same calls in the same order, checking both the
// return value and the status. Two pairs share a status and differ in the result: an expired wait
// returns 0 and an immediate look returns -1, both with TAVCI_RECV_FIFO_EMPTY.
TEST_F(ReplayTest, EveryRecordedOutcomeComesBackInOrder) {
    CaptureFile file;
    file.opened()
        .add(Call::Send, 15, 0, 5, "Hello")
        .add(Call::Recv, 15, 0, 6, "World!", 64)
        .add(Call::Recv, 15, TAVCI_RECV_FIFO_EMPTY, 0, {}, 64)  // the wait ran out
        .add(Call::Recv, 15, TAVCI_RECV_FIFO_EMPTY, -1, {}, 64) // nothing there
        .add(Call::Ioctl, 15, 0, 3, "ctl!")
        .add(Call::Ioctl, 15, TAVCI_RECV_FIFO_EMPTY, -1, {})
        .add(Call::Send, 15, TAVCI_SEND_FIFO_FULL, -1, "again")
        .add(Call::Recv, 15, TAVCI_CHANNEL_DISCONNECTED, -1, {}, 64)
        .add(Call::Recv, 15, 0, 0, {}, 64)             // an empty message
        .add(Call::Send, -1, TAVCI_BAD_HANDLE, 0, "x") // never reached the driver
        .add(Call::Close, 15, 0, 0);
    replay(file);
    // Of the 13 records, 9 count as remaining. Initialize, Create, Close and the Send on channel
    // -1 are left out; the two Sends, five Recvs and two Ioctls on channel 15 are counted.
    EXPECT_EQ(tavci_sim_replay_remaining(), 9u);

    int64_t number = -1;
    TavCiHandle *h = channel(&number);
    EXPECT_EQ(number, 15);
    int err = -1;
    EXPECT_EQ(send(h, "Hello", &err), 5);
    EXPECT_EQ(err, 0);
    char buf[64] = {};
    uint64_t wait = 500;
    EXPECT_EQ(TavCiRecv(h, buf, sizeof buf, &err, &wait), 6);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(std::string(buf, 6), "World!");
    // Time is read from the simulated clock. A recorded wait that ran out has to advance it by the
    // program's own 500 ms, or code that measures its timeouts would see none pass.
    const uint64_t before = tavci_sim_now_ms();
    EXPECT_EQ(TavCiRecv(h, buf, sizeof buf, &err, &wait), 0);
    EXPECT_EQ(err, TAVCI_RECV_FIFO_EMPTY);
    EXPECT_GE(tavci_sim_now_ms() - before, 500u) << "the wait ran its time";
    EXPECT_EQ(TavCiRecv(h, buf, sizeof buf, &err, nullptr), -1);
    EXPECT_EQ(err, TAVCI_RECV_FIFO_EMPTY);
    char control[8] = {};
    // The return value is the recorded result, 3, although 4 bytes of data are delivered. An
    // Ioctl's result is thus independent of how much is written to the buffer, which the zeroed
    // control array lets EXPECT_STREQ check.
    EXPECT_EQ(TavCiIoctl(h, control, sizeof control, &err, nullptr), 3);
    EXPECT_EQ(err, 0);
    EXPECT_STREQ(control, "ctl!");
    EXPECT_EQ(TavCiIoctl(h, control, sizeof control, &err, nullptr), -1);
    EXPECT_EQ(err, TAVCI_RECV_FIFO_EMPTY);
    EXPECT_EQ(send(h, "again", &err), -1);
    EXPECT_EQ(err, TAVCI_SEND_FIFO_FULL);
    EXPECT_EQ(TavCiRecv(h, buf, sizeof buf, &err, nullptr), -1);
    EXPECT_EQ(err, TAVCI_CHANNEL_DISCONNECTED);
    EXPECT_EQ(TavCiRecv(h, buf, sizeof buf, &err, &wait), 0);
    EXPECT_EQ(err, 0) << "an empty message is read, not waited for";
    EXPECT_EQ(tavci_sim_replay_remaining(), 0u);

    // Beyond the capture the channel is empty, and nothing is echoed.
    EXPECT_EQ(send(h, "more", &err), 4);
    EXPECT_EQ(TavCiRecv(h, buf, sizeof buf, &err, nullptr), -1);
    EXPECT_EQ(err, TAVCI_RECV_FIFO_EMPTY);
    TavCiClose(h);
    EXPECT_EQ(tavci_sim_replay_mismatch(), nullptr) << "not strict";

    tavci_sim_reset();
    h = channel();
    EXPECT_EQ(send(h, "echo", &err), 4);
    EXPECT_EQ(TavCiRecv(h, buf, sizeof buf, &err, nullptr), 4)
        << "reset ends the replay: the starting adapter echoes";
    TavCiClose(h);
}

// Channels are handed out in the order of the recorded Creates, 7 and then 3. The capture has
// channel 3's reply first, yet channel 7 is read first here, so a single queue for all channels
// would give "three" to the wrong handle.
TEST_F(ReplayTest, RepliesArePerChannel) {
    CaptureFile file;
    file.add(Call::Initialize, -1, 0, 0)
        .add(Call::Create, 7, 0, 0, "/dev/zukel/d0ccb7")
        .add(Call::Create, 3, 0, 0, "/dev/zukel/d0ccb3")
        .add(Call::Recv, 3, 0, 5, "three")
        .add(Call::Recv, 7, 0, 5, "seven");
    replay(file);
    TavCiHandle *high = nullptr, *low = nullptr;
    ASSERT_EQ(TavCiInitialize(nullptr), 0);
    ASSERT_EQ(TavCiCreate(nullptr, &high, 0, 0, 0, 0, 0, nullptr), 0);
    ASSERT_EQ(TavCiCreate(nullptr, &low, 0, 0, 0, 0, 0, nullptr), 0);
    TavCiHandle *none = nullptr;
    EXPECT_EQ(TavCiCreate(nullptr, &none, 0, 0, 0, 0, 0, nullptr), TAVCI_DRIVER_NOT_LOADED)
        << "the capture used two channels";
    char buf[8] = {};
    int err = -1;
    EXPECT_EQ(TavCiRecv(high, buf, sizeof buf, &err, nullptr), 5);
    EXPECT_EQ(std::string(buf, 5), "seven");
    EXPECT_EQ(TavCiRecv(low, buf, sizeof buf, &err, nullptr), 5);
    EXPECT_EQ(std::string(buf, 5), "three");
    TavCiClose(high);
    TavCiClose(low);
}

// Strict mode is on, so the Sends are compared as well as the replies returned. Whatever way the
// two threads interleave at run time, only the order within a channel may matter.
TEST_F(ReplayTest, ThreadsOnTheirOwnChannelsKeepTheirOrder) {
    // Two threads' calls interleaved in the capture, each in order on its channel.
    constexpr int kRounds = 50;
    CaptureFile file;
    file.add(Call::Initialize, -1, 0, 0)
        .add(Call::Create, 15, 0, 0, kPath15)
        .add(Call::Create, 14, 0, 0, "/dev/zukel/d0ccb14");
    // Gives the order 15:0, 14:0, 15:1, 14:1 and so on, with a Send and its Recv for each. The
    // channel number in the text makes a reply that strayed to the other channel visible.
    for (int i = 0; i < kRounds; ++i)
        for (int channel : {15, 14}) {
            const std::string message = std::to_string(channel) + ":" + std::to_string(i);
            file.add(Call::Send, channel, 0, static_cast<int64_t>(message.size()), message);
            file.add(Call::Recv, channel, 0, static_cast<int64_t>(message.size()), message, 64);
        }
    replay(file, TAVCI_SIM_REPLAY_STRICT);
    ASSERT_EQ(TavCiInitialize(nullptr), 0);
    TavCiHandle *handles[2] = {};
    // Both Creates run here, before the threads start. Made inside the threads, they could come in
    // either order, and handles[0] might then be channel 14 while its thread sends the texts of
    // 15.
    for (TavCiHandle *&h : handles)
        ASSERT_EQ(TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr), 0);
    // Counts wrong replies instead of asserting. Each thread has its own counter, read only after
    // both joins, so no lock is needed. A negative count from Recv is turned into an empty string
    // before it can be used as a length.
    auto talk = [](TavCiHandle *h, int channel, int *wrong) {
        for (int i = 0; i < kRounds; ++i) {
            const std::string message = std::to_string(channel) + ":" + std::to_string(i);
            char buf[64];
            int err = -1;
            TavCiSend(h, message.data(), message.size(), &err, nullptr);
            const int64_t n = TavCiRecv(h, buf, sizeof buf, &err, nullptr);
            *wrong += err != 0 || std::string(buf, n > 0 ? n : 0) != message;
        }
    };
    int wrong[2] = {};
    std::thread high(talk, handles[0], 15, &wrong[0]), low(talk, handles[1], 14, &wrong[1]);
    high.join();
    low.join();
    for (TavCiHandle *h : handles)
        TavCiClose(h);
    EXPECT_EQ(wrong[0] + wrong[1], 0);
    // Finishing judges Sends that were not made, so it has to wait until both threads are done.
    // The streamed m->text is evaluated only when the expectation fails, that is when m is not
    // null.
    const TavCiSimReplayMismatch *m = tavci_sim_replay_finish();
    EXPECT_EQ(m, nullptr) << m->text;
    EXPECT_EQ(tavci_sim_replay_remaining(), 0u);
}

// The recorded path decides what kind of host the library finds: a path below /vmfs sets isVmware
// to 1, and the channel number 4 comes back through the key. A recorded failure of Initialize is
// reproduced in the same way.
TEST_F(ReplayTest, TheRecordedHostIsLaidOut) {
    CaptureFile file;
    file.opened(4, "/vmfs/devices/char/vmkdriver/zukel-d0ccb4");
    replay(file);
    int64_t number = -1;
    TavCiHandle *h = channel(&number);
    EXPECT_EQ(isVmware, 1);
    EXPECT_EQ(number, 4);
    TavCiClose(h);

    // A capture of a host without the driver: nothing to find.
    tavci_sim_reset();
    replay(CaptureFile().add(Call::Initialize, -1, TAVCI_DEVICE_NOT_FOUND, TAVCI_DEVICE_NOT_FOUND));
    EXPECT_EQ(TavCiInitialize(nullptr), TAVCI_DEVICE_NOT_FOUND);
}

// The program makes two Sends against a recorded "Hello" and "Bye". The second, "Bxe", differs in
// every case, so it shows that an earlier mismatch is not overwritten, and that a matching first
// Send leaves the second to be reported.
TEST_F(ReplayTest, StrictModeReportsTheFirstDifference) {
    // The expected and got fields hold a byte's value, or -1 where that side's message has ended.
    // For "Hell" against "Hello" the offset is 4, expected is 'o' and got is -1; for "Hello!" the
    // offset is 5, expected is -1 and got is '!'.
    struct Case {
        std::string sent;
        int64_t offset;
        int expected, got;
        const char *text; // nullptr: no mismatch
    };
    const Case cases[] = {
        {"Hello", 0, 0, 0, nullptr},
        {"Hellp", 4, 'o', 'p',
         "call 3 (Send 1 on channel 15): byte 4 is 0x70, the capture has 0x6f"},
        {"jello", 0, 'H', 'j',
         "call 3 (Send 1 on channel 15): byte 0 is 0x6a, the capture has 0x48"},
        {"Hell", 4, 'o', -1,
         "call 3 (Send 1 on channel 15): byte 4 is the end of its 4 bytes, the capture has 0x6f"},
        {"Hello!", 5, -1, '!',
         "call 3 (Send 1 on channel 15): byte 5 is 0x21, the capture has the end of its 5 bytes"},
        {"", 0, 'H', -1,
         "call 3 (Send 1 on channel 15): byte 0 is the end of its 0 bytes, the capture has 0x48"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent);
        tavci_sim_reset();
        CaptureFile file;
        file.opened().add(Call::Send, 15, 0, 5, "Hello").add(Call::Send, 15, 0, 3, "Bye");
        replay(file, TAVCI_SIM_REPLAY_STRICT);
        TavCiHandle *h = channel();
        int err = -1;
        // The count returned is that of the bytes the program sent, not the recorded 5: "Hell"
        // returns 4 and the empty message 0. A mismatch is noted on the side and does not show in
        // the call's outcome.
        EXPECT_EQ(send(h, c.sent, &err), static_cast<int64_t>(c.sent.size()))
            << "the program goes on as recorded";
        EXPECT_EQ(send(h, "Bxe", &err), 3);
        TavCiClose(h);
        const TavCiSimReplayMismatch *m = tavci_sim_replay_finish();
        if (c.text == nullptr) {
            ASSERT_NE(m, nullptr) << "the second Send differs";
            EXPECT_STREQ(m->text,
                         "call 4 (Send 2 on channel 15): byte 1 is 0x78, the capture has 0x79");
            continue;
        }
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->text, c.text) << "the first difference is kept";
        EXPECT_EQ(m->call, 3u);
        EXPECT_EQ(m->send, 1u);
        EXPECT_EQ(m->channel, 15);
        EXPECT_EQ(m->offset, c.offset);
        EXPECT_EQ(m->expected, c.expected);
        EXPECT_EQ(m->got, c.got);
        // Finishing returns the same object that tavci_sim_replay_mismatch() gives, not a second
        // report.
        EXPECT_EQ(tavci_sim_replay_mismatch(), m);
    }
}

// Too few Sends can be told only at the end, so the mismatch is still null after the channel
// closes and appears with tavci_sim_replay_finish(). One Send too many is known at once and is
// reported without finishing.
TEST_F(ReplayTest, StrictModeCountsSends) {
    CaptureFile file;
    file.opened().add(Call::Send, 15, 0, 2, "hi").add(Call::Send, 15, 0, 2, "ho");
    std::string path = file.write("two-sends.pcapng");

    // Fewer Sends than recorded: judged when the replay finishes.
    ASSERT_EQ(tavci_sim_replay(path.c_str(), TAVCI_SIM_REPLAY_STRICT), 0);
    TavCiHandle *h = channel();
    int err = -1;
    send(h, "hi", &err);
    TavCiClose(h);
    EXPECT_EQ(tavci_sim_replay_mismatch(), nullptr);
    const TavCiSimReplayMismatch *m = tavci_sim_replay_finish();
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->text,
                 "call 4 (Send 2 on channel 15) was never made: the program stopped before it");
    // No byte was compared, so there is no offset to give.
    EXPECT_EQ(m->offset, -1);

    // More Sends than recorded.
    tavci_sim_reset();
    ASSERT_EQ(tavci_sim_replay(path.c_str(), TAVCI_SIM_REPLAY_STRICT), 0);
    h = channel();
    send(h, "hi", &err);
    send(h, "ho", &err);
    // The extra Send still succeeds with its own length; only the report tells it apart from a
    // recorded one.
    EXPECT_EQ(send(h, "hu", &err), 2);
    TavCiClose(h);
    m = tavci_sim_replay_mismatch();
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->text, "Send 3 on channel 15 is beyond the capture, which has 2 there");
    // No recorded call corresponds to this Send, so the call number is 0, while the Send number
    // goes on counting to 3.
    EXPECT_EQ(m->call, 0u);
    EXPECT_EQ(m->send, 3u);

    // A process that opens no channel has nothing to answer for.
    tavci_sim_reset();
    ASSERT_EQ(tavci_sim_replay(path.c_str(), TAVCI_SIM_REPLAY_STRICT), 0);
    EXPECT_EQ(tavci_sim_replay_finish(), nullptr);
}

// The capture keeps "Hel" of a message of 5 bytes. Bytes 0 to 2 are compared, bytes 3 and 4 are
// unknown, and the length is still known. So "Helxo" passes, "Hexlo" fails at byte 2, and "Hell"
// and "Hello!" fail by length alone.
TEST_F(ReplayTest, MessagesCutAtTheSnapLengthCompareAsFarAsKept) {
    const struct {
        std::string sent;
        const char *text;
    } cases[] = {
        {"Hello", nullptr},
        {"Helxo", nullptr},
        {"Hexlo", "call 3 (Send 1 on channel 15): byte 2 is 0x78, the capture has 0x6c"},
        {"Hell", "call 3 (Send 1 on channel 15): byte 4 is the end of its 4 bytes, the capture "
                 "has a byte past the snap length"},
        {"Hello!", "call 3 (Send 1 on channel 15): byte 5 is 0x21, the capture has the end of "
                   "its 5 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent);
        tavci_sim_reset();
        CaptureFile file;
        file.opened().add(Call::Send, 15, 0, 5, "Hel", 5);
        replay(file, TAVCI_SIM_REPLAY_STRICT);
        TavCiHandle *h = channel();
        int err = -1;
        send(h, c.sent, &err);
        TavCiClose(h);
        const TavCiSimReplayMismatch *m = tavci_sim_replay_finish();
        if (c.text == nullptr) {
            EXPECT_EQ(m, nullptr) << m->text;
        } else {
            ASSERT_NE(m, nullptr);
            EXPECT_STREQ(m->text, c.text);
        }
    }

    // A received message cut at the snap length arrives at its length, zero-filled.
    tavci_sim_reset();
    CaptureFile file;
    file.opened().add(Call::Recv, 15, 0, 6, "Wor", 64);
    replay(file);
    TavCiHandle *h = channel();
    char buf[8];
    // The filler shows which bytes were written: "Wor" and three zeros cover the 6 bytes of the
    // message, and the last two must still be 'x'. The expected string is built with an explicit
    // length because it contains zero bytes.
    memset(buf, 'x', sizeof buf);
    int err = -1;
    EXPECT_EQ(TavCiRecv(h, buf, sizeof buf, &err, nullptr), 6);
    EXPECT_EQ(std::string(buf, 8), std::string("Wor\0\0\0xx", 8));
    TavCiClose(h);

    // One whose capture kept none of its bytes arrives all zero.
    tavci_sim_reset();
    CaptureFile none;
    none.opened().add(Call::Recv, 15, 0, 6, {}, 64);
    replay(none);
    h = channel();
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(TavCiRecv(h, buf, sizeof buf, &err, nullptr), 6);
    EXPECT_EQ(std::string(buf, 8), std::string("\0\0\0\0\0\0xx", 8));
    TavCiClose(h);
}

// A file that is refused must give -1 and a reason, and leave the adapter as it was, with no
// strict replay to judge. A file whose last block is cut is accepted instead, with a note.
TEST_F(ReplayTest, FilesThatCannotBeUsedChangeNothing) {
    CaptureFile good;
    good.opened().add(Call::Send, 15, 0, 2, "hi");
    const std::string bytes = good.bytes();
    std::string other_link = bytes;
    // The interface block follows the section header; its link type is its 9th byte.
    const uint32_t shb_length = static_cast<uint8_t>(bytes[4]) | static_cast<uint8_t>(bytes[5])
                                                                     << 8;
    other_link[shb_length + 8] = 1; // Ethernet
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"text", "this is not a capture\n"},
        {"a lying block length", bytes.substr(0, 4) + "\xff\xff\xff\x7f" + bytes.substr(8)},
        {"another link type", other_link},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tavci_sim_reset();
        const std::string path = CaptureFile::write_file("bad.pcapng", c.text);
        EXPECT_EQ(tavci_sim_replay(path.c_str(), TAVCI_SIM_REPLAY_STRICT), -1);
        ASSERT_NE(tavci_sim_replay_error(), nullptr);
        EXPECT_GT(strlen(tavci_sim_replay_error()), 0u);
        // Still the default adapter: channel 15 echoes.
        tavci_sim_set_responder(tavci_sim_echo, nullptr);
        TavCiHandle *h = channel();
        int err = -1;
        char buf[4];
        send(h, "hi", &err);
        EXPECT_EQ(TavCiRecv(h, buf, sizeof buf, &err, nullptr), 2);
        TavCiClose(h);
        EXPECT_EQ(tavci_sim_replay_finish(), nullptr);
    }
    // A cut last block: the whole records before it replay, and the note says so.
    tavci_sim_reset();
    CaptureFile cut;
    cut.opened().add(Call::Recv, 15, 0, 2, "hi", 16).add(Call::Recv, 15, 0, 2, "ho", 16);
    // Dropping the last 10 bytes cuts into the final packet, the one with "ho". The record before
    // it is whole, so exactly one reply is left to replay.
    const std::string cut_path =
        CaptureFile::write_file("cut.pcapng", cut.bytes().substr(0, cut.bytes().size() - 10));
    ASSERT_EQ(tavci_sim_replay(cut_path.c_str(), TAVCI_SIM_REPLAY_STRICT), 0);
    ASSERT_NE(tavci_sim_replay_error(), nullptr);
    EXPECT_NE(std::string(tavci_sim_replay_error()).find("is cut short"), std::string::npos);
    EXPECT_EQ(tavci_sim_replay_remaining(), 1u);
    TavCiHandle *h = channel();
    int err = -1;
    char buf[16];
    EXPECT_EQ(TavCiRecv(h, buf, sizeof buf, &err, nullptr), 2);
    EXPECT_EQ(TavCiRecv(h, buf, sizeof buf, &err, nullptr), -1) << "the cut one is not there";
    TavCiClose(h);

    CaptureFile far;
    // Follows the two records of opened(), so the error names it call 3. The channel number is
    // checked while loading, before any call is replayed.
    far.opened().add(Call::Recv, 70000, 0, 1, "x");
    EXPECT_EQ(tavci_sim_replay(far.write("far.pcapng").c_str(), 0), -1);
    EXPECT_STREQ(tavci_sim_replay_error(), "call 3: channel 70000 is out of range (0 to 65535)");
    EXPECT_EQ(tavci_sim_replay("/nonexistent/capture.pcapng", 0), -1);
    EXPECT_NE(tavci_sim_replay_error(), nullptr);
    EXPECT_EQ(tavci_sim_replay(nullptr, 0), -1);
    EXPECT_STREQ(tavci_sim_replay_error(), "no capture file given");
}

// The capture is input: a program whose buffers are smaller than the
// recorded ones gets what fits, never more than its Length, and strict mode
// says so. (Ioctl's Length is the library's to ignore, not replay's.)
TEST_F(ReplayTest, RepliesNeverOverrunTheProgramsBuffer) {
    const std::string big(4096, 'r');
    const struct {
        // The 4096 recorded bytes are cut to the program's Length for both calls, but the return
        // value differs: Recv returns what was delivered, 16 for a Length of 16, while Ioctl
        // returns its recorded result of 7 whatever the Length.
        Call call;
        uint64_t length;  // the program's
        int64_t result;   // what it gets back
        const char *text; // strict mode's mismatch, nullptr: none
    } cases[] = {
        {Call::Recv, 16, 16,
         "call 3 (Recv 1 on channel 15): the capture has 4096 bytes for its buffer, the "
         "program's Length is 16"},
        {Call::Recv, 4096, 4096, nullptr},
        {Call::Recv, 0, 0,
         "call 3 (Recv 1 on channel 15): the capture has 4096 bytes for its buffer, the "
         "program's Length is 0"},
        {Call::Ioctl, 16, 7,
         "call 3 (Ioctl 1 on channel 15): the capture has 4096 bytes for its buffer, the "
         "program's Length is 16"},
        {Call::Ioctl, 0, 7,
         "call 3 (Ioctl 1 on channel 15): the capture has 4096 bytes for its buffer, the "
         "program's Length is 0"},
        {Call::Ioctl, 8000, 7, nullptr},
    };
    // Each case runs with and without strict mode, since the limit on what is written must hold in
    // both; strict mode adds the report and nothing else.
    for (const auto &c : cases)
        for (const int flags : {0, TAVCI_SIM_REPLAY_STRICT}) {
            SCOPED_TRACE(std::string(tavci::capture::call_name(static_cast<uint8_t>(c.call))) +
                         " into " + std::to_string(c.length) + (flags ? ", strict" : ""));
            tavci_sim_reset();
            CaptureFile file;
            file.opened().add(c.call, 15, 0, c.call == Call::Recv ? 4096 : 7, big, 4096);
            replay(file, flags);
            TavCiHandle *h = channel();
            // Exactly as big as the program says, so ASan sees any byte past it.
            std::vector<char> buffer(c.length + 1, 'x');
            char *at = buffer.data();
            int err = -1;
            const int64_t got = c.call == Call::Recv ? TavCiRecv(h, at, c.length, &err, nullptr)
                                                     : TavCiIoctl(h, at, c.length, &err, nullptr);
            EXPECT_EQ(got, c.result);
            EXPECT_EQ(err, 0);
            // The smaller of the program's Length and the 4096 recorded bytes: 16 for a Length of
            // 16, and 4096 for one of 8000.
            const size_t filled = std::min<size_t>(c.length, big.size());
            EXPECT_TRUE(std::string(at, filled) == std::string(filled, 'r'));
            // The buffer has one byte more than the Length given to the call, and everything from
            // filled to that byte must still be 'x'. For a Length of 8000 that is 3905 bytes. The
            // extra byte also gives a Length of 0 something to check.
            EXPECT_TRUE(std::string(at + filled, c.length + 1 - filled) ==
                        std::string(c.length + 1 - filled, 'x'))
                << "nothing past the program's Length";
            TavCiClose(h);
            const TavCiSimReplayMismatch *m = tavci_sim_replay_finish();
            if (flags == 0 || c.text == nullptr) {
                EXPECT_EQ(m, nullptr) << m->text;
                continue;
            }
            ASSERT_NE(m, nullptr);
            EXPECT_STREQ(m->text, c.text);
            EXPECT_EQ(m->call, 3u);
            EXPECT_EQ(m->send, 0u);
            // The offset is the first recorded byte that did not fit, at index Length, so expected
            // is that byte, 'r', and got is -1. The send number is 0 because the call is not a
            // Send.
            EXPECT_EQ(m->offset, static_cast<int64_t>(c.length));
            EXPECT_EQ(m->expected, 'r');
            EXPECT_EQ(m->got, -1);
        }
}

// A replay hosted for other processes copies the program's buffer into one of
// at most 64 MiB: a reply longer than that copy is written only as far as it
// goes, the rest of the count is the zeros past what the capture keeps, and
// the host goes on serving.
TEST_F(ReplayTest, AHostedReplayWritesNoMoreThanItHolds) {
    constexpr uint64_t kMiB = 1 << 20;
    // The case table refers to this string through a string_view, so it has to outlive the loop.
    const std::string kept(tavci::capture::kDefaultSnapLength, 'k');
    const struct {
        const char *name;
        uint64_t recorded; // the Recv's Length and count in the capture
        std::string_view data;
        uint64_t buffer; // the program's Length
    } cases[] = {
        {"a record that claims 100 MiB", 100 * kMiB, "claimed", 128 * kMiB},
        {"128 MiB cut at the snap length", 128 * kMiB, kept, 80 * kMiB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tavci_sim_reset();
        CaptureFile file;
        file.opened().add(Call::Recv, 15, 0, static_cast<int64_t>(c.recorded), c.data, c.recorded);
        replay(file);
        // The host has to be running before the fork, so that the child's calls are served by this
        // process and not by a replay of its own.
        ASSERT_EQ(tavci_sim_host_start(), 0);
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child reports through its exit code: 10 for a failed start, 11 for the count or
        // status, 12 for the kept bytes, 13 for the zeros or the untouched part, 14 for the Recv
        // after the capture. It leaves with _exit, so it does not run the rest of the test program
        // or its exit handlers.
        if (child == 0) {
            // One guard byte past the program's Length; pages touched as written.
            auto *buf = static_cast<unsigned char *>(malloc(c.buffer + 1));
            memset(buf, 0xee, c.buffer + 1);
            TavCiHandle *h = nullptr;
            int err = -1;
            if (buf == nullptr || TavCiInitialize(nullptr) != 0 ||
                TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr) != 0)
                _exit(10);
            const int64_t got = TavCiRecv(h, buf, c.buffer, &err, nullptr);
            // The count is limited by the record and by the program's buffer, not by the host's
            // copy: 100 MiB for the first case, and 80 MiB for the second, where the buffer is the
            // smaller.
            const uint64_t want = std::min(c.recorded, c.buffer);
            int verdict = got == static_cast<int64_t>(want) && err == 0 ? 0 : 11;
            if (verdict == 0 && memcmp(buf, c.data.data(), c.data.size()) != 0)
                verdict = 12;
            // From the end of the kept bytes up to want there must be zeros, and from there on the
            // 0xee filler. In the first case that is zeros from byte 7 to 100 MiB and filler up to
            // 128 MiB; in the second, want equals the buffer, so only the guard byte is filler.
            for (uint64_t i = c.data.size(); verdict == 0 && i < c.buffer + 1; ++i)
                if (buf[i] != (i < want ? 0 : 0xee))
                    verdict = 13;
            // Served still: beyond the capture the channel is empty.
            if (verdict == 0 &&
                (TavCiRecv(h, buf, 16, &err, nullptr) != -1 || err != TAVCI_RECV_FIFO_EMPTY))
                verdict = 14;
            TavCiClose(h);
            free(buf);
            _exit(verdict);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // Stopped only after the child has been waited for, since the child's calls depend on the
        // host. The next case starts it again.
        tavci_sim_host_stop();
    }
}

// A forked child answers for the next recorded process, not with its
// parent's records; one the capture lacks cannot be judged.
TEST_F(ReplayTest, AForkedChildIsJudgedAgainstItsOwnRecords) {
    const struct {
        const char *name;
        bool child_recorded;
        const char *child_sends;
        const char *text; // the child's mismatch, nullptr: none
    } cases[] = {
        {"as recorded", true, "child", nullptr},
        {"the child differs", true, "chilD",
         "call 5 (Send 1 on channel 15): byte 4 is 0x44, the capture has 0x64"},
        {"no child in the capture", false, "child", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tavci_sim_reset();
        CaptureFile file;
        // The pids 100 and 200 only group the records; the running processes have other pids and
        // are matched in the order they first use the adapter. The child's group has no Initialize
        // or Create because it goes on using the handle it inherits.
        file.as(100)
            .opened()
            .add(Call::Send, 15, 0, 6, "parent")
            .add(Call::Recv, 15, 0, 5, "reply", 16);
        if (c.child_recorded)
            file.as(200).add(Call::Send, 15, 0, 5, "child").add(Call::Recv, 15, 0, 3, "kid", 16);
        replay(file, TAVCI_SIM_REPLAY_STRICT);
        TavCiHandle *h = channel();
        int err = -1;
        // This call comes before the fork, so the parent has taken the first recorded process and
        // the child's first call takes the next one.
        EXPECT_EQ(send(h, "parent", &err), 6);
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The parent's handle: the child's first call chooses whom it answers for.
            TavCiSend(h, c.child_sends, 5, &err, nullptr);
            char buf[16] = {};
            const int64_t n = TavCiRecv(h, buf, sizeof buf, &err, nullptr);
            const TavCiSimReplayMismatch *m = tavci_sim_replay_finish();
            // Later checks overwrite earlier ones, so the exit code names the last that failed: 1
            // for a wrong reply, 2 for an unrecorded child that was answered or not reported, 3
            // for a mismatch present or absent against the table, 4 for a wrong text.
            int verdict = 0;
            if (c.child_recorded && std::string(buf, n > 0 ? n : 0) != "kid")
                verdict = 1; // it got another process's reply
            if (!c.child_recorded && (n > 0 || m == nullptr ||
                                      std::string(m->text).find("is the 2nd to use the adapter, "
                                                                "but the capture holds the calls "
                                                                "of 1 process: it cannot be "
                                                                "judged") == std::string::npos))
                verdict = 2;
            if (c.child_recorded && (c.text == nullptr) != (m == nullptr))
                verdict = 3;
            if (c.text != nullptr && (m == nullptr || std::string(m->text) != c.text))
                verdict = 4;
            _exit(verdict);
        }
        int status = 0;
        // Waiting here puts the child's Recv before the parent's. Had the child taken a record
        // from the parent's queue, the "reply" expected below would be gone.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        char buf[16] = {};
        EXPECT_EQ(TavCiRecv(h, buf, sizeof buf, &err, nullptr), 5);
        EXPECT_EQ(std::string(buf, 5), "reply") << "the parent's reply stays the parent's";
        TavCiClose(h);
        // The mismatch is kept per process: the parent finishes with none even in the case where
        // its child differed.
        const TavCiSimReplayMismatch *m = tavci_sim_replay_finish();
        EXPECT_EQ(m, nullptr) << m->text;
    }
}

// A process whose every call failed before it had a channel is still one of
// the capture's, and a channel it only failed to open is not laid out.
TEST_F(ReplayTest, AProcessWithoutAChannelIsStillRecorded) {
    CaptureFile file;
    file.as(100).add(Call::Initialize, -1, 0, 0).add(Call::Open, 9, TAVCI_DRIVER_NOT_LOADED, 0);
    replay(file, TAVCI_SIM_REPLAY_STRICT);
    ASSERT_EQ(TavCiInitialize(nullptr), 0);
    TavCiKey key{};
    key.ChannelIndex = 9;
    TavCiHandle *h = nullptr;
    // The recorded failure is returned, so there is no channel to close before finishing.
    EXPECT_EQ(TavCiOpen(&key, &h), TAVCI_DRIVER_NOT_LOADED) << "as recorded";
    const TavCiSimReplayMismatch *m = tavci_sim_replay_finish();
    EXPECT_EQ(m, nullptr) << m->text;
}

} // namespace
