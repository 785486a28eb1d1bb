/* SPDX-License-Identifier: MIT */
/* tavci status: the text of each status code. */
#include <stdint.h>
#include <string.h>

#include "commands.h"
#include "json.h"
#include "parse.h"

/* Looks up the text of each status code given on the command line and prints it as plain lines or
   as one JSON document. The command table entry hands the arguments to the function below, which
   takes the leading options first and treats the rest as codes. Codes are parsed twice: a first
   pass only validates, and a second converts and prints, so one bad code ends the command before
   anything reaches standard output. */
static int run(int argc, char **argv);

const struct tool_command command_status = {"status",
                                            run,
                                            "status [--json] CODE...",
                                            "the text of each status code",
                                            "  --json             one JSON document\n",
                                            NULL,
                                            0};

static int run(int argc, char **argv) {
    int json = 0, first = 1;
    /* Only a double dash marks an option, so a negative code such as -5 ends this loop and is read
       as a number. */
    for (; first < argc && argv[first][0] == '-' && argv[first][1] == '-'; ++first) {
        if (strcmp(argv[first], "--help") == 0)
            return tool_command_help("status");
        if (strcmp(argv[first], "--json") != 0)
            return tool_usage_error("status: unknown option: %s (status [--json] CODE...%s)",
                                    argv[first], tool_global_hint(argv[first]));
        json = 1;
    }
    if (first == argc)
        return tool_usage_error("status needs at least one CODE (status [--json] CODE...)");
    /* The range covers a code written as signed or unsigned 32 bits. */
    long long code;
    for (int i = first; i < argc; ++i)
        if (!parse_number(argv[i], INT32_MIN, UINT32_MAX, &code))
            return tool_usage_error("not a status code: %s (a decimal number, -2147483648 to "
                                    "4294967295)",
                                    argv[i]);
    if (json)
        printf("{\"statuses\": [");
    for (int i = first; i < argc; ++i) {
        parse_number(argv[i], INT32_MIN, UINT32_MAX, &code);
        /* The cast folds both spellings into one code: -1 and 4294967295 each become 4294967295.
           The output still shows the argument as it was typed. */
        const char *text = TavCiStatusMessage((uint32_t)code);
        if (json) {
            printf("%s\n  {\"argument\": ", i > first ? "," : "");
            json_text(stdout, argv[i]);
            printf(", \"code\": %u, \"text\": ", (uint32_t)code);
            json_text(stdout, text);
            printf("}");
        } else {
            printf("%s: %s\n", argv[i], text);
        }
    }
    if (json)
        printf("\n]}\n");
    return EXIT_OK;
}
