/* SPDX-License-Identifier: MIT */
/*
 * Times two commands as whole processes, in turn, A B A B ..., after one
 * warm-up run of each, and prints the median wall time of each and the median
 * of the ratios A/B pair by pair (which holds when the machine's speed drifts).
 *   proc_pair [-n RUNS] [-o FILE | -p] -- COMMAND_A ... -- COMMAND_B ...
 * Standard output of both goes to /dev/null, to FILE (truncated before each
 * run), or with -p into a pipe that a cat(1) started with each run reads to
 * /dev/null (the time is then until both have ended); standard input and
 * standard error are /dev/null, so a command that explains itself on standard
 * error is not timed writing to a terminal. Prints one line:
 *   a_s=... b_s=... ratio=... runs=...
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "median.h"

extern char **environ;

static const char *out_file = "/dev/null";
static int use_pipe;

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static pid_t spawn(char **argv, int in, int out, int err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    if (err >= 0)
        posix_spawn_file_actions_adddup2(&fa, err, 2);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &fa, NULL, argv, environ) != 0) {
        perror(argv[0]);
        exit(2);
    }
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

/* Set when a run was ended by a signal or could not start its program. */
static int broken;

static void check(char **argv, int status) {
    if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) >= 126)) {
        fprintf(stderr, "proc_pair: %s: %s %d\n", argv[0],
                WIFSIGNALED(status) ? "killed by signal" : "exit",
                WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
        broken = 1;
    }
}

/* One run of argv: its wall seconds. */
static double run(char **argv) {
    static char *cat[] = {"cat", NULL};
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    int out = use_pipe ? -1 : open(out_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int pipe_fds[2] = {-1, -1};
    if (null < 0 || (!use_pipe && out < 0) || (use_pipe && pipe2(pipe_fds, O_CLOEXEC) != 0)) {
        perror("proc_pair");
        exit(2);
    }
    double t = now_s();
    pid_t reader = use_pipe ? spawn(cat, pipe_fds[0], null, -1) : 0;
    pid_t pid = spawn(argv, null, use_pipe ? pipe_fds[1] : out, null);
    if (use_pipe) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    } else {
        close(out);
    }
    int status;
    waitpid(pid, &status, 0);
    int reader_status = 0;
    if (use_pipe)
        waitpid(reader, &reader_status, 0);
    t = now_s() - t;
    check(argv, status);
    check(cat, reader_status);
    close(null);
    return t;
}

int main(int argc, char **argv) {
    int runs = 21, i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "-n") == 0 && i + 1 < argc)
            runs = atoi(argv[++i]);
        else if (strcmp(argv[i], "-o") == 0 && i + 1 < argc)
            out_file = argv[++i];
        else if (strcmp(argv[i], "-p") == 0)
            use_pipe = 1;
        else
            break;
    }
    char **a = argv + i + 1, **b = NULL;
    for (int j = i + 1; j < argc; ++j)
        if (strcmp(argv[j], "--") == 0) {
            argv[j] = NULL;
            b = argv + j + 1;
            break;
        }
    if (i >= argc || strcmp(argv[i], "--") != 0 || b == NULL || *a == NULL || *b == NULL ||
        runs < 1) {
        fprintf(stderr, "usage: proc_pair [-n RUNS] [-o FILE | -p] -- A ... -- B ...\n");
        return 2;
    }
    double *ta = malloc(sizeof(double) * (size_t)runs), *tb = malloc(sizeof(double) * (size_t)runs);
    double *ratio = malloc(sizeof(double) * (size_t)runs);
    run(a);
    run(b);
    for (int r = 0; r < runs; ++r) {
        ta[r] = run(a);
        tb[r] = run(b);
        ratio[r] = ta[r] / tb[r];
    }
    double ma = median(ta, runs), mb = median(tb, runs), mr = median(ratio, runs);
    printf("a_s=%.6f b_s=%.6f ratio=%.4f runs=%d\n", ma, mb, mr, runs);
    return broken ? 3 : 0;
}
