/* SPDX-License-Identifier: MIT */
/* What every command of tavci and tavci-sim shares: the exit statuses, with the
 * text each command's help gives them, and the standard streams, kept open from
 * the start and checked at the end. */
#ifndef TAVCI_TOOLS_CORE_H
#define TAVCI_TOOLS_CORE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    EXIT_OK = 0,
    EXIT_LIBRARY = 1,       /* the library reported a status other than 0 */
    EXIT_USAGE = 2,         /* bad arguments */
    EXIT_IO = 3,            /* a file could not be read or written */
    EXIT_TIMEOUT = 4,       /* recv: no message within the wait */
    EXIT_MISMATCH = 5,      /* tavci-sim: a strict replay differed from the capture */
    EXIT_WRITE = 6,         /* standard output could not be written */
    EXIT_NOT_PERMITTED = 7, /* capture --pid/--all: not root, nor CAP_BPF and CAP_PERFMON */
    EXIT_NO_ATTACH = 8      /* capture --pid/--all: not built, or the kernel cannot */
};

/*
 * The exit statuses of command (NULL: of the whole tool, for the overview), as
 * the footer of its help: "exit status:" and one status a line. simulated adds
 * what only tavci-sim gives.
 */
void exit_status_help(FILE *out, const char *command, int simulated);

/*
 * Makes sure descriptors 0, 1 and 2 are open before anything else is, so that
 * no channel or file takes their number and receives what is meant for a
 * standard stream. One that was closed stays unusable as a closed one is: it
 * is /dev/null opened the other way round, so that a write to standard output
 * or a read of standard input fails with EBADF, and a program started later
 * finds it closed again (close-on-exec). program names the tool in the one
 * line it prints when that cannot be done; it then exits with EXIT_IO.
 */
void standard_streams_open(const char *program);

/* fflush(stdout), keeping the reason when it fails for the report at the end;
 * 0, or -1 when it failed. Output meant to come before a line on standard
 * error is flushed with this. */
int standard_output_flush(void);

/*
 * The end of every run: flushes standard output and checks that everything
 * written to it arrived. When not, "PROGRAM: write error: REASON" goes to
 * standard error, and a status of 0 becomes EXIT_WRITE (any other status stays,
 * as it already reports a failure). Returns the status to exit with.
 */
int standard_output_finish(const char *program, int status);

#ifdef __cplusplus
}
#endif

#endif
