/* SPDX-License-Identifier: MIT */
/* tavci recv: receive one message and print it. */
#include "commands.h"
#include "transfer.h"

// Defines the recv command as a table entry and a descriptor, both handled by transfer_run.
// Options are parsed there, so this code only states which ones apply and how they are explained.
static int run(int argc, char **argv);

const struct tool_command command_recv = {
    "recv",
    run,
    "recv [--channel N | --shared] [--wait TIME] [--max BYTES] [--raw FILE | --dump]",
    "receive one message and print it as hex (as xxd -p), as a dump, or raw",
    "  --wait TIME        wait up to TIME: 0 to 2147483647 ms, units ms, s, m\n"
    "                     (500ms, 2s, 1m), or forever\n"
    "  --max BYTES        the receive buffer's size, 1 to 1048576 (default 4096)\n"
    "  --raw FILE         write the message's bytes to FILE (- for standard output)\n"
    "  --dump             show the message as the library's dump, not as hex\n" //
    TRANSFER_CHANNEL_HELP,
    NULL,
    0};

// The six flags match the six options in the usage line; change both together. The name hides the
// socket function recv, so this file cannot also include the socket header.
static const struct transfer recv = {&command_recv,
                                     TRANSFER_CHANNEL | TRANSFER_SHARED | TRANSFER_WAIT |
                                         TRANSFER_MAX | TRANSFER_RAW | TRANSFER_DUMP,
                                     0, 1};

static int run(int argc, char **argv) { return transfer_run(&recv, argc, argv); }
