/* SPDX-License-Identifier: MIT */
/* Running another program to its end: capture's and run's one launcher. */
#ifndef TAVCI_TOOLS_LAUNCH_H
#define TAVCI_TOOLS_LAUNCH_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Runs argv[0] (looked up in PATH) with argv and waits for its end. prepare,
 * when not NULL, runs in the new process before the program is executed.
 * Returns the program's status as a shell gives it: its exit status, 128+N
 * when signal N ended it, 126 when it cannot be run (or started), 127 when it
 * is not found; the two last after "WHO: cannot run PROGRAM: REASON" (or
 * "cannot start") on standard error.
 *
 * As with system(3), the terminal's interrupt and quit reach the program
 * alone: this process ignores them while it waits. A hang-up, a terminate and
 * the two user signals sent to this process are passed on to the program, so
 * that it is not left running when the tool is told to end.
 */
int tool_launch(const char *who, char **argv, void (*prepare)(void *context), void *context);

/*
 * Replaces this process with the program at the path argv[0], so that it gets
 * every signal this process would (the terminal's interrupt too). Returns only
 * when that fails: 126, or 127 when it is not found, after "WHO: cannot run
 * PROGRAM: REASON" on standard error.
 */
int tool_become(const char *who, char **argv);

#ifdef __cplusplus
}
#endif

#endif
