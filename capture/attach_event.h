/* SPDX-License-Identifier: MIT */
/*
 * What the attach probes (attach.bpf.c) hand to tavci capture through the
 * ring buffer: one event a call, and one for each open of a file made during
 * a Create or Open. Shared by the BPF program and the tool, so plain C types.
 */
#ifndef TAVCI_ATTACH_EVENT_H
#define TAVCI_ATTACH_EVENT_H

/* The data a call event carries at most: the largest snap length. */
#define TAVCI_ATTACH_MAX_DATA 262016
/* Bytes of a path an open event keeps. */
#define TAVCI_ATTACH_PATH 64

enum tavci_attach_kind { TAVCI_EVENT_CALL = 1, TAVCI_EVENT_OPEN = 2 };

/* Bits of flags. */
#define TAVCI_ATTACH_WAIT 0x01       /* WaitTime was not NULL */
#define TAVCI_ATTACH_KEY 0x02        /* Key was not NULL */
#define TAVCI_ATTACH_ERROR 0x04      /* Error was not NULL */
#define TAVCI_ATTACH_HANDLE 0x10     /* Handle out-pointer was not NULL */
#define TAVCI_ATTACH_UNREADABLE 0x20 /* the data could not be read whole */
#define TAVCI_ATTACH_OPENS_LOST 0x40 /* an open event found the ring full */
#define TAVCI_ATTACH_ERRNO 0x80      /* errno_value holds errno after the call */

struct tavci_attach_call {
    __u32 kind; /* TAVCI_EVENT_CALL */
    __u8 call;  /* 1 Initialize .. 7 Ioctl */
    __u8 flags;
    __u16 pad;
    __u32 pid, tid;              /* as the host sees them */
    __u32 ns_pid, ns_tid;        /* as the process's own pid namespace sees them */
    __u64 entry_ns, duration_ns; /* CLOCK_MONOTONIC at entry; time in the call */
    __u64 args[8];               /* the arguments as passed */
    __s64 result;                /* the return value */
    __u64 wait;                  /* *WaitTime at entry */
    __s64 key_index;             /* the key's ChannelIndex after the call */
    __u64 handle;                /* Create/Open: *Handle after the call */
    __s32 status;                /* a transfer's *Error after the call */
    __s32 descriptor;            /* Create/Open: the new handle's descriptor */
    __u32 data_length;           /* bytes of data that follow */
    __s32 errno_value;           /* with TAVCI_ATTACH_ERRNO: errno after the call */
    /* data_length bytes of data follow */
};

struct tavci_attach_open {
    __u32 kind; /* TAVCI_EVENT_OPEN */
    __u32 tid;
    __s32 result; /* the descriptor, or -errno */
    __u32 pad;
    char path[TAVCI_ATTACH_PATH];
};

#endif
