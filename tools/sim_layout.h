/* SPDX-License-Identifier: MIT */
/* tavci-sim: the layout options, each one item of TAVCI_SIM_LAYOUT
 * (tavci64-sim(3)), from one table: their help, their parsing as global
 * options and as run's, and the layout they make. */
#ifndef TAVCI_TOOLS_SIM_LAYOUT_H
#define TAVCI_TOOLS_SIM_LAYOUT_H

#include <getopt.h>

struct layout_option {
    const char *name;  /* --name */
    const char *key;   /* "key=" of the item, or "" where the value is whole items */
    const char *value; /* what the help calls the value */
    const char *help;  /* lines after the first indented as the help's */
};

extern const struct layout_option layout_options[];
extern const int layout_option_count;

/* The options' help, one a line (or more). */
void layout_help(void);

/* The index of the layout option arg names (--name or --name=VALUE), or -1. */
int layout_option_named(const char *arg);

/* "key=value" (value alone for --layout) appended to the comma-separated items
 * at *items (NULL: none yet); 0 when out of memory. */
int layout_item(char **items, const struct layout_option *option, const char *value);

#endif
