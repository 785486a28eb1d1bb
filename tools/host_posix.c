/* SPDX-License-Identifier: MIT */
/* tavci runs on the real host, which no option lays out. */
#include "host.h"

int host_simulated(void) { return 0; }

int host_layout(const char *items) {
    (void)items;
    return -1;
}
