// SPDX-License-Identifier: MIT
// Process-wide channel state (the handle record is the public header's).
#pragma once

#include <atomic>
#include <cstdint>

#include "tavci64.h"

namespace tavci {

// The channel path stem chosen by the last TavCiInitialize, or null.
extern std::atomic<const char *> dev_file_prefix;

// 1 once a freshly opened channel reported nothing to read: the driver's
// readiness reporting can be waited on.
extern std::atomic<int> poll_supported;

// Puts every process-wide value back to its state at load (for simulated runs).
void reset_process_state();

} // namespace tavci
