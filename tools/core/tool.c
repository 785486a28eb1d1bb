/* SPDX-License-Identifier: MIT */
#define _GNU_SOURCE
#include "tool.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "carried.h"
#include "parse.h"
#include "tavci64-diag.h"

#ifndef TAVCI_VERSION
/* Used when the build defines no version of its own. */
#define TAVCI_VERSION "unknown"
#endif

/* Runs a command-line tool from a table of commands. tool_run stores the table, takes the program
   name from argv[0], opens the standard streams and calls dispatch, which reads the global
   options, calls the tool's ready hook, finds the command and runs it. The exit status then comes
   back through the finish hook and the check of standard output. The help and message functions
   share the program name and table set at the start, so they depend on tool_run having begun. */
const char *tool_program = "tavci";

/* Set by tool_run before anything reads it; the lookups and help below use it without a NULL test. */
static const struct tool *current;
/* The name the tool runs under; tavci-send and the like imply their command. */
static const char *implied;

static const char global_options[] =
    "  --trace SETTING    the library's trace setting (TavCiTestFlag): decimal or 0x hex,\n"
    "                     level | dump limit << 8 | row width << 16 (e.g. 2, 0x1002)\n"
    "  --help             this text (COMMAND --help: the command's)\n"
    "  --version          the tool's version\n";

const struct tool_command *tool_find_command(const char *name) {
    for (const struct tool_command *const *c = current->commands; *c != NULL; ++c)
        if (strcmp((*c)->name, name) == 0)
            return *c;
    return NULL;
}

/* Relies on each usage starting with the command's name and one space: for "recv [--channel N ..."
   the result starts at "[--channel". */
const char *tool_usage_args(const struct tool_command *c) { return c->usage + strlen(c->name) + 1; }

/* When the program name already implies the command, its name is not repeated: tavci-recv shows
   only the arguments after the global options. */
void tool_usage_line(FILE *out, const struct tool_command *c) {
    if (c->no_globals)
        fprintf(out, "usage: %s %s\n", tool_program, c->usage);
    else if (implied != NULL && strcmp(implied, c->name) == 0)
        fprintf(out, "usage: %s [GLOBAL OPTIONS] %s\n", tool_program, tool_usage_args(c));
    else
        fprintf(out, "usage: %s [GLOBAL OPTIONS] %s\n", tool_program, c->usage);
}

void tool_global_help(const char *command) {
    printf("global options (before the command):\n%s", global_options);
    if (current->host_help != NULL)
        current->host_help();
    putchar('\n');
    exit_status_help(stdout, command, current->simulated);
}

/* The name must be in the table, as the lookup's result is used untested; dispatch and the help
   command check it beforehand. */
int tool_command_help(const char *name) {
    const struct tool_command *c = tool_find_command(name);
    if (c->help != NULL) {
        c->help(c);
        return EXIT_OK;
    }
    tool_usage_line(stdout, c);
    printf("%s\n\noptions:\n%s", c->about, c->options);
    printf("  --help             this text\n\n");
    tool_global_help(c->name);
    return EXIT_OK;
}

void tool_main_help(void) {
    printf("usage: %s [GLOBAL OPTIONS] COMMAND [ARGS]\n"
           "       (global options such as --trace SETTING, then a command;\n"
           "        %s help COMMAND tells more)\n"
           "\ncommands:\n",
           tool_program, tool_program);
    for (const struct tool_command *const *c = current->commands; *c != NULL; ++c)
        printf("  %-9s %s\n", (*c)->name, (*c)->about);
    printf("\n");
    tool_global_help(NULL);
}

const char *tool_global_hint(const char *arg) {
    if (option_named(arg, "--trace") || (current->is_global != NULL && current->is_global(arg)))
        return "; it is a global option: give it before the command";
    return "";
}

int tool_usage_error(const char *fmt, ...) {
    va_list ap;
    /* Flushed first, so that the complaint follows output already printed when both streams go to
       the same place. */
    standard_output_flush();
    fprintf(stderr, "%s: ", tool_program);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    return EXIT_USAGE;
}

void tool_note(const char *fmt, ...) {
    va_list ap;
    standard_output_flush();
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void tool_library_failed(const char *what, int status) {
    tool_note("%s: %s: %s (status %d)\n", tool_program, what, TavCiStatusMessage((uint32_t)status),
              status);
}

void tool_explain(int call, int status, const TavCiKey *key) {
    if (call == TAVCI_DIAG_INITIALIZE) {
        char paragraphs[TAVCI_DIAG_NO_ADAPTER_MAX];
        if (tavci_diag_explain_initialize(status, paragraphs, sizeof paragraphs) == 0)
            tool_explanation(paragraphs);
        return;
    }
    char *text;
    const int rc = tavci_diag_explain(call, status, key, 0, &text);
    if (rc == ENOMSG)
        return;
    if (rc != 0) {
        tool_note("%s: no diagnosis: %s\n", tool_program, strerror(rc));
        return;
    }
    tool_explanation(text);
    tavci_diag_free(text);
}

void tool_explanation(const char *text) {
    standard_output_flush();
    fputs(text, stderr);
}

static int version(void) {
    printf("%s (libtavci64) %s\n", tool_program, TAVCI_VERSION);
    return EXIT_OK;
}

static int dispatch(int argc, char **argv) {
    const char *base = tool_program;
    /* "tavci-send" implies "send", the part after the six characters of the prefix. "tavci-sim" is
       excluded because it is a tool with commands of its own. */
    implied = strncmp(base, "tavci-", 6) == 0 && strcmp(base, "tavci-sim") != 0 ? base + 6 : NULL;
    int i = 1;
    /* The first word without two leading dashes ends the global options, so a word such as "-x" is
       taken as the command's name. */
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        if (strcmp(argv[i], "--help") == 0) {
            /* A program name may imply a command the table lacks; then the general help is shown
               instead. */
            if (implied != NULL && tool_find_command(implied) != NULL)
                tool_command_help(implied);
            else
                tool_main_help();
            return EXIT_OK;
        }
        if (strcmp(argv[i], "--version") == 0)
            return version();
        if (option_named(argv[i], "--trace")) {
            /* This may move i to the value's word, and the loop's step then passes it. With
               "--trace" as the last word the value is NULL, which parse_setting refuses. */
            const char *value = option_value(argc, argv, &i, strlen("--trace"));
            uint32_t setting;
            if (!parse_setting(value, &setting))
                return tool_usage_error(
                    "not a trace setting: %s (0 to 16777215, or 0x0 to 0xffffff)",
                    value != NULL ? value : "(none)");
            TavCiTestFlag = setting;
            continue;
        }
        /* A tool without the hook gets -1, so its unknown options end in the usage error below. */
        const int taken =
            current->global_option != NULL ? current->global_option(argc, argv, &i) : -1;
        if (taken > 0)
            return taken;
        if (taken < 0)
            return tool_usage_error("unknown option: %s (options come before the command; tavci "
                                    "--help lists them)",
                                    argv[i]);
    }
    /* Runs once all global options are read but before the command is looked up, so its failure
       hides a missing or unknown command. --help and --version have returned earlier and do not
       reach it. */
    const int ready = current->ready != NULL ? current->ready() : EXIT_OK;
    if (ready != EXIT_OK)
        return ready;
    const char *name = implied != NULL ? implied : i < argc ? argv[i] : NULL;
    if (name == NULL)
        return tool_usage_error("no command given (tavci COMMAND; tavci --help lists them)");
    const struct tool_command *c = tool_find_command(name);
    if (c == NULL)
        return tool_usage_error("unknown command: %s (tavci --help lists them)", name);
    /* COMMAND --version, as COMMAND --help: the whole tool has one version. */
    const int next = implied != NULL ? i : i + 1;
    if (next < argc && strcmp(argv[next], "--version") == 0)
        return version();
    /* There is no command word here, so the word before the arguments fills the argv[0] slot. For
       "tavci-send --trace 2 41", i is 3 and the command gets two words, "2" and "41". */
    if (implied != NULL)
        return c->run(argc - i + 1, argv + i - 1);
    /* For "tavci --trace 2 recv --dump", i is 3 and the command gets "recv" and "--dump". */
    return c->run(argc - i, argv + i);
}

int tool_run(int argc, char **argv, const struct tool *tool) {
    current = tool;
    if (argc > 0 && argv[0] != NULL) {
        const char *base = strrchr(argv[0], '/');
        tool_program = base != NULL ? base + 1 : argv[0];
    }
    /* Before the library, or a file, can take the number of a closed one. */
    standard_streams_open(tool_program);
    const int status = dispatch(argc, argv);
    /* Reached after an early return from dispatch too, such as a usage error or --help. */
    if (tool->finish != NULL)
        tool->finish();
    return standard_output_finish(tool_program, status);
}
