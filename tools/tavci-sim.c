/* SPDX-License-Identifier: MIT */
/*
 * tavci-sim: tavci on the simulated adapter, whose host the layout options
 * shape (sim_host.c), with run (run.c) to start other programs on it.
 */
#include "commands.h"
#include "sim_host.h"

/* The commands, in the order the overview lists them. */
static const struct tool_command *const commands[] = {
    &command_info,    &command_status, &command_send, &command_recv, &command_exchange,
    &command_capture, &command_show,   &command_run,  &command_help, NULL};

static const struct tool tavci_sim = {
    commands, 1, sim_host_help, sim_global_option, sim_ready, sim_is_global, sim_finish};

int main(int argc, char **argv) { return tool_run(argc, argv, &tavci_sim); }
