/* SPDX-License-Identifier: MIT */
/* What the diagnosis needs to know about the host beyond the library's API,
 * to explain what the library reports: the device directory, the driver's
 * channel count file, the device files (type, owner, mode, whether this user
 * may open them, what an open answers), the directories and who the user is.
 * The shared library asks the operating system (host_posix.cpp); tavci-sim
 * asks the simulated adapter (host_sim.cpp), so both tell the same story
 * about their host. */
#ifndef TAVCI_DIAG_HOST_H
#define TAVCI_DIAG_HOST_H

#include <stddef.h>

#include "host/facts.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The driver's files, as the library has them. */
#define HOST_COUNT_FILE TAVCI_HOST_COUNT_FILE
#define HOST_NATIVE_DIR TAVCI_HOST_NATIVE_DIR
#define HOST_ESXI_DIR TAVCI_HOST_ESXI_DIR
#define HOST_NATIVE_STEM TAVCI_HOST_NATIVE_STEM
#define HOST_ESXI_STEM TAVCI_HOST_ESXI_STEM

/* The device path stem the library's initialisation would choose now, by its
 * rule (the native directory first), or NULL when neither is a directory. */
const char *host_stem(void);

/* Reads the driver's channel count file as the library does (at most size - 1
 * bytes, NUL-terminated). Returns the bytes read, or -errno. */
long host_count_file(char *text, size_t size);

struct host_file {
    int err;       /* 0, or the errno of stat (links followed) */
    unsigned mode; /* type and permission bits */
    unsigned uid, gid;
};
void host_stat(const char *path, struct host_file *file);

/* 0 when this user may open path for reading and writing, else the errno. */
int host_access(const char *path);

/* Opens path as the library would (exclusive or shareable) and closes it at
 * once: 0, or the errno of the open. */
int host_probe_open(const char *path, int exclusive);

/* Calls fn for each entry of directory dir (not . and ..). Returns the number
 * of entries, or -errno. */
long host_list_directory(const char *dir, void (*fn)(const char *name, void *context),
                         void *context);

/* The effective user and, when groups is nonzero, every supplementary group,
 * however many (the kernel's own limit, NGROUPS_MAX, bounds them). group is
 * malloc'd: release it with host_user_free. Returns 0, or ENOMEM with no
 * groups. */
struct host_user {
    unsigned uid, gid;
    int groups;
    unsigned *group;
};
int host_user(struct host_user *user, int groups);
void host_user_free(struct host_user *user);

/* Names of a user or group id, or NULL when the host has none. The text stays
 * valid until the next call of the same function; callers hold host_lock. */
const char *host_user_name(unsigned uid);
const char *host_group_name(unsigned gid);

/* 1 where the process's library calls go to a simulated adapter this host
 * layer does not see (preloaded, as by tavci-sim run): nothing can be said. */
int host_elsewhere(void);
/* There, the stem the process's library (the simulated adapter) has, or NULL. */
const char *host_elsewhere_stem(void);

/* The diagnosis runs under this lock: the name caches are shared. */
void host_lock(void);
void host_unlock(void);

#ifdef __cplusplus
}
#endif

#endif
