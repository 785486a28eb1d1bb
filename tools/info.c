/* SPDX-License-Identifier: MIT */
/* tavci info: the host as the library sees it, from the diagnosis library. */
#define _GNU_SOURCE
#include <getopt.h>
#include <string.h>

#include "carried.h"
#include "commands.h"
#include "tavci64-diag.h"

/* Prints the diagnosis library's description of the host, as text or JSON, optionally probing the
   channels. The library is initialised first, but a failure there is held back until the
   description is out, so the user still sees the host's state. The exit status reports a failed
   description, a failed initialisation or a probe that opened nothing. */
static int run(int argc, char **argv);

const struct tool_command command_info = {
    "info",
    run,
    "info [--probe] [--json]",
    "the device directory, the channel count and each channel's file: type, owner, mode, access",
    "  --probe            open each channel shareably, close it at once: free, busy or refused\n"
    "  --json             one JSON document (its schema: man tavci)\n",
    NULL,
    0};

static int run(int argc, char **argv) {
    static const struct option options[] = {{"probe", no_argument, NULL, 'p'},
                                            {"json", no_argument, NULL, 'j'},
                                            {"help", no_argument, NULL, 'h'},
                                            {NULL, 0, NULL, 0}};
    int probe = 0, json = 0, c;
    optind = 1;
    opterr = 0;
    while ((c = getopt_long(argc, argv, "+", options, NULL)) != -1) {
        switch (c) {
        case 'p': probe = 1; break;
        case 'j': json = 1; break;
        case 'h': return tool_command_help("info");
        default:
            return tool_usage_error("info: unknown option: %s (info [--probe] [--json]%s)",
                                    argv[optind - 1], tool_global_hint(argv[optind - 1]));
        }
    }
    if (optind < argc)
        return tool_usage_error("info takes no arguments: %s (info [--probe] [--json])",
                                argv[optind]);
    const int status = TavCiInitialize(NULL);
    /* Where the library found neither device directory, the text has nothing
     * of the host, only why: unless a simulated adapter answers, which the
     * diagnosis does not explain (and the host's text then names). */
    char paragraphs[TAVCI_DIAG_NO_ADAPTER_MAX];
    if (!json && tavci_diag_explain_initialize(status, paragraphs, sizeof paragraphs) == 0) {
        tool_library_failed("no adapter", status);
        tool_explanation(paragraphs);
        return EXIT_LIBRARY;
    }
    char *text;
    long opened;
    const int rc = tavci_diag_describe(
        (json ? TAVCI_DIAG_JSON : 0u) | (probe ? TAVCI_DIAG_PROBE : 0u), &text, &opened);
    if (rc != 0) {
        tool_note("%s: info: %s\n", tool_program, strerror(rc));
        return EXIT_LIBRARY;
    }
    fputs(text, stdout);
    tavci_diag_free(text);
    if (status != 0) {
        tool_library_failed("no adapter", status);
        tool_explain(TAVCI_DIAG_INITIALIZE, status, NULL);
        return EXIT_LIBRARY;
    }
    if (probe && opened == 0) {
        tool_note("%s: info: no channel opened\n", tool_program);
        return EXIT_LIBRARY;
    }
    return EXIT_OK;
}
