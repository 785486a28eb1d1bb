/* SPDX-License-Identifier: MIT */
#define _GNU_SOURCE
#include "launch.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* What the tool passes on to the program it waits for. */
static const int passed_on[] = {SIGHUP, SIGTERM, SIGUSR1, SIGUSR2};
#define PASSED_ON (sizeof passed_on / sizeof passed_on[0])

/* Shared between tool_launch and the handler pass_on: the child being waited for, or 0 when there
   is none. */
static volatile pid_t program_pid;

static void pass_on(int sig) {
    /* kill may change errno, and the handler can run just before tool_launch tests errno after
       waitpid, so the old value is put back. */
    const int saved = errno;
    /* The test matters because kill(0, sig) would signal this tool's whole process group. */
    if (program_pid > 0)
        kill(program_pid, sig);
    errno = saved;
}

int tool_launch(const char *who, char **argv, void (*prepare)(void *context), void *context) {
    struct sigaction ignore, forward, old_int, old_quit, old[PASSED_ON];
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    forward = ignore;
    forward.sa_handler = pass_on;
    forward.sa_flags = SA_RESTART;
    /* The signals passed on are held until the program's id is known, so that
     * none is lost in between; the program starts with them as they were. */
    sigset_t held, mask;
    sigemptyset(&held);
    for (size_t k = 0; k < PASSED_ON; ++k)
        sigaddset(&held, passed_on[k]);
    sigprocmask(SIG_BLOCK, &held, &mask);
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    for (size_t k = 0; k < PASSED_ON; ++k)
        sigaction(passed_on[k], &forward, &old[k]);
    /* fork copies unwritten stdio buffers; emptying them first keeps that text from being held
       twice. */
    fflush(NULL);
    const pid_t pid = fork();
    if (pid == 0) {
        /* Ignored signals stay ignored across exec, so the old dispositions must return here or
           the program would be deaf to Ctrl-C. They go back before the mask opens, so pass_on
           never runs in the child. */
        sigaction(SIGINT, &old_int, NULL);
        sigaction(SIGQUIT, &old_quit, NULL);
        for (size_t k = 0; k < PASSED_ON; ++k)
            sigaction(passed_on[k], &old[k], NULL);
        sigprocmask(SIG_SETMASK, &mask, NULL);
        if (prepare != NULL)
            prepare(context);
        execvp(argv[0], argv);
        const int err = errno;
        fprintf(stderr, "%s: cannot run %s: %s\n", who, argv[0], strerror(err));
        /* _exit skips the exit handlers and stdio flushing inherited from the parent. */
        _exit(err == ENOENT ? 127 : 126);
    }
    const int fork_error = errno;
    int status = 0;
    if (pid > 0) {
        program_pid = pid;
        /* Signals held since before the fork are delivered here, and pass_on already has the id to
           send them to. */
        sigprocmask(SIG_SETMASK, &mask, NULL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            ;
        /* A signal arriving from here on stays pending until the caller's own handlers are back. */
        sigprocmask(SIG_BLOCK, &held, NULL);
        program_pid = 0;
    }
    sigaction(SIGINT, &old_int, NULL);
    sigaction(SIGQUIT, &old_quit, NULL);
    for (size_t k = 0; k < PASSED_ON; ++k)
        sigaction(passed_on[k], &old[k], NULL);
    sigprocmask(SIG_SETMASK, &mask, NULL);
    if (pid < 0) {
        fprintf(stderr, "%s: cannot start %s: %s\n", who, argv[0], strerror(fork_error));
        return 126;
    }
    /* A program ended by SIGTERM, signal 15, gives 143. */
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int tool_become(const char *who, char **argv) {
    fflush(NULL);
    execv(argv[0], argv);
    const int err = errno;
    fprintf(stderr, "%s: cannot run %s: %s\n", who, argv[0], strerror(err));
    return err == ENOENT ? 127 : 126;
}
