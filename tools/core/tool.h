/* SPDX-License-Identifier: MIT */
/*
 * What every command of tavci and tavci-sim is run by: the program's name,
 * the command table each tool's main gives, the help printed from it, the
 * messages for the person at the terminal, and the dispatcher that takes the
 * global options and runs the command.
 */
#ifndef TAVCI_TOOLS_TOOL_H
#define TAVCI_TOOLS_TOOL_H

#include <stdio.h>

#include "core.h"
#include "tavci64.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The name the tool runs under (tavci, tavci-sim, tavci-send, ...). */
extern const char *tool_program;

struct tool_command {
    const char *name;
    /* argv[0] is the command's name; returns the exit status. */
    int (*run)(int argc, char **argv);
    const char *usage;   /* what follows the program name */
    const char *about;   /* one line */
    const char *options; /* one option a line */
    /* A help of its own (run's), or NULL for the options, then the globals. */
    void (*help)(const struct tool_command *command);
    int no_globals; /* its usage line has no [GLOBAL OPTIONS] */
};

struct tool {
    /* The commands, in the order the overview lists them; NULL ends them. */
    const struct tool_command *const *commands;
    int simulated; /* the host is the simulated adapter (tavci-sim) */
    /* Help on the simulated host's global options, printed after tavci's own. */
    void (*host_help)(void);
    /* A global option beyond tavci's at argv[*i]: -1 when it is not one
     * (nothing taken), 0 when taken (*i at its last word), else the status to
     * end with. */
    int (*global_option)(int argc, char **argv, int *i);
    /* After the global options, before the command: 0, or the status to end with. */
    int (*ready)(void);
    /* 1 when arg (perhaps with =VALUE) is one of the global options above. */
    int (*is_global)(const char *arg);
    /* At the end of the run, whatever its status. */
    void (*finish)(void);
};

/* The tool's main: sets tool_program, keeps the standard streams open, takes
 * the global options, runs the command and checks standard output. */
int tool_run(int argc, char **argv, const struct tool *tool);

/* The command of that name, or NULL. */
const struct tool_command *tool_find_command(const char *name);

/* COMMAND --help (the same as help COMMAND); returns EXIT_OK. */
int tool_command_help(const char *name);
/* The overview: tavci --help, tavci help. */
void tool_main_help(void);
/* "usage: PROGRAM [GLOBAL OPTIONS] USAGE" */
void tool_usage_line(FILE *out, const struct tool_command *command);
/* The global options' help, then the exit statuses of command (NULL: all). */
void tool_global_help(const char *command);
/* What follows the command's name in its usage. */
const char *tool_usage_args(const struct tool_command *command);

/* After a command's own complaint about arg: where arg belongs when it is a
 * global option, or "". */
const char *tool_global_hint(const char *arg);

/* One line on standard error, "PROGRAM: " and the text, naming the bad
 * argument and the accepted form; returns EXIT_USAGE. */
__attribute__((format(printf, 1, 2))) int tool_usage_error(const char *fmt, ...);
/* The same, the complaint followed by the command's usage in brackets. */
#define tool_command_error(command, complaint, ...)                                                \
    tool_usage_error(complaint " (%s)", __VA_ARGS__, (command)->usage)
/* A message for the person at the terminal, in order with what went to stdout. */
__attribute__((format(printf, 1, 2))) void tool_note(const char *fmt, ...);
/* "PROGRAM: WHAT: STATUS TEXT (status N)" */
void tool_library_failed(const char *what, int status);
/* The diagnosis of a failed call (tavci64-diag.h's TAVCI_DIAG_*), on standard
 * error under the line that gave its status. */
void tool_explain(int call, int status, const TavCiKey *key);
/* Writes text, a diagnosis, as tool_explain does. */
void tool_explanation(const char *text);

#ifdef __cplusplus
}
#endif

#endif
