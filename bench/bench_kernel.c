/* SPDX-License-Identifier: MIT */
/*
 * The shared library on real kernel objects, beside the same system calls made
 * directly: TavCiCreate finding the one free channel among 1,024 (the other
 * 1,023 device paths are directories, which refuse the open as a held channel
 * does), and TavCiIoctl with a wait on a channel with input waiting (a FIFO).
 * Needs root: it lays out the driver's files in a private mount namespace of
 * its own. Prints the median of each, alternating blocks, and their ratio.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "median.h"
#include "tavci64.h"

enum { CHANNELS = 1024, BLOCKS = 15, CREATES = 20 };
/* Ioctls are timed in many short blocks, library and direct in turn, and the
 * figure is the median of the pairs' differences: a difference of a few
 * nanoseconds on a call of about a microsecond drifts less that way than
 * between long blocks, which the machine's load moves by more. */
enum { PAIRS = 4001, IOCTLS = 64 };
static double lib_ns[PAIRS], dir_ns[PAIRS], above_ns[PAIRS];

static const char kCount[] = "/sys/module/zukel/parameters/max_ccb";
static char paths[CHANNELS][32];

static double now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

static int lay_out(void) {
    if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
        mount("tavci-bench", "/dev", "tmpfs", 0, NULL) != 0 || mkdir("/dev/zukel", 0755) != 0 ||
        mount("tavci-bench", "/sys/module", "tmpfs", 0, NULL) != 0 ||
        mkdir("/sys/module/zukel", 0755) != 0 || mkdir("/sys/module/zukel/parameters", 0755) != 0)
        return -1;
    FILE *count = fopen(kCount, "w");
    if (count == NULL || fprintf(count, "%d\n", CHANNELS) < 0 || fclose(count) != 0)
        return -1;
    for (int c = 0; c < CHANNELS; ++c) {
        snprintf(paths[c], sizeof paths[c], "/dev/zukel/d0ccb%d", c);
        if ((c == 0 ? mkfifo(paths[c], 0600) : mkdir(paths[c], 0700)) != 0)
            return -1;
    }
    return 0;
}

static double library_creates(void) {
    double t = now_ns();
    for (int i = 0; i < CREATES; ++i) {
        TavCiHandle *h = NULL;
        if (TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL) != 0)
            exit(1);
        TavCiClose(h);
    }
    return (now_ns() - t) / CREATES;
}

/* What Create and Close ask of the system, with the paths formed beforehand. */
static double direct_creates(void) {
    double t = now_ns();
    for (int i = 0; i < CREATES; ++i) {
        char text[257];
        int cf = open(kCount, O_RDONLY | O_CLOEXEC);
        if (cf < 0 || read(cf, text, sizeof text - 1) <= 0)
            exit(1);
        close(cf);
        struct stat st;
        if (stat(paths[CHANNELS - 1], &st) != 0)
            exit(1);
        int fd = -1;
        for (int c = CHANNELS - 1; c >= 0 && fd < 0; --c)
            fd = open(paths[c], O_RDWR | O_EXCL);
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 0);
        void *handle = calloc(1, 192);
        close(fd);
        free(handle);
    }
    return (now_ns() - t) / CREATES;
}

static double library_ioctls(TavCiHandle *h) {
    const uint64_t wait = 500;
    char request[64] = {0};
    int err;
    double t = now_ns();
    for (int i = 0; i < IOCTLS; ++i)
        TavCiIoctl(h, request, sizeof request, &err, &wait);
    return (now_ns() - t) / IOCTLS;
}

static double direct_ioctls(int fd) {
    char request[64] = {0};
    double t = now_ns();
    for (int i = 0; i < IOCTLS; ++i) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 500) != 1)
            exit(1);
        ioctl(fd, 256, request);
    }
    return (now_ns() - t) / IOCTLS;
}

int main(void) {
    if (lay_out() != 0) {
        perror("bench_kernel: cannot lay out the driver's files (needs root)");
        return 77;
    }
    TavCiTestFlag = 0;
    if (TavCiInitialize(NULL) != 0)
        return 1;
    double lib[BLOCKS], dir[BLOCKS];
    library_creates(); /* warm up */
    direct_creates();
    for (int b = 0; b < BLOCKS; ++b) {
        if (b % 2) {
            lib[b] = library_creates();
            dir[b] = direct_creates();
        } else {
            dir[b] = direct_creates();
            lib[b] = library_creates();
        }
    }
    double l = median(lib, BLOCKS), d = median(dir, BLOCKS);
    printf("create_1024 library_us=%.1f direct_us=%.1f ratio=%.4f\n", l / 1e3, d / 1e3, l / d);

    TavCiHandle *h = NULL;
    if (TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL) != 0)
        return 1;
    int fd = open(paths[0], O_RDWR);
    if (fd < 0 || write(fd, "x", 1) != 1) /* input waits from now on */
        return 1;
    library_ioctls(h);
    direct_ioctls(fd);
    for (int b = 0; b < PAIRS; ++b) {
        if (b % 2) {
            lib_ns[b] = library_ioctls(h);
            dir_ns[b] = direct_ioctls(fd);
        } else {
            dir_ns[b] = direct_ioctls(fd);
            lib_ns[b] = library_ioctls(h);
        }
        above_ns[b] = lib_ns[b] - dir_ns[b];
    }
    l = median(lib_ns, PAIRS);
    d = median(dir_ns, PAIRS);
    printf("ioctl_wait library_ns=%.1f direct_ns=%.1f above_ns=%.1f\n", l, d,
           median(above_ns, PAIRS));
    TavCiClose(h);
    close(fd);
    return 0;
}
