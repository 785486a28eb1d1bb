/* SPDX-License-Identifier: MIT */
#include "sim_layout.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "parse.h"

/* Holds the table of layout options and the helpers that print it, look an argument up in it and
   append an option to a text of layout items. An entry is known by its index, from which run.c
   also derives its getopt codes. Names must start with "--", as run.c skips two characters; the
   key of --layout is empty because its value is already a list of items. */
const struct layout_option layout_options[] = {
    {"--layout", "", "LAYOUT",
     "lay out the simulated host (as TAVCI_SIM_LAYOUT), e.g.\n"
     "host=esxi,count=24,channels=0-7,busy=7,mode=6:0600"},
    {"--host", "host=", "HOST", "native, esxi, both or none"},
    {"--count", "count=", "TEXT", "the channel count file's text, or none"},
    {"--channels", "channels=", "LIST", "which channel files exist, e.g. 0-7+12, or none"},
    {"--refusing", "refusing=", "LIST", "channel files that exist but refuse every open"},
    {"--busy", "busy=", "LIST", "channels another process holds exclusively"},
    {"--readiness", "readiness=", "WHAT", "on or off: the driver's readiness reporting"},
    {"--responder", "responder=", "WHAT", "echo or silent"},
    {"--capacity", "capacity=", "N", "messages a send fifo takes before it is full"},
};
const int layout_option_count = sizeof layout_options / sizeof layout_options[0];

void layout_help(void) {
    for (int k = 0; k < layout_option_count; ++k) {
        const struct layout_option *o = &layout_options[k];
        char head[64];
        snprintf(head, sizeof head, "%s %s", o->name, o->value);
        printf("  %-18s ", head);
        for (const char *line = o->help;;) {
            const size_t n = strcspn(line, "\n");
            printf("%.*s\n", (int)n, line);
            if (line[n] == '\0')
                break;
            line += n + 1;
            /* 21 blanks line the next help line up with the first: two spaces, 18 for the option,
               one space. */
            printf("%21s", "");
        }
    }
}

int layout_option_named(const char *arg) {
    for (int k = 0; k < layout_option_count; ++k)
        if (option_named(arg, layout_options[k].name))
            return k;
    return -1;
}

int layout_item(char **items, const struct layout_option *option, const char *value) {
    size_t used = *items != NULL ? strlen(*items) : 0;
    /* Old text, comma, key, value and final zero: adding busy=7 to "host=esxi" needs 9 + 1 + 5 + 1
       + 1 = 17. */
    size_t need = used + 1 + strlen(option->key) + strlen(value) + 1;
    char *more = realloc(*items, need);
    /* On failure *items is still the old text, which the caller has to free. */
    if (more == NULL)
        return 0;
    snprintf(more + used, need - used, "%s%s%s", used > 0 ? "," : "", option->key, value);
    *items = more;
    return 1;
}
