// SPDX-License-Identifier: MIT
// The public headers compile on their own as C++17.
#include "tavci64-sim.h"
#include "tavci64.h"

static_assert(sizeof(TavCiKey) == 128);
static_assert(offsetof(TavCiKey, ChannelIndex) == 56);

int header_cxx17_uses() { return TAVCI_STATUS_COUNT; }
