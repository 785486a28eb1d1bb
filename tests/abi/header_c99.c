/* SPDX-License-Identifier: MIT */
/* The public headers compile on their own as strict C99, with the records laid
 * out as callers rely on. */
#include "tavci64-sim.h"
#include "tavci64.h"

#include "handle_layout.h"

typedef char key_is_128_bytes[sizeof(TavCiKey) == 128 ? 1 : -1];
typedef char channel_index_is_word_7[offsetof(TavCiKey, ChannelIndex) == 7 * 8 ? 1 : -1];

#define HANDLE_FIELD(name, offset, size)                                                           \
    typedef char name##_at[offsetof(TavCiHandle, name) == (offset) ? 1 : -1];                      \
    typedef char name##_size[sizeof(((TavCiHandle *)0)->name) == (size) ? 1 : -1];
TAVCI_HANDLE_FIELDS
#undef HANDLE_FIELD
typedef char handle_size[sizeof(TavCiHandle) == TAVCI_HANDLE_SIZE ? 1 : -1];

int header_c99_uses(void) { return TAVCI_STATUS_COUNT + TAVCI_UNSUPPORTED_CODE; }
