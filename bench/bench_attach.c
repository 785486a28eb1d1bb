/* SPDX-License-Identifier: MIT */
/*
 * What attach (tavci capture --pid) adds to a call, side by side in one run
 * with the preload capture and with no capture: a 64-byte TavCiIoctl on the
 * simulated adapter (whose pauses are not slept), in the same program (this
 * one, run as a child), in alternating runs. Then a burst of 8 threads x
 * 100,000 such calls under --pid with the default ring buffer: the calls made
 * must equal the records written plus the calls lost, and the smallest buffer
 * at which none is lost is found by halving it (doubling, where the default
 * loses some).
 *
 * Needs root (eBPF). Prints key=value lines for bench/report.py:
 *   per_call none_ns=... preload_ns=... attach_ns=...
 *   burst buffer=4M made=... written=... lost=... exact=yes
 *   burst_none_lost buffer=...
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "median.h"
#include "tavci64.h"

#ifndef TAVCI_TOOL_PATH
#define TAVCI_TOOL_PATH "tavci"
#endif
#ifndef TAVCI_SIM_PATH
#define TAVCI_SIM_PATH "libtavci64-sim.so"
#endif
#ifndef TAVCI_CAPTURE_MODULE_PATH
#define TAVCI_CAPTURE_MODULE_PATH "libtavci64-capture.so"
#endif

enum { CALLS = 200000, RUNS = 5, THREADS = 8, BURST = 100000 };

static double now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

static long burst_calls;
static void *burst_thread(void *arg) {
    TavCiKey key;
    memset(&key, 0, sizeof key);
    key.ChannelIndex = 15 - (int)(intptr_t)arg;
    TavCiHandle *h = NULL;
    if (TavCiOpen(&key, &h) != 0)
        return (void *)1;
    unsigned char buf[64] = {0};
    int err;
    for (long i = 0; i < burst_calls; ++i)
        TavCiIoctl(h, buf, sizeof buf, &err, NULL);
    TavCiClose(h);
    return NULL;
}

/* The measured program: waits for a byte on standard input (attach is in
 * place), then prints the ns a 64-byte Ioctl took, or with "burst" the calls
 * made by 8 threads. */
static int child(int burst) {
    TavCiTestFlag = 0;
    if (TavCiInitialize(NULL) != 0)
        return 1;
    char go;
    if (read(0, &go, 1) != 1)
        return 1;
    if (burst) {
        burst_calls = BURST;
        pthread_t t[THREADS];
        for (int i = 0; i < THREADS; ++i)
            pthread_create(&t[i], NULL, burst_thread, (void *)(intptr_t)i);
        void *failed = NULL, *r;
        for (int i = 0; i < THREADS; ++i)
            if (pthread_join(t[i], &r) == 0 && r != NULL)
                failed = r;
        /* The calls after the gate, which attach sees: each thread's Open,
         * Ioctls and Close. */
        printf("%ld\n", failed != NULL ? -1L : THREADS * (2L + BURST));
        return 0;
    }
    TavCiHandle *h = NULL;
    TavCiKey key;
    memset(&key, 0, sizeof key);
    key.ChannelIndex = 15;
    if (TavCiOpen(&key, &h) != 0)
        return 1;
    unsigned char buf[64] = {0};
    int err;
    for (int i = 0; i < 1000; ++i)
        TavCiIoctl(h, buf, sizeof buf, &err, NULL);
    const double t = now_ns();
    for (int i = 0; i < CALLS; ++i)
        TavCiIoctl(h, buf, sizeof buf, &err, NULL);
    printf("%.1f\n", (now_ns() - t) / CALLS);
    TavCiClose(h);
    return 0;
}

enum Way { NONE, PRELOAD, ATTACH };

/* Runs the child one way; *figure gets what it printed. For ATTACH, *written
 * and *lost get what tavci capture reported. */
static int run(enum Way way, int burst, const char *buffer, const char *file, double *figure,
               long *written, long *lost) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        setenv("LD_PRELOAD",
               way == PRELOAD ? TAVCI_CAPTURE_MODULE_PATH " " TAVCI_SIM_PATH : TAVCI_SIM_PATH, 1);
        if (way == PRELOAD)
            setenv("TAVCI_CAPTURE", file, 1);
        execl("/proc/self/exe", "bench_attach", "--child", burst ? "burst" : "call", (char *)NULL);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    pid_t capture = -1;
    FILE *said = NULL;
    if (way == ATTACH) {
        int err[2];
        if (pipe(err) != 0)
            return -1;
        capture = fork();
        if (capture == 0) {
            dup2(err[1], 2);
            close(err[0]);
            char pids[16];
            snprintf(pids, sizeof pids, "%d", (int)pid);
            execl(TAVCI_TOOL_PATH, "tavci", "capture", "--pid", pids, "-w", file,
                  buffer != NULL ? "--buffer" : (char *)NULL, buffer, (char *)NULL);
            _exit(127);
        }
        close(err[1]);
        said = fdopen(err[0], "r");
        char line[512];
        int attached = 0;
        while (!attached && fgets(line, sizeof line, said) != NULL)
            attached = strstr(line, "attached to") != NULL;
        if (!attached) {
            kill(pid, SIGKILL);
            waitpid(pid, NULL, 0);
            waitpid(capture, NULL, 0);
            fprintf(stderr, "bench_attach: tavci capture did not attach: %s", line);
            return -1;
        }
    }
    (void)!write(in[1], "g", 1);
    close(in[1]);
    FILE *f = fdopen(out[0], "r");
    const int got = fscanf(f, "%lf", figure);
    fclose(f);
    int status;
    waitpid(pid, &status, 0);
    if (way == ATTACH) {
        char line[512];
        *written = *lost = 0;
        while (fgets(line, sizeof line, said) != NULL) {
            const char *c = strstr(line, " calls captured");
            if (c == NULL)
                c = strstr(line, " call captured");
            if (c != NULL) {
                const char *p = c;
                while (p > line && p[-1] >= '0' && p[-1] <= '9')
                    --p;
                *written = atol(p);
            }
            if ((c = strstr(line, "; ")) != NULL && strstr(c, " lost: ") != NULL)
                *lost = atol(c + 2);
        }
        fclose(said);
        int cstatus;
        waitpid(capture, &cstatus, 0);
        if (!WIFEXITED(cstatus) || WEXITSTATUS(cstatus) != 0)
            return -1;
    }
    unlink(file);
    return got == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--child") == 0)
        return child(strcmp(argv[2], "burst") == 0);
    if (geteuid() != 0) {
        fprintf(stderr, "bench_attach: needs root (eBPF)\n");
        return 77;
    }
    char file[64];
    snprintf(file, sizeof file, "/tmp/bench_attach.%d.pcapng", (int)getpid());
    double none[RUNS], preload[RUNS], attach[RUNS];
    long written, lost;
    for (int r = 0; r < RUNS; ++r)
        if (run(NONE, 0, NULL, file, &none[r], &written, &lost) != 0 ||
            run(PRELOAD, 0, NULL, file, &preload[r], &written, &lost) != 0 ||
            run(ATTACH, 0, NULL, file, &attach[r], &written, &lost) != 0) {
            fprintf(stderr, "bench_attach: a run failed\n");
            return 1;
        }
    printf("per_call none_ns=%.1f preload_ns=%.1f attach_ns=%.1f\n", median(none, RUNS),
           median(preload, RUNS), median(attach, RUNS));
    fflush(stdout);
    /* The default first; then smaller rings down to where calls are lost, or,
     * where the default loses some, larger ones up to where none is. */
    const char *smaller[] = {NULL, "2M", "1M", "512K", "256K", "128K", "64K", "32K", "16K"};
    const char *larger[] = {NULL, "8M", "16M", "32M", "64M", "128M", "256M", "512M", "1G"};
    const char **buffers = smaller;
    const char *none_lost = NULL;
    for (size_t b = 0; b < sizeof smaller / sizeof smaller[0]; ++b) {
        double made;
        if (run(ATTACH, 1, buffers[b], file, &made, &written, &lost) != 0 || made < 0) {
            fprintf(stderr, "bench_attach: a burst failed\n");
            return 1;
        }
        const char *size = buffers[b] != NULL ? buffers[b] : "4M";
        printf("burst buffer=%s made=%.0f written=%ld lost=%ld exact=%s\n", size, made, written,
               lost, (double)(written + lost) == made ? "yes" : "NO");
        fflush(stdout);
        if (b == 0 && lost > 0)
            buffers = larger;
        if (lost == 0)
            none_lost = size;
        if ((buffers == smaller && lost > 0) || (buffers == larger && lost == 0))
            break;
    }
    if (none_lost != NULL)
        printf("burst_none_lost buffer=%s\n", none_lost);
    return 0;
}
