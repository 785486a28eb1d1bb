/* SPDX-License-Identifier: MIT */
/*
 * tavci64.h - channel interface to the Kel adapter (libtavci64.so.3).
 *
 * A program initialises the library once, creates (or opens by key) a channel,
 * moves whole messages over it and closes it again:
 *
 *     TavCiInitialize(NULL);
 *     TavCiHandle *h;
 *     if (TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL) == TAVCI_SUCCESS) {
 *         int err;
 *         uint64_t wait_ms = 500;
 *         TavCiSend(h, request, request_len, &err, NULL);
 *         TavCiRecv(h, reply, sizeof reply, &err, &wait_ms);
 *         TavCiClose(h);
 *     }
 *
 * Lifecycle calls return a status code; transfers return a byte count (or the
 * driver's raw result) and store the status through their Error argument.
 * TavCiStatusMessage() turns any status into a fixed English text.
 */
#ifndef TAVCI64_H
#define TAVCI64_H

#include <stddef.h>
#include <stdint.h>

/* TAVCI64_VERSION_MAJOR, _MINOR, _PATCH and TAVCI64_VERSION, for #if tests. */
#include "tavci64-version.h"

#if defined(__GNUC__)
#define TAVCI_API __attribute__((visibility("default")))
#else
#define TAVCI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. The numbers are part of the ABI: keep and compare them. */
enum {
    TAVCI_SUCCESS = 0,
    TAVCI_DRIVER_NOT_LOADED = 1,
    TAVCI_DEVICE_NOT_FOUND = 2,
    TAVCI_NO_MEMORY = 3,
    TAVCI_BAD_HANDLE = 4,
    TAVCI_DESCRIPTOR_COUNT_UNSUPPORTED = 5,
    TAVCI_DESCRIPTOR_SIZE_UNSUPPORTED = 6,
    TAVCI_BAR_MAP_FAILED = 7,
    TAVCI_DOORBELL_MAP_FAILED = 8,
    TAVCI_SHARED_RAM_MAP_FAILED = 9,
    TAVCI_NO_SHARED_MEMORY_REGION = 10,
    TAVCI_PRIORITY_UNSUPPORTED = 11,
    TAVCI_PRIORITY_CHANNELS_BUSY = 12,
    TAVCI_CONNECTIONS_BUSY = 13,
    TAVCI_CHANNEL_MEMORY_FAILED = 14,
    TAVCI_CHANNEL_MEMORY_MAP_FAILED = 15,
    TAVCI_SEND_POOL_MAP_FAILED = 16,
    TAVCI_RECV_POOL_MAP_FAILED = 17,
    TAVCI_DOORBELL_APERTURE_MAP_FAILED = 18,
    TAVCI_OBJECT_TYPE_UNSUPPORTED = 19,
    TAVCI_SEND_FIFO_FULL = 20,
    TAVCI_RECV_FIFO_EMPTY = 21,
    TAVCI_MESSAGE_TOO_LARGE = 22,
    TAVCI_CHANNEL_IN_USE = 23,
    TAVCI_ACCESS_DENIED = 24,
    TAVCI_CHANNEL_DELETED = 25,
    TAVCI_KEY_REQUIRED = 26,
    TAVCI_SIGNATURE_MISMATCH = 27,
    TAVCI_NO_CHANNELS_PENDING = 28,
    TAVCI_EVENT_CREATE_FAILED = 29,
    TAVCI_EVENT_CONNECT_FAILED = 30,
    TAVCI_NOT_IMPLEMENTED = 31,
    TAVCI_NO_WAITERS = 32,
    TAVCI_POLLING_ONLY = 33,
    TAVCI_TIMEOUT = 34,
    TAVCI_NOT_INITIALIZED = 35,
    TAVCI_ADAPTER_NOT_RESPONDING = 36,
    TAVCI_BAD_CONTEXT = 37,
    TAVCI_CHANNEL_DISCONNECTED = 38,
    TAVCI_INVALID_PARAMETER = 39,
    TAVCI_UNSUPPORTED_CODE = 40
};

/* Number of entries in errormessages (codes 0 to 40). */
#define TAVCI_STATUS_COUNT 41

/*
 * Names a channel for sharing. TavCiCreate fills in all 128 bytes (zero except
 * ChannelIndex); TavCiOpen reads the low 32 bits of ChannelIndex.
 */
typedef struct TavCiKey {
    uint64_t Reserved0[7];
    int64_t ChannelIndex; /* word 7, byte offset 56 */
    uint64_t Reserved1[8];
} TavCiKey;

#if defined(__cplusplus)
static_assert(sizeof(TavCiKey) == 128, "TavCiKey is 128 bytes");
static_assert(offsetof(TavCiKey, ChannelIndex) == 56, "ChannelIndex is word 7");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(TavCiKey) == 128, "TavCiKey is 128 bytes");
_Static_assert(offsetof(TavCiKey, ChannelIndex) == 56, "ChannelIndex is word 7");
#else
typedef char tavci_key_size_check[sizeof(TavCiKey) == 128 ? 1 : -1];
typedef char tavci_key_index_check[offsetof(TavCiKey, ChannelIndex) == 56 ? 1 : -1];
#endif

/*
 * An open channel: the library's record, made (zero-filled) by TavCiCreate or
 * TavCiOpen and freed by TavCiClose. A program may read it, above all
 * Descriptor, to wait on the channel with poll(2), epoll(7) or an event loop
 * (it polls readable when a message is waiting), or to clear FD_CLOEXEC before
 * handing the channel to a program it executes. It changes nothing in it; the
 * transfers and TavCiClose use Descriptor.
 */
typedef struct TavCiHandle {
    int32_t Priority;     /* Create's Priority; 0 when made by Open */
    uint64_t SendPackets; /* Create's arguments, only recorded; 0 when made by Open */
    uint64_t SendPacketSize;
    uint64_t RecvPackets;
    uint64_t RecvPacketSize;
    int32_t Shared;     /* 1 when made by Create with a key, or by Open */
    TavCiKey Key;       /* Open's copy of the caller's key; zero when made by Create */
    uint64_t WaitTime;  /* the value behind Create's WaitTime (0 for NULL, or Open) */
    int32_t Descriptor; /* the open channel's file descriptor */
} TavCiHandle;

#if defined(__cplusplus)
static_assert(offsetof(TavCiHandle, Key) == 48, "Key follows Shared");
static_assert(offsetof(TavCiHandle, Descriptor) == 184, "Descriptor is last");
static_assert(sizeof(TavCiHandle) == 192, "TavCiHandle is 192 bytes");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(offsetof(TavCiHandle, Key) == 48, "Key follows Shared");
_Static_assert(offsetof(TavCiHandle, Descriptor) == 184, "Descriptor is last");
_Static_assert(sizeof(TavCiHandle) == 192, "TavCiHandle is 192 bytes");
#else
typedef char tavci_handle_key_check[offsetof(TavCiHandle, Key) == 48 ? 1 : -1];
typedef char tavci_handle_descriptor_check[offsetof(TavCiHandle, Descriptor) == 184 ? 1 : -1];
typedef char tavci_handle_size_check[sizeof(TavCiHandle) == 192 ? 1 : -1];
#endif

/*
 * Trace setting. Bits 0-7: level (0 silent, 1 call records and dump lengths,
 * 2+ full dumps). Bits 8-15: most bytes a dump shows (0 = all). Bits 16-23:
 * bytes per dump row (0 = 16). The initial value 0x80000000 means "not loaded":
 * the first TavCiCreate then loads it from the environment variable
 * TAVCITESTFLAG. Store a value before that to override the environment.
 */
extern TAVCI_API uint32_t TavCiTestFlag;

/* Texts of the status codes, indexed by code. */
extern TAVCI_API const char *const errormessages[TAVCI_STATUS_COUNT];

/* The context passed to the last successful TavCiInitialize (all bits set for NULL). */
extern TAVCI_API void *TavCi;

/* 1 once initialisation has chosen the ESXi device directory. */
extern TAVCI_API int isVmware;

/* Text of a status code; codes above 40 give the text of 40. Never NULL. */
TAVCI_API const char *TavCiStatusMessage(uint32_t code);

/* Writes the trace dump of a buffer to stdout, shaped by TavCiTestFlag. */
TAVCI_API void TavCiPrintBuffer(const void *data, uint64_t length);

/* 1 when path names a directory (links followed), else 0. */
TAVCI_API int is_dir(const char *path);

/* The channel device path stem of this host, or NULL when no device directory exists. */
TAVCI_API const char *dev_file_probe(void);

/* Finds the driver's device directory. Returns 0, or 2 when there is none. */
TAVCI_API int TavCiInitialize(void *context);

/*
 * Finds a free channel, searching down from the highest, and opens it:
 * exclusively when Key is NULL, else shareably, writing the channel number into
 * *Key. *Handle is NULL unless 0 is returned. Returns 0, 1 (no channel),
 * 3 (out of memory) or 39 (Handle is NULL). WaitTime (ms, may be NULL) is only
 * recorded.
 */
TAVCI_API int TavCiCreate(TavCiKey *Key, TavCiHandle **Handle, uint64_t SendPackets,
                          uint64_t SendPacketSize, uint64_t RecvPackets, uint64_t RecvPacketSize,
                          int Priority, const uint64_t *WaitTime);

/* Attaches a new handle to the channel named by Key. Returns 0, 1, 3, 26 or 39. */
TAVCI_API int TavCiOpen(const TavCiKey *Key, TavCiHandle **Handle);

/* Closes the channel and frees the handle (NULL is allowed). Returns 0. */
TAVCI_API int TavCiClose(TavCiHandle *Handle);

/*
 * Transfers. *Error receives 0 or a status code (when Error is not NULL).
 * WaitTime points at milliseconds; NULL or 0 means do not wait. A WaitTime
 * whose low 32 bits are negative as an int waits without limit where the
 * driver reports readiness.
 *
 * TavCiSend writes one message: returns the count written, -1 on failure
 *   (20 send fifo full, 38 channel lost), 0 for a NULL handle (4). It does not wait.
 * TavCiRecv reads one message of at most Length bytes: returns the count, -1
 *   when the read failed (21 nothing arrived, 38 channel lost), 0 when no read
 *   was made (4, or 21 after a wait that ran out).
 * TavCiIoctl issues the driver's control request on Buffer after an optional
 *   wait for input: returns the driver's result (negative on failure: 21 retry,
 *   38 lost), 0 when no request was made (4, or 21 after the wait ran out).
 *   Length is ignored.
 */
TAVCI_API int64_t TavCiSend(TavCiHandle *Handle, const void *Buffer, uint64_t Length, int *Error,
                            const uint64_t *WaitTime);
TAVCI_API int64_t TavCiRecv(TavCiHandle *Handle, void *Buffer, uint64_t Length, int *Error,
                            const uint64_t *WaitTime);
TAVCI_API int64_t TavCiIoctl(TavCiHandle *Handle, void *Buffer, uint64_t Length, int *Error,
                             const uint64_t *WaitTime);

#ifdef __cplusplus
}
#endif

#endif /* TAVCI64_H */
