/* SPDX-License-Identifier: MIT */
/* tavci capture and tavci show: recording a program's calls and printing them. */
#ifndef TAVCI_TOOLS_CAPTURE_CMDS_H
#define TAVCI_TOOLS_CAPTURE_CMDS_H

#ifdef __cplusplus
extern "C" {
#endif

/* argv[0] is the command's name; the results are tavci's exit codes, except
 * that capture passes the program's exit status through. */
int cmd_capture(int argc, char **argv);
int cmd_show(int argc, char **argv);

/* Calls recorded in the capture at path, or -1 when it does not read as one. */
long long capture_calls(const char *path);

/* tavci.c: prints COMMAND --help (the same as help COMMAND); returns 0. */
int tool_command_help(const char *name);

#ifdef __cplusplus
}
#endif

#endif
