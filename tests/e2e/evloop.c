/* SPDX-License-Identifier: MIT */
/*
 * A program built against the installed header alone: it reads the handle's
 * Descriptor, waits on it with epoll, and hands the channel to a program it
 * executes after clearing FD_CLOEXEC. Run on a host whose highest channel is a
 * FIFO (a loopback): evloop SCENARIO (the scenario's name is not used).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tavci64.h>

static int failures;
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond);                             \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

/* Events epoll reports on fd within timeout_ms. */
static int ready_within(int ep, int fd, int timeout_ms) {
    struct epoll_event ev;
    int n;
    do {
        n = epoll_wait(ep, &ev, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    return n == 1 && ev.data.fd == fd ? 1 : n;
}

/* The executed program: one message on the descriptor it was handed. */
static int handed(const char *fd_text) {
    const int fd = atoi(fd_text);
    if (fcntl(fd, F_GETFD) == -1)
        return 3; /* not handed on: FD_CLOEXEC closed it */
    return write(fd, "handed", 6) == 6 ? 0 : 4;
}

/* Runs this program as the handed one, with fd; its exit status. */
static int run_handed(const char *self, int fd) {
    char text[16];
    snprintf(text, sizeof text, "%d", fd);
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        execl(self, self, "handed", text, (char *)NULL);
        _exit(127);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "handed") == 0)
        return handed(argv[2]);
    TavCiTestFlag = 0;
    TavCiHandle *h = NULL;
    if (TavCiInitialize(NULL) != 0 || TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL) != 0) {
        fprintf(stderr, "no channel\n");
        return 1;
    }
    const int fd = h->Descriptor;
    char path[64], link[256];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(path, link, sizeof link - 1);
    link[n > 0 ? n : 0] = '\0';
    CHECK(strstr(link, "d0ccb15") != NULL); /* the channel's own file */

    /* Readable in epoll exactly while a message waits. */
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    CHECK(ep >= 0 && epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0);
    CHECK(ready_within(ep, fd, 0) == 0);
    int err = -1;
    CHECK(TavCiSend(h, "ping", 4, &err, NULL) == 4 && err == 0);
    CHECK(ready_within(ep, fd, 1000) == 1);
    char buf[16] = {0};
    CHECK(TavCiRecv(h, buf, sizeof buf, &err, NULL) == 4 && err == 0 &&
          memcmp(buf, "ping", 4) == 0);
    CHECK(ready_within(ep, fd, 0) == 0);
    close(ep);

    /* Closed on exec as the library opens it, handed on once FD_CLOEXEC is cleared. */
    CHECK(fcntl(fd, F_GETFD) == FD_CLOEXEC);
    CHECK(run_handed(argv[0], fd) == 3);
    CHECK(fcntl(fd, F_SETFD, 0) == 0);
    CHECK(run_handed(argv[0], fd) == 0);
    uint64_t wait = 1000;
    memset(buf, 0, sizeof buf);
    CHECK(TavCiRecv(h, buf, sizeof buf, &err, &wait) == 6 && err == 0 &&
          memcmp(buf, "handed", 6) == 0);

    TavCiClose(h);
    CHECK(fcntl(fd, F_GETFD) == -1);
    printf("evloop: %s\n", failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
