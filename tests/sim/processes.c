/* SPDX-License-Identifier: MIT */
/*
 * A program of several processes, for replays that judge each process against
 * its own records:
 *   processes reexec   exchanges "one", executes itself again, exchanges "two"
 *   processes fork     exchanges "parent"; a forked child exchanges "child" on a
 *                      channel of its own; then the parent exchanges "bye"
 * Each exchange sends its text and expects it back (an echo), and the exit
 * status says whether every reply was right.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <tavci64.h>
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

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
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
