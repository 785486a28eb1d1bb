#include <climits>
#include <cstring>

#include <gtest/gtest.h>

#include "tavci64.h"

TEST(StatusMessage, GivesTheFixedTextOfEachCode) {
    const struct {
        uint32_t code;
        const char *text;
    } cases[] = {
        {0, "Successful."},
        {1, "DADORUDU driver is not loaded."},
        {2, "Unable to locate the device on this system."},
        {3, "Memory allocation error."},
        {4, "Bad name for the target connection object."},
        {18, "Unable to map channel's doorbell aperature into caller's address space."},
        {20, "The send fifo is full."},
        {21, "The receive fifo is empty."},
        {26, "A valid key must be specified to open a channel."},
        {27, "The device signature does not match this version of the DADORUDU driver."},
        {34, "The routine timedout without completing the request."},
        {38, "The target channel has been disconnected due to an adapter reset."},
        {39, "An invalid parameter was passed to this routine."},
        {40, "Error code not supported."},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(TavCiStatusMessage(c.code), c.text) << "code " << c.code;
}

TEST(StatusMessage, EveryCodeAboveTheTableGivesTheTextOf40) {
    for (uint32_t code : {41u, 42u, 1000u, 0x7fffffffu, 0x80000000u, UINT_MAX})
        EXPECT_EQ(TavCiStatusMessage(code), errormessages[40]) << code;
    const int negative = -1;
    EXPECT_EQ(TavCiStatusMessage(static_cast<uint32_t>(negative)), errormessages[40]);
}

TEST(StatusMessage, ReturnsTheTableEntriesThemselves) {
    ASSERT_EQ(sizeof errormessages / sizeof errormessages[0], 41u);
    for (uint32_t code = 0; code < 41; ++code) {
        ASSERT_NE(errormessages[code], nullptr);
        EXPECT_EQ(TavCiStatusMessage(code), errormessages[code]);
        EXPECT_GT(strlen(errormessages[code]), 0u);
    }
}
