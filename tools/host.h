/* SPDX-License-Identifier: MIT */
/* Which host the tool runs on: the real one, or the simulated adapter that
 * the layout options shape (tavci-sim). */
#ifndef TAVCI_TOOLS_HOST_H
#define TAVCI_TOOLS_HOST_H

#ifdef __cplusplus
extern "C" {
#endif

/* 1 in tavci-sim: the host is the simulated adapter, which the layout options shape. */
int host_simulated(void);

/* Lays out the simulated host (tavci_sim_configure): 0, or the 1-based number
 * of the item it cannot take; -1 where the host is not simulated. */
int host_layout(const char *items);

#ifdef __cplusplus
}
#endif

#endif
