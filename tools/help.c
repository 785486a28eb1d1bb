/* SPDX-License-Identifier: MIT */
/* tavci help: the overview, or a command's options. */
#include <string.h>

#include "commands.h"

/* Prints the general help or one command's help, after checking that the command exists. */
static int run(int argc, char **argv);

const struct tool_command command_help = {
    "help", run, "help [COMMAND]", "this overview, or a command's options", "", NULL, 0};

static int run(int argc, char **argv) {
    if (argc == 1) {
        tool_main_help();
        return EXIT_OK;
    }
    /* With several words name stays NULL and the error shows the second one: "help recv send"
       complains of "send". */
    const char *name = argc == 2 ? argv[1] : NULL;
    if (name != NULL && strcmp(name, "--help") == 0)
        name = "help";
    if (name == NULL || tool_find_command(name) == NULL)
        return tool_usage_error("help: not a command: %s (help [COMMAND])",
                                argv[argc == 2 ? 1 : 2]);
    return tool_command_help(name);
}
