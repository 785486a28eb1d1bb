/* SPDX-License-Identifier: MIT */
/* tavci send: create a channel (or open one) and send one message. */
#include "commands.h"
#include "transfer.h"

static int run(int argc, char **argv);

const struct tool_command command_send = {
    "send",
    run,
    "send [--channel N | --shared] HEX | --file FILE | -",
    "create a channel (or open one) and send one message",
    "  --file FILE        the message is the file's bytes (- for standard input)\n" //
    TRANSFER_CHANNEL_HELP,
    NULL,
    0};

static const struct transfer send = {&command_send,
                                     TRANSFER_CHANNEL | TRANSFER_SHARED | TRANSFER_FILE, 1, 0};

static int run(int argc, char **argv) { return transfer_run(&send, argc, argv); }
