/* SPDX-License-Identifier: MIT */
/*
 * tavci64-diag.h - why no channel could be had (libtavci64-diag.so.1).
 *
 * libtavci64.so.3 answers every failed search for a channel with one status
 * ("driver is not loaded", or no device directory). After such a failure,
 * tavci_diag_explain() looks at the host as the calling process sees it, with
 * its credentials, and says what stood in the way and what would clear it:
 * the text `tavci` prints, or the same as one JSON document.
 *
 * The diagnosis examines the device directories, the driver's channel count
 * file and the channel files, and opens the channels the failed call tried
 * (as that call would, closing each at once). It changes nothing else: it
 * writes no trace output and leaves the library's state alone.
 *
 * Every function is thread-safe. Results are malloc'd; free them with
 * tavci_diag_free().
 */
#ifndef TAVCI64_DIAG_H
#define TAVCI64_DIAG_H

#include "tavci64.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The call that failed. */
enum {
    TAVCI_DIAG_INITIALIZE = 1, /* TavCiInitialize */
    TAVCI_DIAG_CREATE = 2,     /* TavCiCreate: key as given to it (NULL: exclusive) */
    TAVCI_DIAG_OPEN = 3        /* TavCiOpen: key as given to it */
};

/* Flags. */
#define TAVCI_DIAG_JSON 0x1u  /* one JSON document instead of text */
#define TAVCI_DIAG_PROBE 0x2u /* tavci_diag_describe: open each channel shareably */

/*
 * Explains why call failed with status. On success returns 0 and sets *text to
 * a NUL-terminated string: lines that start with two blanks, each ending in a
 * newline, meant to follow a line of the caller's that gives the status (as
 * in "create: ... (status 1)"); with TAVCI_DIAG_JSON, one JSON document.
 *
 * Returns, leaving *text NULL:
 *   ENOMSG  the status is not one the host explains (0, or a status such as
 *           3 or 26 that no channel file or directory causes), or the
 *           process runs on the simulated adapter (preloaded, as by
 *           tavci-sim run), whose host the diagnosis does not see;
 *   EINVAL  call or flags unknown, text NULL, or key NULL for TAVCI_DIAG_OPEN;
 *   ENOMEM  out of memory.
 * Explained are status 2 after TavCiInitialize, and status 1 after TavCiCreate
 * or TavCiOpen.
 */
int tavci_diag_explain(int call, int status, const TavCiKey *key, unsigned flags, char **text);

/*
 * The host as `tavci info` shows it: the device directory, the channel count
 * and each channel's file. flags: TAVCI_DIAG_JSON, TAVCI_DIAG_PROBE. Returns 0
 * and sets *text, or EINVAL or ENOMEM as above. Without a device directory
 * the text is empty (the JSON document says so); tavci_diag_explain() with
 * TAVCI_DIAG_INITIALIZE says why. opened, unless NULL, is set to the number
 * of channels the probe opened, or -1 without TAVCI_DIAG_PROBE.
 */
int tavci_diag_describe(unsigned flags, char **text, long *opened);

/* Frees a text these functions made; NULL is allowed. */
void tavci_diag_free(char *text);

#ifdef __cplusplus
}
#endif

#endif
