/* SPDX-License-Identifier: MIT */
/*
 * A Send and Recv round trip through the shared library on a real FIFO, against
 * the same write, pause, poll, read and pause made directly. Needs root: it
 * lays out the driver's directory in a private mount namespace of its own.
 * Prints the median round trip of each and their ratio, and whether the
 * library's calls changed the heap.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "median.h"
#include "tavci64.h"

enum { ROUNDS = 40, BLOCKS = 7, SIZE = 64 };

static double now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static double library_block(TavCiHandle *h, const char *msg, char *buf) {
    const uint64_t wait = 500;
    int err;
    double t = now_us();
    for (int i = 0; i < ROUNDS; ++i) {
        if (TavCiSend(h, msg, SIZE, &err, NULL) != SIZE ||
            TavCiRecv(h, buf, SIZE, &err, &wait) != SIZE) {
            fprintf(stderr, "library round trip failed: %s\n", TavCiStatusMessage((uint32_t)err));
            exit(1);
        }
    }
    return (now_us() - t) / ROUNDS;
}

static double direct_block(int fd, const char *msg, char *buf) {
    double t = now_us();
    for (int i = 0; i < ROUNDS; ++i) {
        struct pollfd p = {fd, POLLIN, 0};
        if (write(fd, msg, SIZE) != SIZE)
            exit(1);
        usleep(1000);
        if (poll(&p, 1, 500) != 1 || read(fd, buf, SIZE) != SIZE)
            exit(1);
        usleep(1000);
    }
    return (now_us() - t) / ROUNDS;
}

int main(void) {
    if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
        mount("tavci-bench", "/dev", "tmpfs", 0, NULL) != 0 || mkdir("/dev/zukel", 0755) != 0 ||
        mkfifo("/dev/zukel/d0ccb15", 0600) != 0 || mkfifo("/dev/zukel/d0ccb14", 0600) != 0) {
        perror("bench_fifo: cannot lay out the driver's directory (needs root)");
        return 77;
    }
    TavCiTestFlag = 0;
    TavCiHandle *h = NULL;
    if (TavCiInitialize(NULL) != 0 || TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL) != 0) {
        fprintf(stderr, "bench_fifo: no channel\n");
        return 1;
    }
    int fd = open("/dev/zukel/d0ccb14", O_RDWR);
    char msg[SIZE], buf[SIZE];
    memset(msg, 'm', sizeof msg);

    library_block(h, msg, buf); /* warm up */
    direct_block(fd, msg, buf);
    struct mallinfo2 before = mallinfo2();
    double lib[BLOCKS], dir[BLOCKS];
    for (int b = 0; b < BLOCKS; ++b) {
        lib[b] = library_block(h, msg, buf);
        dir[b] = direct_block(fd, msg, buf);
    }
    struct mallinfo2 after = mallinfo2();
    double l = median(lib, BLOCKS), d = median(dir, BLOCKS);
    printf("fifo round trip (%d-byte message, send + recv with 500 ms wait):\n", SIZE);
    printf("  library %.1f us, direct calls %.1f us, ratio %.4f\n", l, d, l / d);
    printf("  heap in use across %d library round trips: %s\n", ROUNDS * BLOCKS,
           before.uordblks == after.uordblks ? "unchanged" : "CHANGED");
    TavCiClose(h);
    close(fd);
    return 0;
}
