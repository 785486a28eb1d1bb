/* SPDX-License-Identifier: MIT */
/* The public headers compile on their own as strict C99. */
#include "tavci64-sim.h"
#include "tavci64.h"

typedef char key_is_128_bytes[sizeof(TavCiKey) == 128 ? 1 : -1];
typedef char channel_index_is_word_7[offsetof(TavCiKey, ChannelIndex) == 7 * 8 ? 1 : -1];

int header_c99_uses(void) { return TAVCI_STATUS_COUNT + TAVCI_UNSUPPORTED_CODE; }
