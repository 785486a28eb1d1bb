/* SPDX-License-Identifier: MIT */
/* tavci exchange: create a channel, send a message, receive the reply, close. */
#include "commands.h"
#include "transfer.h"

/* Defines the exchange command and leaves its work to transfer_run, shared with recv. The command
   points to run, run passes the descriptor, and the descriptor points back to the command, which
   is why run is declared first. */
static int run(int argc, char **argv);

const struct tool_command command_exchange = {
    "exchange",
    run,
    "exchange [--wait TIME] [--max BYTES] [--dump] HEX | --file FILE | -",
    "create a channel, send a message, receive the reply (waiting 500 ms by default), close",
    "  --file FILE        the message is the file's bytes (- for standard input)\n"
    "  --wait TIME        wait up to TIME: 0 to 2147483647 ms, units ms, s, m, or forever\n"
    "  --max BYTES        the receive buffer's size (default: the message's, at least 64)\n"
    "  --dump             show the reply as the library's dump, not as hex\n",
    NULL,
    0};

/* Keep these flags in step with the four options in the usage and help above. */
static const struct transfer exchange = {
    &command_exchange, TRANSFER_FILE | TRANSFER_WAIT | TRANSFER_MAX | TRANSFER_DUMP, 1, 1};

static int run(int argc, char **argv) { return transfer_run(&exchange, argc, argv); }
