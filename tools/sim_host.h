/* SPDX-License-Identifier: MIT */
/* tavci-sim's global options: the simulated host's layout (TAVCI_SIM_LAYOUT
 * and the layout options) and the capture it answers from (--replay FILE
 * [--strict]). The hooks of its struct tool. */
#ifndef TAVCI_TOOLS_SIM_HOST_H
#define TAVCI_TOOLS_SIM_HOST_H

/* The help of --replay and --strict. */
extern const char sim_replay_help[];

/* The hooks: see struct tool. */
void sim_host_help(void);
int sim_global_option(int argc, char **argv, int *i);
int sim_ready(void);
int sim_is_global(const char *arg);
void sim_finish(void);

/* An empty capture lays out no host at all: 1, after "WHO: PATH: the capture
 * has no calls ..." on standard error, when the capture at path has none, nor
 * the files PATH.<pid> of its other processes. */
int sim_no_calls(const char *who, const char *path);

#endif
