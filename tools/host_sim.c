/* SPDX-License-Identifier: MIT */
/* tavci-sim runs on the simulated adapter, laid out by the layout options. */
#include "host.h"

#include "tavci64-sim.h"

int host_simulated(void) { return 1; }

int host_layout(const char *items) { return tavci_sim_configure(items); }
