/* SPDX-License-Identifier: MIT */
/* Counting the calls in a capture file: capture's summary, run's check. */
#ifndef TAVCI_TOOLS_RECORDS_H
#define TAVCI_TOOLS_RECORDS_H

#ifdef __cplusplus
#include <string>
#include <vector>

// Records in the file, or -1 when it does not read as a capture (then *why,
// when why is given, says why); the texts of its note blocks go to *notes.
// One block at a time is held.
long long capture_scan(const char *path, std::string *why, std::vector<std::string> *notes);

extern "C" {
#endif

/* Calls recorded in the capture at path, or -1 when it does not read as one. */
long long capture_records(const char *path);

/* The same, with the files path.<pid> of the capture's other processes. */
long long capture_run_records(const char *path);

#ifdef __cplusplus
}
#endif

#endif
