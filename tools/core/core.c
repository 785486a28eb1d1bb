/* SPDX-License-Identifier: MIT */
#define _GNU_SOURCE
#include "core.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* ---- Exit statuses: one table, from which every help text lists its own. ---- */

struct exit_row {
    int code;             /* -1: the program's own status, passed through */
    const char *text;     /* what the status says */
    const char *commands; /* the commands that exit with it, blank-separated; "*": all */
    int simulated;        /* only tavci-sim has it */
    int overview;         /* listed in the tool's overview */
};

static const struct exit_row exit_rows[] = {
    {-1, "PROGRAM's own (128+N when signal N ended it)", "capture run", 0, 0},
    {EXIT_OK, "success", "info status send recv exchange show help", 0, 1},
    {EXIT_OK,
     "attach (--pid, --all): the capture ended whole (a signal, -c, --duration, the traced "
     "processes ended, or the reader of -w - went away)",
     "capture", 0, 0},
    {EXIT_LIBRARY, "the library failed (why, on standard error)", "send recv exchange", 0, 1},
    {EXIT_LIBRARY, "the library failed, or with --probe no channel opened (why, on standard error)",
     "info", 0, 0},
    {EXIT_USAGE, "bad arguments", "*", 0, 1},
    {EXIT_IO, "a file could not be read or written", "send recv exchange show", 0, 1},
    {EXIT_IO, "FILE cannot be written, or the capture module is not installed", "capture", 0, 0},
    {EXIT_IO, "the capture cannot be used", "run", 0, 0},
    {EXIT_TIMEOUT, "nothing received in the wait", "recv exchange", 0, 1},
    {EXIT_MISMATCH, "a strict replay (--replay FILE --strict) differed from the capture",
     "info send recv exchange run", 1, 1},
    {EXIT_WRITE, "standard output could not be written (why, on standard error)", "*", 0, 1},
    {EXIT_NOT_PERMITTED,
     "attach (--pid, --all): not root, nor CAP_BPF and CAP_PERFMON, or a process's /proc "
     "entries may not be read",
     "capture", 0, 0},
    {EXIT_NO_ATTACH,
     "attach: not built, or the kernel has no uprobes, BPF or BTF, or is locked down", "capture", 0,
     0},
    {126, "PROGRAM cannot be run", "capture run", 0, 0},
    {127, "PROGRAM is not found", "capture", 0, 0},
    {127, "PROGRAM is not found, or the simulated adapter is not installed", "run", 0, 0},
};

static int gives(const struct exit_row *row, const char *command) {
    if (strcmp(row->commands, "*") == 0)
        return 1;
    const size_t n = strlen(command);
    for (const char *p = row->commands; (p = strstr(p, command)) != NULL; p += n)
        if ((p == row->commands || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0'))
            return 1;
    return 0;
}

void exit_status_help(FILE *out, const char *command, int simulated) {
    const size_t rows = sizeof exit_rows / sizeof exit_rows[0];
    const struct exit_row *passed = NULL;
    for (size_t i = 0; i < rows; ++i)
        if (exit_rows[i].code < 0 && command != NULL && gives(&exit_rows[i], command))
            passed = &exit_rows[i];
    if (passed != NULL)
        fprintf(out, "exit status: %s, or:\n", passed->text);
    else
        fputs("exit status:\n", out);
    for (size_t i = 0; i < rows; ++i) {
        const struct exit_row *row = &exit_rows[i];
        if (row->code < 0 || (row->simulated && !simulated) ||
            (command != NULL ? !gives(row, command) : !row->overview))
            continue;
        fprintf(out, "  %3d %s\n", row->code, row->text);
    }
    if (command == NULL)
        fprintf(out, "(%s with PROGRAM's status; COMMAND --help lists a command's)\n",
                simulated ? "capture and run exit" : "capture exits");
}

/* ---- The standard streams. ---- */

void standard_streams_open(const char *program) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        /* The lower ones are open, so the lowest free number is fd. */
        const int got = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
        if (got == fd)
            continue;
        const int err = got < 0 ? errno : EBADF;
        char line[256];
        const int n = snprintf(line, sizeof line,
                               "%s: standard stream %d is closed and cannot be held open: %s\n",
                               program, fd, strerror(err));
        if (fd != STDERR_FILENO && n > 0)
            (void)!write(STDERR_FILENO, line, (size_t)n < sizeof line ? (size_t)n : sizeof line);
        _exit(EXIT_IO);
    }
}

/* The reason of the first failed write to standard output, as far as it is known. */
static int output_error;

int standard_output_flush(void) {
    errno = 0;
    if (fflush(stdout) == 0)
        return 0;
    if (output_error == 0)
        output_error = errno;
    return -1;
}

int standard_output_finish(const char *program, int status) {
    standard_output_flush();
    int failed = ferror(stdout) != 0;
    int err = output_error;
    /* A write that failed inside printf left no reason: most devices give it
     * again for a write of nothing (/dev/full, a descriptor not open for
     * writing). */
    if (failed && err == 0 && write(STDOUT_FILENO, "", 0) < 0)
        err = errno;
    /* A file system that reports a write's failure only when the file is
     * closed (NFS) does so on the close of any of its descriptors; a copy is
     * closed so that stdout itself stays usable for whatever runs at exit. */
    const int copy = failed ? -1 : dup(STDOUT_FILENO);
    if (copy >= 0 && close(copy) != 0 && errno != EINTR) {
        failed = 1;
        err = errno;
    }
    if (!failed)
        return status;
    if (err != 0)
        fprintf(stderr, "%s: write error: %s\n", program, strerror(err));
    else
        fprintf(stderr, "%s: write error\n", program);
    return status == EXIT_OK ? EXIT_WRITE : status;
}
