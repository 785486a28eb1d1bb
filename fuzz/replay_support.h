// SPDX-License-Identifier: MIT
// What the replay fuzz targets share: the input as a capture file, and the
// checks every replay must pass when the program is done.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "tavci64-sim.h"

// A path that reads as the given bytes (one memory file, rewritten each time).
inline const char *capture_path(const void *bytes, size_t size) {
    static const int fd = memfd_create("capture", 0);
    static char path[64];
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, bytes, size, 0) != static_cast<ssize_t>(size))
        abort();
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return path;
}

// Ends the replay: its verdict is one line, and nothing was left open.
inline void finish_replay() {
    const TavCiSimReplayMismatch *m = tavci_sim_replay_finish();
    if (m != nullptr && (m->text == nullptr || strchr(m->text, '\n') != nullptr))
        abort();
    if (tavci_sim_open_descriptors() != 0 || tavci_sim_live_handles() != 0)
        abort();
}
