/* SPDX-License-Identifier: MIT */
/* The handle record's fields, their byte offsets and sizes, in order; the
 * record is 192 bytes. A consumer includes it after tavci64.h and defines
 * HANDLE_FIELD(name, offset, size) to check each. */
#define TAVCI_HANDLE_SIZE 192
#define TAVCI_HANDLE_FIELDS                                                                        \
    HANDLE_FIELD(Priority, 0, 4)                                                                   \
    HANDLE_FIELD(SendPackets, 8, 8)                                                                \
    HANDLE_FIELD(SendPacketSize, 16, 8)                                                            \
    HANDLE_FIELD(RecvPackets, 24, 8)                                                               \
    HANDLE_FIELD(RecvPacketSize, 32, 8)                                                            \
    HANDLE_FIELD(Shared, 40, 4)                                                                    \
    HANDLE_FIELD(Key, 48, 128)                                                                     \
    HANDLE_FIELD(WaitTime, 176, 8)                                                                 \
    HANDLE_FIELD(Descriptor, 184, 4)
