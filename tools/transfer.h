/* SPDX-License-Identifier: MIT */
/* What send, recv and exchange share: getting a channel, sending a message
 * and receiving one. Each of them gives the options it takes. */
#ifndef TAVCI_TOOLS_TRANSFER_H
#define TAVCI_TOOLS_TRANSFER_H

#include "tool.h"

/* The options of the three; each command takes some of them. */
enum {
    TRANSFER_CHANNEL = 1 << 0, /* --channel N */
    TRANSFER_SHARED = 1 << 1,  /* --shared */
    TRANSFER_FILE = 1 << 2,    /* --file FILE */
    TRANSFER_WAIT = 1 << 3,    /* --wait TIME */
    TRANSFER_MAX = 1 << 4,     /* --max BYTES */
    TRANSFER_RAW = 1 << 5,     /* --raw FILE */
    TRANSFER_DUMP = 1 << 6     /* --dump */
};

/* The help of --channel and --shared, for the commands that take them. */
#define TRANSFER_CHANNEL_HELP                                                                      \
    "  --channel N        open channel N shareably (TavCiOpen)\n"                                  \
    "  --shared           create a shared channel and print its number\n"

struct transfer {
    const struct tool_command *command;
    int takes;     /* the TRANSFER_ options it takes */
    int sending;   /* a message is sent (from hex, --file or -) */
    int receiving; /* one is received */
};

/* Runs the command t describes; returns its exit status. */
int transfer_run(const struct transfer *t, int argc, char **argv);

#endif
