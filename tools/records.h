/* SPDX-License-Identifier: MIT */
/* Counting the calls in a capture file: capture's summary, run's check. */
#ifndef TAVCI_TOOLS_RECORDS_H
#define TAVCI_TOOLS_RECORDS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Calls recorded in the capture at path, or -1 when it does not read as one;
 * then *why (when why is not NULL) says why, until the next call. */
long long capture_records(const char *path, const char **why);

#ifdef __cplusplus
}
#endif

#endif
