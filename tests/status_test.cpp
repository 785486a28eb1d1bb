// SPDX-License-Identifier: MIT
#include <climits>
#include <cstring>

#include <gtest/gtest.h>

#include "tavci64.h"

// Pins the text of every status code, both as TavCiStatusMessage returns it and as it stands in
// the exported errormessages table. The first test compares contents against a literal copy, the
// second checks that codes past the table fall back to entry 40, and the third checks that the
// function hands out the table's own pointers. They need no adapter and no set-up, and can run in
// any order.
TEST(StatusMessage, GivesTheFixedTextOfEachCode) {
    // All 41 texts, byte for byte: callers show them to users and match on them.
    const struct {
        // Also used as the index into errormessages, so it must stay from 0 to 40.
        uint32_t code;
        const char *text;
    } cases[] = {
        {0, "Successful."},
        {1, "DADORUDU driver is not loaded."},
        {2, "Unable to locate the device on this system."},
        {3, "Memory allocation error."},
        {4, "Bad name for the target connection object."},
        {5, "The requested number of descriptors is not supported."},
        {6, "The requested descriptor size is not supported."},
        {7, "Unable to map device's base address register (BAR)."},
        {8, "Unable to map device's doorbell base address."},
        {9, "Unable to map device's shared ram base address."},
        {10, "The device is not reporting a shared memory region."},
        {11, "The requested channel priority is not supported."},
        {12, "All channels are currently in use for the requested priority."},
        {13, "All connection objects are currently in use."},
        {14, "Unable to allocate host memory for the target channel."},
        {15, "Unable to map channel's host memory into caller's address space."},
        {16, "Unable to map channel's send descriptor pool into caller's address space."},
        {17, "Unable to map channel's recv descriptor pool into caller's address space."},
        {18, "Unable to map channel's doorbell aperature into caller's address space."},
        {19, "The driver is unable to process the specified object type."},
        {20, "The send fifo is full."},
        {21, "The receive fifo is empty."},
        {22, "The requested message size is larger than the target descriptor size."},
        {23, "The channel is still in use by 1 or more processes."},
        {24, "Access to the requested channel is denied."},
        {25, "The requested channel cannot be opened because it is marked for deletion."},
        {26, "A valid key must be specified to open a channel."},
        {27, "The device signature does not match this version of the DADORUDU driver."},
        {28, "There are no channels pending service of the receive fifo."},
        {29, "A signal event could not be created for a channel."},
        {30, "A connection to the channel's event signal could not be obtained."},
        {31, "The requested function is not implemented."},
        {32, "The channel has no more pending waiters to alert."},
        {33, "The requested function for the target channel only supports polling."},
        {34, "The routine timedout without completing the request."},
        {35, "The channel interface is not initialized."},
        {36, "The adapter is not responding to a channel request."},
        {37, "The caller's environment context is not valid for this function."},
        {38, "The target channel has been disconnected due to an adapter reset."},
        {39, "An invalid parameter was passed to this routine."},
        {40, "Error code not supported."},
    };
    // Stops before the loop if the number of rows and TAVCI_STATUS_COUNT differ, so a newly added
    // code cannot go without its text here.
    ASSERT_EQ(sizeof cases / sizeof cases[0], size_t{TAVCI_STATUS_COUNT});
    for (const auto &c : cases) {
        // Compares characters, not addresses; the literals above are separate from the library's
        // strings.
        EXPECT_STREQ(TavCiStatusMessage(c.code), c.text) << "code " << c.code;
        EXPECT_STREQ(errormessages[c.code], c.text) << "code " << c.code;
    }
}

TEST(StatusMessage, EveryCodeAboveTheTableGivesTheTextOf40) {
    // 41 is the first code past the table. From 0x80000000 on, a comparison made in signed
    // arithmetic would see a negative number, pass it as below 41 and index in front of the table.
    // EXPECT_EQ on two char pointers compares addresses, so entry 40 itself must come back.
    for (uint32_t code : {41u, 42u, 1000u, 0x7fffffffu, 0x80000000u, UINT_MAX})
        EXPECT_EQ(TavCiStatusMessage(code), errormessages[40]) << code;
    // The library's calls report errors through an int, so a caller may pass on -1, which converts
    // to 4294967295 and must get the same fallback.
    const int negative = -1;
    EXPECT_EQ(TavCiStatusMessage(static_cast<uint32_t>(negative)), errormessages[40]);
}

TEST(StatusMessage, ReturnsTheTableEntriesThemselves) {
    // Guards the literal 41 in the loop below: with a shorter table the loop would read past its
    // end.
    ASSERT_EQ(sizeof errormessages / sizeof errormessages[0], 41u);
    for (uint32_t code = 0; code < 41; ++code) {
        // An ASSERT, since strlen below would crash on a null entry.
        ASSERT_NE(errormessages[code], nullptr);
        // The same pointer, not an equal copy, so a caller has nothing to free.
        EXPECT_EQ(TavCiStatusMessage(code), errormessages[code]);
        EXPECT_GT(strlen(errormessages[code]), 0u);
    }
}
