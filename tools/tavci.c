/* SPDX-License-Identifier: MIT */
/*
 * tavci: look at and exercise the Kel adapter through libtavci64, and say why
 * when no channel can be had.
 *
 *   tavci [GLOBAL OPTIONS] info | status | send | recv | exchange | help ...
 *
 * Installed also as tavci-info, tavci-send, tavci-recv and tavci-status, which
 * run the command of their name. Each command is a file of its own; what they
 * share is in core/.
 */
#include "commands.h"

/* The commands, in the order the overview lists them. */
static const struct tool_command *const commands[] = {
    &command_info,    &command_status, &command_send, &command_recv, &command_exchange,
    &command_capture, &command_show,   &command_help, NULL};

static const struct tool tavci = {commands, 0, NULL, NULL, NULL, NULL, NULL};

int main(int argc, char **argv) { return tool_run(argc, argv, &tavci); }
