/* SPDX-License-Identifier: MIT */
/* For the programs that carry the diagnosis's sources (the tools): what the
 * diagnosis library does not export. */
#ifndef TAVCI_DIAG_CARRIED_H
#define TAVCI_DIAG_CARRIED_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What tavci_diag_explain gives as text for a failed TavCiInitialize, into
 * text, which TAVCI_DIAG_NO_ADAPTER_MAX bytes always hold, with nothing
 * allocated: 0, or ENOMSG where the diagnosis explains nothing (another
 * status, or a simulated adapter answers for the process). A tool's start
 * costs less by the allocator it then never sets up. */
#define TAVCI_DIAG_NO_ADAPTER_MAX 1024
int tavci_diag_explain_initialize(int status, char *text, size_t size);

#ifdef __cplusplus
}
#endif

#endif
