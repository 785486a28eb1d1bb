// SPDX-License-Identifier: MIT
// The public headers compile on their own as C++17, with the records laid out
// as callers rely on.
#include "tavci64-sim.h"
#include "tavci64.h"

#include <type_traits>

#include "handle_layout.h"

static_assert(sizeof(TavCiKey) == 128);
static_assert(offsetof(TavCiKey, ChannelIndex) == 56);

#define HANDLE_FIELD(name, offset, size)                                                           \
    static_assert(offsetof(TavCiHandle, name) == (offset), #name " moved");                        \
    static_assert(sizeof(TavCiHandle::name) == (size), #name " changed size");
TAVCI_HANDLE_FIELDS
#undef HANDLE_FIELD
static_assert(sizeof(TavCiHandle) == TAVCI_HANDLE_SIZE);
static_assert(alignof(TavCiHandle) == 8);
static_assert(std::is_standard_layout_v<TavCiHandle> && std::is_trivial_v<TavCiHandle>);
static_assert(std::is_signed_v<decltype(TavCiHandle::Descriptor)>);

int header_cxx17_uses() { return TAVCI_STATUS_COUNT; }
