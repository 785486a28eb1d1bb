// SPDX-License-Identifier: MIT
#include "records.h"

#include <cstdio>
#include <string>

#include "pcapng.h"

extern "C" long long capture_records(const char *path, const char **why) {
    // A plain buffer: a static std::string would need the C++ runtime's guards.
    static char reason[512];
    tavci::capture::Capture c;
    std::string error;
    if (!tavci::capture::read_capture_file(path, c, error)) {
        snprintf(reason, sizeof reason, "%s", error.c_str());
        if (why != nullptr)
            *why = reason;
        return -1;
    }
    return static_cast<long long>(c.records.size());
}
