/* SPDX-License-Identifier: MIT */
/*
 * Programs that treat the capture module roughly, for the capture tests. Each
 * mode runs on channel 15 of whatever adapter the library reaches and prints
 * what it saw; its output and exit status must be the same with and without
 * capture.
 *
 *   hostile timer CALL      an interval timer's SIGALRM handler makes CALL
 *                           (initialize, create, open, send, recv, ioctl,
 *                           close) while the main thread makes 20000 Ioctls
 *   hostile raised SIGNAL [LIMIT]  the handler of SIGNAL (pipe, xfsz) makes a
 *                           Send; the main thread makes 1000 exchanges (xfsz:
 *                           under a file size limit of LIMIT bytes, 5000)
 *   hostile loose CALL N    CALL (send, ioctl) with a 16-byte buffer that ends
 *                           where readable memory ends, and a Length of N
 *   hostile stale           a Send and a handle-less Ioctl given a wait that points
 *                           at memory that cannot be read, which neither reads
 *   hostile closefds FILE [N]  closes every descriptor above 2, opens FILE and
 *                           moves it to number N (default 900), makes calls,
 *                           then writes "mine" to it
 *   hostile replace FILE N[,N...]  puts FILE on each descriptor N (closing
 *                           only what was there), makes calls, then writes
 *                           "mine" to it
 *   hostile fork-replace FILE N  puts FILE on descriptor N, then a forked
 *                           child writes "mine" to it
 *   hostile fifo-over CAPTURE FILE N  puts a FIFO in place of the file named
 *                           CAPTURE (renamed over it), then as replace
 *   hostile stderr FILE     closes every descriptor above 2, puts FILE on
 *                           descriptor 2, makes calls, then writes "mine"
 *   hostile fork-exec       a forked child makes an exchange, then executes
 *                           this program as "hostile after-exec", which makes
 *                           another
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tavci64.h"

static TavCiHandle *channel;
static const char *handler_call = "send";
static volatile sig_atomic_t handled;

static TavCiHandle *open_15(void) {
    TavCiKey key;
    memset(&key, 0, sizeof key);
    key.ChannelIndex = 15;
    TavCiHandle *h = NULL;
    return TavCiOpen(&key, &h) == 0 ? h : NULL;
}

static void one_call(const char *call) {
    char buf[8] = "signal";
    int err;
    if (strcmp(call, "initialize") == 0) {
        TavCiInitialize(NULL);
    } else if (strcmp(call, "create") == 0 || strcmp(call, "open") == 0) {
        TavCiHandle *h = NULL;
        if (call[0] == 'c')
            TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL);
        else
            h = open_15();
        TavCiClose(h);
    } else if (strcmp(call, "send") == 0) {
        TavCiSend(channel, buf, 6, &err, NULL);
    } else if (strcmp(call, "recv") == 0) {
        /* Something to receive first: a channel may block a read while empty. */
        TavCiSend(channel, buf, 6, &err, NULL);
        TavCiRecv(channel, buf, sizeof buf, &err, NULL);
    } else if (strcmp(call, "ioctl") == 0) {
        TavCiIoctl(channel, buf, sizeof buf, &err, NULL);
    } else if (strcmp(call, "close") == 0) {
        TavCiClose(NULL);
    }
}

static void on_signal(int sig) {
    (void)sig;
    const int saved = errno;
    one_call(handler_call);
    handled = handled + 1;
    errno = saved;
}

/* A message out and back; the reply is not checked, a handler's Send may be in it. */
static void exchange(void) {
    char reply[64];
    int err;
    uint64_t wait = 100;
    TavCiSend(channel, "ping", 4, &err, NULL);
    TavCiRecv(channel, reply, sizeof reply, &err, &wait);
}

/* The main thread makes control requests, which return at once, so most of
 * its time is spent in the module's record of them, where a handler's call
 * would wait on a lock its own thread holds. Calls that pause (twice, for a
 * Recv after its Send) come every 5 ms, so the main thread still gets on. */
static int timer(const char *call) {
    handler_call = call;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, NULL);
    const int slow = strcmp(call, "send") == 0 || strcmp(call, "recv") == 0 ||
                     strcmp(call, "create") == 0 || strcmp(call, "open") == 0;
    const suseconds_t us = slow ? 5000 : 100;
    const struct itimerval every = {{0, us}, {0, us}};
    setitimer(ITIMER_REAL, &every, NULL);
    char buf[8] = "main";
    int err;
    for (int i = 0; i < 20000; ++i)
        TavCiIoctl(channel, buf, sizeof buf, &err, NULL);
    const struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, NULL);
    printf("done\n");
    return 0;
}

/* Signals a write of the module's own raises at the writing thread. */
static int raised(const char *name, const char *limit) {
    const int sig = strcmp(name, "pipe") == 0 ? SIGPIPE : SIGXFSZ;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(sig, &sa, NULL);
    if (sig == SIGXFSZ) {
        /* 5000: not on a page boundary, so a write stops inside a record;
         * below the file's size, every write starts past the limit. */
        const struct rlimit small = {limit != NULL ? strtoull(limit, NULL, 10) : 5000,
                                     RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &small);
    }
    for (int i = 0; i < 1000; ++i)
        exchange();
    printf("done, %d handled\n", (int)handled);
    return 0;
}

static int loose(const char *call, unsigned long long length) {
    const long page = sysconf(_SC_PAGESIZE);
    char *map =
        mmap(NULL, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED || mprotect(map + page, (size_t)page, PROT_NONE) != 0)
        return 2;
    char *buf = map + page - 16;
    memcpy(buf, "sixteen bytes ok", 16);
    int err = -1;
    long long r;
    if (strcmp(call, "send") == 0)
        r = TavCiSend(channel, buf, length, &err, NULL);
    else
        r = TavCiIoctl(channel, buf, length, &err, NULL);
    printf("%s %llu: result %lld status %d\n", call, length, r, err);
    return 0;
}

static int stale(void) {
    const long page = sysconf(_SC_PAGESIZE);
    void *map = mmap(NULL, (size_t)page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return 2;
    const uint64_t *wait = map;
    int err = -1;
    long long r = TavCiSend(channel, "x", 1, &err, wait);
    printf("send with an unreadable wait: result %lld status %d\n", r, err);
    r = TavCiIoctl(NULL, NULL, 0, &err, wait);
    printf("ioctl without a handle, with an unreadable wait: result %lld status %d\n", r, err);
    return 0;
}

static void calls(void) {
    for (int i = 0; i < 3; ++i)
        exchange();
}

static int fork_first;

/* Calls, then "mine" to the program's own descriptor fd; or, with fork_first,
 * "mine" from a forked child alone. */
static int calls_then_mine(int fd) {
    if (fork_first) {
        const pid_t child = fork();
        if (child == 0)
            _exit(write(fd, "mine\n", 5) == 5 ? 0 : 4);
        int status = -1;
        waitpid(child, &status, 0);
        printf("child %s\n", WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ok" : "failed");
        return 0;
    }
    if (TavCiInitialize(NULL) != 0 || (channel = open_15()) == NULL)
        return 3;
    calls();
    TavCiClose(channel);
    if (write(fd, "mine\n", 5) != 5)
        return 4;
    close(fd);
    printf("fd %d\n", fd);
    return 0;
}

static int closefds(const char *file, int number) {
    for (int fd = 3; fd < 4096; ++fd)
        close(fd);
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 2;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, number);
    close(fd);
    return high < 0 ? 2 : calls_then_mine(high);
}

static int replace(const char *file, const char *numbers) {
    const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 2;
    for (const char *n = numbers; n != NULL; n = strchr(n, ',')) {
        n += *n == ',';
        if (dup2(fd, atoi(n)) != atoi(n))
            return 2;
    }
    close(fd);
    return calls_then_mine(atoi(numbers));
}

static int own_stderr(const char *file) {
    for (int fd = 3; fd < 4096; ++fd)
        close(fd);
    const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 2) != 2)
        return 2;
    close(fd);
    if (TavCiInitialize(NULL) != 0 || (channel = open_15()) == NULL)
        return 3;
    calls();
    TavCiClose(channel);
    if (write(2, "mine\n", 5) != 5)
        return 4;
    printf("done\n");
    return 0;
}

static int fork_exec(const char *self) {
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        calls();
        execl(self, self, "after-exec", (char *)NULL);
        _exit(127);
    }
    int status = -1;
    waitpid(child, &status, 0);
    printf("child %s\n", WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ok" : "failed");
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    const char *mode = argv[1];
    if (strcmp(mode, "closefds") == 0 && argc >= 3)
        return closefds(argv[2], argc >= 4 ? atoi(argv[3]) : 900);
    if (strcmp(mode, "replace") == 0 && argc >= 4)
        return replace(argv[2], argv[3]);
    if (strcmp(mode, "fork-replace") == 0 && argc >= 4) {
        fork_first = 1;
        return replace(argv[2], argv[3]);
    }
    if (strcmp(mode, "fifo-over") == 0 && argc >= 5) {
        char fifo[4096];
        snprintf(fifo, sizeof fifo, "%s.fifo", argv[2]);
        if (mkfifo(fifo, 0600) != 0 || rename(fifo, argv[2]) != 0)
            return 2;
        return replace(argv[3], argv[4]);
    }
    if (strcmp(mode, "stderr") == 0 && argc >= 3)
        return own_stderr(argv[2]);
    if (TavCiInitialize(NULL) != 0 || (channel = open_15()) == NULL) {
        fprintf(stderr, "no channel 15\n");
        return 3;
    }
    int rc = 2;
    if (strcmp(mode, "timer") == 0 && argc >= 3)
        rc = timer(argv[2]);
    else if (strcmp(mode, "raised") == 0 && argc >= 3)
        rc = raised(argv[2], argc >= 4 ? argv[3] : NULL);
    else if (strcmp(mode, "loose") == 0 && argc >= 4)
        rc = loose(argv[2], strtoull(argv[3], NULL, 10));
    else if (strcmp(mode, "stale") == 0)
        rc = stale();
    else if (strcmp(mode, "fork-exec") == 0)
        rc = fork_exec(argv[0]);
    else if (strcmp(mode, "after-exec") == 0)
        rc = (calls(), 0);
    TavCiClose(channel);
    return rc;
}
