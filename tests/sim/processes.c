/* SPDX-License-Identifier: MIT */
/*
 * A program of several processes, for replays that judge each process against
 * its own records:
 *   processes reexec   exchanges "one", executes itself again, exchanges "two"
 *   processes fork     exchanges "parent"; a forked child exchanges "child" on a
 *                      channel of its own; then the parent exchanges "bye"
 *   processes waiters N MS   N forked children (each holding the channel it
 *                            inherits) in a Recv that waits MS at once
 *   processes threads N MS   N threads of this process in such a Recv at once
 *   processes refused        with its descriptors used up while a thread waits:
 *                            the statuses of a Send and a Recv, and of a Send
 *                            once descriptors are free again; a channel closed
 *                            meanwhile
 * Each exchange sends its text and expects it back (an echo), and the exit
 * status says whether every reply was right. The waiters, on an adapter that
 * sends nothing, print the statuses their Recvs returned ("21 x1100"), and
 * whether the waits all ran at once, then the status of one more Recv.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tavci64.h>
#include <time.h>
#include <unistd.h>

static int exchange(TavCiHandle *h, const char *text) {
    int err = -1;
    uint64_t wait = 500;
    char reply[64] = {0};
    TavCiSend(h, text, strlen(text), &err, NULL);
    int64_t n = TavCiRecv(h, reply, sizeof reply, &err, &wait);
    if (err != 0 || n != (int64_t)strlen(text) || memcmp(reply, text, strlen(text)) != 0) {
        fprintf(stderr, "processes: %s came back as \"%.*s\" (status %d)\n", text,
                n > 0 ? (int)n : 0, reply, err);
        return 0;
    }
    return 1;
}

static TavCiHandle *open_channel(void) {
    TavCiHandle *h = NULL;
    if (TavCiInitialize(NULL) != 0 || TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL) != 0) {
        fprintf(stderr, "processes: no channel\n");
        exit(3);
    }
    return h;
}

/* ---- Waiters ---- */

struct waited {
    int status;
    int64_t start_us, end_us;
};

static TavCiHandle *waiters_channel;
static uint64_t waiters_ms;
static int ready_pipe[2];

static int64_t now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static struct waited wait_once(void) {
    struct waited w = {-1, now_us(), 0};
    uint64_t wait = waiters_ms;
    char buf[8];
    TavCiRecv(waiters_channel, buf, sizeof buf, &w.status, &wait);
    w.end_us = now_us();
    return w;
}

static void *waiting_thread(void *arg) {
    *(struct waited *)arg = wait_once();
    return NULL;
}

static int waiters(int threads, int n, uint64_t ms) {
    waiters_channel = open_channel();
    waiters_ms = ms;
    struct waited *w = calloc((size_t)n, sizeof *w);
    pthread_t *ids = calloc((size_t)n, sizeof *ids);
    pid_t *pids = calloc((size_t)n, sizeof *pids);
    if (w == NULL || ids == NULL || pids == NULL || pipe(ready_pipe) != 0)
        return 4;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    int made = 0;
    for (; made < n; ++made) {
        if (threads) {
            if (pthread_create(&ids[made], &attr, waiting_thread, &w[made]) != 0)
                break;
            continue;
        }
        fflush(NULL);
        pids[made] = fork();
        if (pids[made] < 0)
            break;
        if (pids[made] == 0) {
            struct waited mine = wait_once();
            _exit(write(ready_pipe[1], &mine, sizeof mine) == sizeof mine ? 0 : 1);
        }
    }
    for (int i = 0; i < made; ++i) {
        if (threads)
            pthread_join(ids[i], NULL);
        else if (read(ready_pipe[0], &w[i], sizeof w[i]) != sizeof w[i])
            w[i].status = -1;
    }
    for (int i = 0; !threads && i < made; ++i)
        waitpid(pids[i], NULL, 0);
    const struct waited then = wait_once(); /* the adapter is still there */
    TavCiClose(waiters_channel);
    /* The statuses, in runs, and whether every wait began before any ended. */
    int64_t last_start = 0, first_end = INT64_MAX;
    int run_status = w[0].status, run = 0;
    for (int i = 0; i <= made; ++i) {
        if (i == made || w[i].status != run_status) {
            printf("%d x%d\n", run_status, run);
            if (i == made)
                break;
            run_status = w[i].status;
            run = 0;
        }
        ++run;
        last_start = w[i].start_us > last_start ? w[i].start_us : last_start;
        first_end = w[i].end_us < first_end ? w[i].end_us : first_end;
    }
    printf("%s\nthen %d\n", made == n && last_start < first_end ? "all at once" : "not at once",
           then.status);
    free(w);
    free(ids);
    free(pids);
    return 0;
}

/* ---- Calls refused for want of a descriptor ---- */

static void *waiting_a_while(void *arg) {
    uint64_t wait = 1500;
    char buf[8];
    int err;
    TavCiRecv(arg, buf, sizeof buf, &err, &wait);
    return NULL;
}

static int refused(void) {
    TavCiHandle *waiting = open_channel(), *h = open_channel();
    pthread_t thread;
    if (pthread_create(&thread, NULL, waiting_a_while, waiting) != 0)
        return 4;
    usleep(300 * 1000); /* the process's one connection waits in the thread */
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &limit);
    int taken[64], n = 0;
    while (n < 64 && (taken[n] = dup(2)) >= 0)
        ++n;
    int sent = -1, received = -1, again = -1;
    char buf[8];
    TavCiSend(h, "x", 1, &sent, NULL);
    TavCiRecv(h, buf, sizeof buf, &received, NULL);
    TavCiClose(h); /* the host hears of it with a later call */
    while (n > 0)
        close(taken[--n]);
    pthread_join(thread, NULL);
    TavCiSend(waiting, "y", 1, &again, NULL);
    TavCiClose(waiting);
    printf("send %d\nrecv %d\nthen send %d\n", sent, received, again);
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    if (strcmp(argv[1], "refused") == 0)
        return refused();
    if (argc == 4 && (strcmp(argv[1], "waiters") == 0 || strcmp(argv[1], "threads") == 0))
        return waiters(strcmp(argv[1], "threads") == 0, atoi(argv[2]),
                       (uint64_t)strtoull(argv[3], NULL, 10));
    TavCiHandle *h = open_channel();
    if (strcmp(argv[1], "reexec") == 0 || strcmp(argv[1], "again") == 0) {
        int first = strcmp(argv[1], "reexec") == 0;
        int ok = exchange(h, first ? "one" : "two");
        TavCiClose(h);
        if (!ok)
            return 1;
        if (first) {
            char *again[] = {argv[0], "again", NULL};
            fflush(NULL);
            execv("/proc/self/exe", again);
            return 4;
        }
        return 0;
    }
    if (strcmp(argv[1], "fork") != 0)
        return 2;
    int ok = exchange(h, "parent");
    fflush(NULL);
    pid_t child = fork();
    if (child == 0) {
        TavCiHandle *own = open_channel();
        int good = exchange(own, "child");
        TavCiClose(own);
        exit(good ? 0 : 1);
    }
    int status = 1;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return 4;
    ok = exchange(h, "bye") && ok;
    TavCiClose(h);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return WEXITSTATUS(status);
    return ok ? 0 : 1;
}
