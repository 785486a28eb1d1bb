/* SPDX-License-Identifier: MIT */
/*
 * A program for the capture tests, linked against libtavci64.so.3 and run
 * with the capture module preloaded:
 *
 *   threads run    4 threads, each on its own channel (15 down to 12), make
 *                  ROUNDS exchanges of a message naming the thread and round;
 *                  then a forked child makes 3 exchanges on channel 11.
 *   threads kill   the same threads without end, until the process kills
 *                  itself with SIGKILL after a few hundred exchanges.
 *   threads errno  one call of each kind, printing errno after each: the
 *                  output must not change under capture.
 *   threads gate FILE [run|errno]
 *                  waits until FILE exists (for attach to a program in the
 *                  middle of its run), then does as run (or errno).
 *   threads burst N  8 threads each make N 64-byte Ioctls on channel 15 - t
 *                  and print how many calls were made in all.
 *
 * Channels must echo (FIFOs, or the simulated adapter's echo responder).
 * Prints "ok" and exits 0 when every exchange came back as sent.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tavci64.h"

enum { THREADS = 4, ROUNDS = 50 };

static atomic_int failures;
static atomic_long exchanges;
static int forever;

static void exchange(TavCiHandle *h, int thread, int round) {
    char msg[32], reply[32];
    const int n = snprintf(msg, sizeof msg, "thread %d round %d", thread, round);
    int err = -1;
    uint64_t wait = 1000;
    if (TavCiSend(h, msg, (uint64_t)n, &err, NULL) != n || err != 0 ||
        TavCiRecv(h, reply, sizeof reply, &err, &wait) != n || memcmp(reply, msg, (size_t)n) != 0)
        atomic_fetch_add(&failures, 1);
    atomic_fetch_add(&exchanges, 1);
}

static int on_channel(int channel, int thread, int rounds) {
    TavCiKey key;
    memset(&key, 0, sizeof key);
    key.ChannelIndex = channel;
    TavCiHandle *h = NULL;
    if (TavCiOpen(&key, &h) != 0)
        return 1;
    for (int round = 0; forever || round < rounds; ++round)
        exchange(h, thread, round);
    TavCiClose(h);
    return 0;
}

static void *thread_main(void *arg) {
    const int thread = (int)(intptr_t)arg;
    if (on_channel(15 - thread, thread, ROUNDS) != 0)
        atomic_fetch_add(&failures, 1);
    return NULL;
}

/* errno as each call leaves it, from a value the call would not set. */
static void report(const char *call, long long result) {
    const int e = errno;
    printf("%s %lld errno %d\n", call, result, e);
}

static int errno_after_calls(void) {
    TavCiHandle *h = NULL;
    char buf[16] = "abc";
    int err;
    uint64_t wait = 5;
    long long r;
    errno = 1234, r = TavCiInitialize(NULL), report("Initialize", r);
    errno = 1234, r = TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL), report("Create", r);
    errno = 1234, r = TavCiRecv(h, buf, sizeof buf, &err, &wait), report("Recv", r);
    errno = 1234, r = TavCiSend(h, buf, 3, NULL, NULL), report("Send", r);
    errno = 1234, r = TavCiIoctl(h, buf, sizeof buf, &err, NULL), report("Ioctl", r);
    errno = 1234, r = TavCiClose(h), report("Close", r);
    return 0;
}

enum { BURST_THREADS = 8 };
static long burst_calls;

static void *burst_main(void *arg) {
    const int thread = (int)(intptr_t)arg;
    TavCiKey key;
    memset(&key, 0, sizeof key);
    key.ChannelIndex = 15 - thread;
    TavCiHandle *h = NULL;
    if (TavCiOpen(&key, &h) != 0) {
        atomic_fetch_add(&failures, 1);
        return NULL;
    }
    unsigned char buf[64] = {0};
    int err;
    for (long i = 0; i < burst_calls; ++i) {
        TavCiIoctl(h, buf, sizeof buf, &err, NULL);
        atomic_fetch_add(&exchanges, 1);
    }
    TavCiClose(h);
    return NULL;
}

static int burst(long n) {
    burst_calls = n;
    if (TavCiInitialize(NULL) != 0)
        return 1;
    pthread_t threads[BURST_THREADS];
    for (int t = 0; t < BURST_THREADS; ++t)
        pthread_create(&threads[t], NULL, burst_main, (void *)(intptr_t)t);
    for (int t = 0; t < BURST_THREADS; ++t)
        pthread_join(threads[t], NULL);
    /* The Initialize, opens and closes are calls too. */
    printf("%ld calls\n", atomic_load(&exchanges) + 2 * BURST_THREADS + 1);
    return atomic_load(&failures) != 0;
}

int main(int argc, char **argv) {
    if (argc > 2 && strcmp(argv[1], "gate") == 0) {
        while (access(argv[2], F_OK) != 0)
            usleep(10000);
        argv += 2;
        argc -= 2;
    }
    if (argc > 2 && strcmp(argv[1], "burst") == 0)
        return burst(atol(argv[2]));
    if (argc > 1 && strcmp(argv[1], "errno") == 0)
        return errno_after_calls();
    forever = argc > 1 && strcmp(argv[1], "kill") == 0;
    if (TavCiInitialize(NULL) != 0) {
        fprintf(stderr, "no adapter\n");
        return 1;
    }
    pthread_t threads[THREADS];
    for (int t = 0; t < THREADS; ++t)
        pthread_create(&threads[t], NULL, thread_main, (void *)(intptr_t)t);
    if (forever) {
        while (atomic_load(&exchanges) < 400)
            usleep(1000);
        kill(getpid(), SIGKILL);
    }
    for (int t = 0; t < THREADS; ++t)
        pthread_join(threads[t], NULL);

    fflush(stdout);
    const pid_t child = fork();
    if (child == 0)
        _exit(on_channel(11, THREADS, 3) != 0 || atomic_load(&failures) != 0);
    int status = -1;
    waitpid(child, &status, 0);
    if (atomic_load(&failures) != 0 || status != 0) {
        printf("failed: %d exchanges, child status %d\n", atomic_load(&failures), status);
        return 1;
    }
    printf("ok\n");
    return 0;
}
