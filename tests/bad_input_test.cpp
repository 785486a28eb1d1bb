// SPDX-License-Identifier: MIT
// Bad inputs to every exported function: each gives a status, never a crash.
#include <cerrno>
#include <climits>

#include "support.h"

namespace {

// Initializes the library after the base fixture's own SetUp, so each test can open channels at
// once.
class BadInput : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        initialize();
    }
};

TEST_F(BadInput, StatusCodesOutOfRange) {
    // The cast turns -1 into 4294967295, so negative codes reach the function as large ones; all
    // of them share the text in entry 40.
    for (int code : {41, 1000, INT_MAX, -1, -40, INT_MIN})
        EXPECT_EQ(TavCiStatusMessage(static_cast<uint32_t>(code)), errormessages[40]) << code;
}

TEST_F(BadInput, DumpOfAHugeLengthReadsNoFurtherThanTheLimit) {
    const unsigned char data[16] = {'a', 'b', 'c'};
    TavCiTestFlag = 2 | (16u << 8);
    // The low 32 bits of 2^40 are 0, hence "Length: 0", but the limit of 16 is compared with the
    // full length, so 16 bytes are dumped: exactly the size of data.
    const std::string out = stdout_of([&] { TavCiPrintBuffer(data, uint64_t{1} << 40); });
    TavCiTestFlag = 0;
    EXPECT_EQ(out.rfind("Length: 0 (0000)\n0000:\t61 62 63 00", 0), 0u);
    TavCiTestFlag = 2 | (16u << 8);
    // A null buffer gets the length line and the closing blank line but no rows, even with a limit
    // of 16.
    EXPECT_EQ(stdout_of([&] { TavCiPrintBuffer(nullptr, UINT64_MAX); }),
              "Length: -1 (ffffffff)\n\n");
    TavCiTestFlag = 0;
}

TEST_F(BadInput, NullPointersEverywhere) {
    TavCiTestFlag = 2;
    std::string out = stdout_of([] {
        EXPECT_EQ(is_dir(nullptr), 0);
        EXPECT_EQ(TavCiCreate(nullptr, nullptr, 0, 0, 0, 0, 0, nullptr), 39);
        EXPECT_EQ(TavCiOpen(nullptr, nullptr), 39);
        EXPECT_EQ(TavCiClose(nullptr), 0);
        TavCiPrintBuffer(nullptr, 0);
        EXPECT_EQ(TavCiSend(nullptr, nullptr, 0, nullptr, nullptr), 0);
        EXPECT_EQ(TavCiRecv(nullptr, nullptr, 0, nullptr, nullptr), 0);
        EXPECT_EQ(TavCiIoctl(nullptr, nullptr, 0, nullptr, nullptr), 0);
    });
    EXPECT_NE(out.find("TavCiOpen (Key=0, Handle=0) = 39\n"), std::string::npos);

    TavCiHandle *h = create();
    int error = -1;
    out = stdout_of([&] {
        EXPECT_EQ(TavCiSend(h, nullptr, 10, &error, nullptr), -1);
        EXPECT_EQ(error, 38);
        // With a message waiting, the failure below comes from the null buffer and not from an
        // empty queue.
        tavci_sim_queue_message(15, "abc", 3);
        EXPECT_EQ(TavCiRecv(h, nullptr, 10, &error, nullptr), -1);
        EXPECT_EQ(error, 38);
        EXPECT_EQ(TavCiIoctl(h, nullptr, 0, &error, nullptr), 0);
        EXPECT_EQ(error, 0);
    });
    EXPECT_NE(out.find("Error=38, WaitTime=0) = 38\nLength: 10 (000a)\n\n"), std::string::npos);
    TavCiTestFlag = 0;
    TavCiClose(h);
}

TEST_F(BadInput, HugeLengthsAreTheDriversToRefuse) {
    TavCiHandle *h = create();
    char buffer[8] = {};
    int error = -1;
    EXPECT_EQ(TavCiSend(h, buffer, UINT64_MAX, &error, nullptr), -1);
    EXPECT_EQ(error, 38);
    tavci_sim_queue_message(15, "abc", 3);
    // The driver fills at most what it has; the capacity is the caller's promise.
    EXPECT_EQ(TavCiRecv(h, buffer, 3, &error, nullptr), 3);
    TavCiClose(h);
}

TEST_F(BadInput, KeysNamingNoChannel) {
    // 2^40 and INT64_MIN have low 32 bits of 0, so an index cut to 32 bits would look like channel
    // 0.
    for (int64_t index : {int64_t{-1}, int64_t{1} << 40, int64_t{INT32_MIN}, INT64_MIN}) {
        TavCiKey key{};
        key.ChannelIndex = index;
        TavCiHandle *h = nullptr;
        const int status = TavCiOpen(&key, &h);
        // Either status is accepted; what must hold is that a handle is given exactly when the
        // status is 0.
        EXPECT_TRUE(status == 0 || status == 1) << index;
        EXPECT_EQ(h != nullptr, status == 0);
        TavCiClose(h);
    }
}

} // namespace
