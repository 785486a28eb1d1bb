/* SPDX-License-Identifier: MIT */
/* What only the simulated build of the tool has: running another program on
 * the simulated adapter, and answering from a capture. */
#ifndef TAVCI_TOOLS_SIM_RUN_H
#define TAVCI_TOOLS_SIM_RUN_H

#ifdef __cplusplus
extern "C" {
#endif

/* tavci-sim run [LAYOUT OPTIONS] [--replay FILE [--strict]] [--] PROGRAM [ARGS...] */
int sim_run(int argc, char **argv);

/*
 * A global option of tavci-sim at argv[*i]: --replay FILE or --strict. Returns
 * -1 when it is not one (nothing is taken), 0 when it was taken (*i is left at
 * its last word), or the exit code to end with.
 */
int sim_global_option(int argc, char **argv, int *i);

/* After the global options: 0, or the exit code when --strict came without --replay. */
int sim_global_check(void);

#ifdef __cplusplus
}
#endif

#endif
