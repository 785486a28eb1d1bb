// SPDX-License-Identifier: MIT
// Status codes and their fixed texts.
#include "tavci64.h"

extern "C" {

// Turns a status code into fixed English text: the code is the index into this table, and
// TavCiStatusMessage does the bounded lookup. An entry's place is therefore its meaning, so a text
// inserted or moved in the middle shifts the message of every code after it. More texts than
// TAVCI_STATUS_COUNT do not compile, but fewer do, and leave null pointers at the end.
const char *const errormessages[TAVCI_STATUS_COUNT] = {
    "Successful.",
    "DADORUDU driver is not loaded.",
    "Unable to locate the device on this system.",
    "Memory allocation error.",
    "Bad name for the target connection object.",
    "The requested number of descriptors is not supported.",
    "The requested descriptor size is not supported.",
    "Unable to map device's base address register (BAR).",
    "Unable to map device's doorbell base address.",
    "Unable to map device's shared ram base address.",
    "The device is not reporting a shared memory region.",
    "The requested channel priority is not supported.",
    "All channels are currently in use for the requested priority.",
    "All connection objects are currently in use.",
    "Unable to allocate host memory for the target channel.",
    "Unable to map channel's host memory into caller's address space.",
    "Unable to map channel's send descriptor pool into caller's address space.",
    "Unable to map channel's recv descriptor pool into caller's address space.",
    "Unable to map channel's doorbell aperature into caller's address space.",
    "The driver is unable to process the specified object type.",
    "The send fifo is full.",
    "The receive fifo is empty.",
    "The requested message size is larger than the target descriptor size.",
    "The channel is still in use by 1 or more processes.",
    "Access to the requested channel is denied.",
    "The requested channel cannot be opened because it is marked for deletion.",
    "A valid key must be specified to open a channel.",
    "The device signature does not match this version of the DADORUDU driver.",
    "There are no channels pending service of the receive fifo.",
    "A signal event could not be created for a channel.",
    "A connection to the channel's event signal could not be obtained.",
    "The requested function is not implemented.",
    "The channel has no more pending waiters to alert.",
    "The requested function for the target channel only supports polling.",
    "The routine timedout without completing the request.",
    "The channel interface is not initialized.",
    "The adapter is not responding to a channel request.",
    "The caller's environment context is not valid for this function.",
    "The target channel has been disconnected due to an adapter reset.",
    "An invalid parameter was passed to this routine.",
    "Error code not supported.",
};

// The result points at a string literal, so it stays valid for as long as the library is loaded,
// and the caller must not free or change it.
const char *TavCiStatusMessage(uint32_t code) {
    // Code 20 gives "The send fifo is full."; a code at or past the count takes the entry at
    // TAVCI_UNSUPPORTED_CODE, which must itself lie below the count. As code is unsigned, a
    // negative status passed in, such as -1, arrives as 4294967295 and takes that entry too.
    return errormessages[code < TAVCI_STATUS_COUNT ? code : uint32_t{TAVCI_UNSUPPORTED_CODE}];
}

} // extern "C"
