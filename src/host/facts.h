/* SPDX-License-Identifier: MIT */
/*
 * The host as the driver lays it out: its device directories, the stems of its
 * channel files, the count file, and how the library searches them for a free
 * channel. The library, the simulated adapter, the diagnosis and the capture
 * module all take them from here, so that they cannot drift apart. Private:
 * never installed. C99 and C++.
 */
#ifndef TAVCI_HOST_FACTS_H
#define TAVCI_HOST_FACTS_H

#include <stdint.h>

/* The device directories, native first: the library takes the first that is one. */
#define TAVCI_HOST_NATIVE_DIR "/dev/zukel"
#define TAVCI_HOST_ESXI_DIR "/vmfs/devices/char/vmkdriver"

/* Every channel file's name ends in this, then the channel number in decimal. */
#define TAVCI_HOST_CHANNEL_NAME "d0ccb"
/* The stems: a channel's path is its host's stem and its number ("%s%d"). */
#define TAVCI_HOST_NATIVE_STEM TAVCI_HOST_NATIVE_DIR "/" TAVCI_HOST_CHANNEL_NAME
#define TAVCI_HOST_ESXI_STEM TAVCI_HOST_ESXI_DIR "/zukel-" TAVCI_HOST_CHANNEL_NAME

/* The driver's parameter that holds its channel count, and the file that shows it. */
#define TAVCI_HOST_COUNT_PARAMETER "max_ccb"
#define TAVCI_HOST_COUNT_FILE "/sys/module/zukel/parameters/" TAVCI_HOST_COUNT_PARAMETER

/* Channels taken when the count file is missing, empty or says 0. */
#define TAVCI_HOST_DEFAULT_CHANNELS 24
/* The presence probe looks at the top of each group of this many channels. */
#define TAVCI_HOST_PROBE_STEP 8

/* The highest channel searched for, from the count file's number (0 when it
 * gives none); negative when the count is. */
static inline int64_t tavci_host_highest(int64_t count) {
    return count == 0 ? TAVCI_HOST_DEFAULT_CHANNELS - 1 : count - 1;
}

/*
 * The search's first half, the presence probe: from highest down, the top of
 * each group of TAVCI_HOST_PROBE_STEP channels, until present(context, n) says
 * channel n's file is there. Channel 0 is never probed: falling to it starts
 * the scan there. Returns where the open scan starts (it then tries each
 * channel from there down to 0 and takes the first that opens), or a negative
 * number when the probe fell below 0 (no channel is tried).
 *
 * Inline, with present known at each call, so that the library's search keeps
 * its one stat a step and no call between them.
 */
static inline int64_t tavci_host_search_start(int64_t highest,
                                              int (*present)(void *context, int64_t channel),
                                              void *context) {
    int64_t n = highest;
    if (n > 0) {
        while (!present(context, n)) {
            n -= TAVCI_HOST_PROBE_STEP;
            if (n <= 0)
                break;
        }
    }
    return n;
}

/* Where the presence probe ends when it finds no file at all: 0, or the
 * negative number it falls to. */
static inline int64_t tavci_host_search_bottom(int64_t highest) {
    return highest % TAVCI_HOST_PROBE_STEP == 0
               ? 0
               : highest % TAVCI_HOST_PROBE_STEP - TAVCI_HOST_PROBE_STEP;
}

#endif
