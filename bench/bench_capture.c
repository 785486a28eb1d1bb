/* SPDX-License-Identifier: MIT */
/*
 * What the capture module adds to a call: the same program (this one, run as
 * a child) on the shared library and a FIFO channel, without and with
 * libtavci64-capture.so preloaded, in alternating runs.
 *
 * The per-call figure comes from TavCiIoctl, which records its whole buffer
 * like a Send and, unlike Send and Recv, has no 1 ms pause to drown the
 * difference; a Send and Recv round trip is measured too. The captured child
 * also reports whether the heap changed across its calls.
 *
 * Needs root: it lays out the driver's directory in a private mount namespace.
 *   bench_capture [CAPTURE_DIR]   (default /tmp; the file is removed after)
 * TAVCI_BENCH_CAPTURE_MODULE names another build of the module to measure.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "median.h"
#include "tavci64.h"

#ifndef TAVCI_CAPTURE_MODULE_PATH
#define TAVCI_CAPTURE_MODULE_PATH "libtavci64-capture.so"
#endif

enum { CALLS = 20000, ROUND_TRIPS = 40, RUNS = 7 };

static double now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

/* The measured program: prints "IOCTL_NS ROUND_TRIP_NS HEAP_CHANGED". */
static int child(size_t size) {
    TavCiTestFlag = 0;
    TavCiHandle *h = NULL;
    if (TavCiInitialize(NULL) != 0 || TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL) != 0)
        return 1;
    char *buf = malloc(size), *reply = malloc(size);
    memset(buf, 'm', size);
    int err;
    const uint64_t wait = 500;
    for (int i = 0; i < 200; ++i) /* the first records open and size everything */
        TavCiIoctl(h, buf, size, &err, NULL);
    struct mallinfo2 before = mallinfo2();
    const int calls = bench_count(CALLS, 200);
    double t = now_ns();
    for (int i = 0; i < calls; ++i)
        TavCiIoctl(h, buf, size, &err, NULL);
    const double ioctl_ns = (now_ns() - t) / calls;
    t = now_ns();
    for (int i = 0; i < ROUND_TRIPS; ++i)
        if (TavCiSend(h, buf, size, &err, NULL) != (int64_t)size ||
            TavCiRecv(h, reply, size, &err, &wait) != (int64_t)size)
            return 1;
    const double round_trip_ns = (now_ns() - t) / ROUND_TRIPS;
    struct mallinfo2 after = mallinfo2();
    printf("%.1f %.1f %d\n", ioctl_ns, round_trip_ns, before.uordblks != after.uordblks);
    TavCiClose(h);
    return 0;
}

/* Runs this program as the child, with or without the module. */
static int run_child(size_t size, const char *capture, double *ioctl_ns, double *round_trip_ns,
                     int *heap_changed) {
    int out[2];
    if (pipe(out) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        if (capture != NULL) {
            /* Another build of the module, to compare in the same run. */
            const char *other = getenv("TAVCI_BENCH_CAPTURE_MODULE");
            setenv("LD_PRELOAD",
                   other != NULL && *other != '\0' ? other : TAVCI_CAPTURE_MODULE_PATH, 1);
            setenv("TAVCI_CAPTURE", capture, 1);
        }
        char arg[32];
        snprintf(arg, sizeof arg, "%zu", size);
        execl("/proc/self/exe", "bench_capture", "--child", arg, (char *)NULL);
        _exit(127);
    }
    close(out[1]);
    FILE *f = fdopen(out[0], "r");
    const int got = fscanf(f, "%lf %lf %d", ioctl_ns, round_trip_ns, heap_changed);
    fclose(f);
    int status;
    waitpid(pid, &status, 0);
    return got == 3 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

static double copy_ns(size_t size) {
    char *a = malloc(size), *b = malloc(size);
    memset(a, 1, size);
    double t = now_ns();
    for (int i = 0; i < CALLS; ++i) {
        memcpy(b, a, size);
        __asm__ volatile("" : : "r"(b) : "memory");
    }
    t = (now_ns() - t) / CALLS;
    free(a);
    free(b);
    return t;
}

/* A bare append of one record's bytes to the capture file: the system call the
 * module cannot do without. */
static double append_ns(const char *path, size_t size) {
    const size_t record = 28 + 128 + ((size + 3) & ~(size_t)3) + 4;
    char *b = calloc(1, record);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    double t = now_ns();
    for (int i = 0; i < CALLS; ++i)
        if (write(fd, b, record) != (ssize_t)record)
            break;
    t = (now_ns() - t) / CALLS;
    close(fd);
    unlink(path);
    free(b);
    return t;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--child") == 0)
        return child((size_t)strtoul(argv[2], NULL, 10));
    const char *dir = argc > 1 ? argv[1] : "/tmp";
    if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
        mount("tavci-bench", "/dev", "tmpfs", 0, NULL) != 0 || mkdir("/dev/zukel", 0755) != 0 ||
        mkfifo("/dev/zukel/d0ccb15", 0600) != 0) {
        perror("bench_capture: cannot lay out the driver's directory (needs root)");
        return 77;
    }
    char capture[4096];
    snprintf(capture, sizeof capture, "%s/bench_capture.%d.pcapng", dir, (int)getpid());
    const int runs = bench_count(RUNS, 1);
    printf("capture overhead per call (%s, medians of %d alternating runs):\n", capture, runs);
    const size_t sizes[] = {64, 4096};
    int failed = 0;
    for (size_t s = 0; s < sizeof sizes / sizeof sizes[0]; ++s) {
        double plain[RUNS], captured[RUNS], plain_rt[RUNS], captured_rt[RUNS];
        int heap_changed = 0;
        for (int r = 0; r < runs; ++r) {
            int changed;
            if (run_child(sizes[s], NULL, &plain[r], &plain_rt[r], &changed) != 0 ||
                run_child(sizes[s], capture, &captured[r], &captured_rt[r], &changed) != 0) {
                fprintf(stderr, "bench_capture: a run failed\n");
                return 1;
            }
            heap_changed |= changed;
        }
        const double p = median(plain, runs), c = median(captured, runs);
        const double copy = copy_ns(sizes[s]);
        double appends[RUNS];
        for (int r = 0; r < runs; ++r)
            appends[r] = append_ns(capture, sizes[s]);
        const double append = median(appends, runs);
        const double rt = median(captured_rt, runs) - median(plain_rt, runs);
        printf("  %5zu B: Ioctl %.0f ns without, %.0f ns with: %.0f ns added (a memcpy of the "
               "message %.0f ns, a bare write(2) of the record %.0f ns, the module's own work "
               "%.0f ns); Send+Recv round trip %+.1f us; heap across the calls: %s\n",
               sizes[s], p, c, c - p, copy, append, c - p - append, rt / 1000,
               heap_changed ? "CHANGED" : "unchanged");
        failed |= heap_changed;
    }
    unlink(capture);
    return failed;
}
