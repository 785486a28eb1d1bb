/* SPDX-License-Identifier: MIT */
/*
 * The shared simulated adapter from C: this test hosts it, and processes it
 * forks (which reach it as any process of a run does) use it at the same time.
 *   shared_test                    every case
 *   shared_test CASE [PROCESSES]   one of them; PROCESSES: tests/sim/processes.c,
 *                                  which some cases run on the adapter preloaded
 */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "../allocated.h"
#include "tavci64-sim.h"

static int failed;

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: %s: failed: %s\n", __FILE__, __LINE__, __func__, #cond);       \
            failed = 1;                                                                            \
        }                                                                                          \
    } while (0)

static int64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* A forked child that runs fn and exits with its result. */
static pid_t child(int (*fn)(void *), void *arg) {
    fflush(NULL);
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn(arg));
    return pid;
}

static int exit_status(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* Whether some log line holds every one of the texts. */
static int logged(const char *a, const char *b) {
    for (size_t i = 0; i < tavci_sim_log_size(); ++i) {
        const char *line = tavci_sim_log_line(i);
        if (strstr(line, a) != NULL && (b == NULL || strstr(line, b) != NULL))
            return 1;
    }
    return 0;
}

static size_t lines_with(const char *text) {
    size_t n = 0;
    for (size_t i = 0; i < tavci_sim_log_size(); ++i)
        n += strstr(tavci_sim_log_line(i), text) != NULL;
    return n;
}

static void start(void) {
    tavci_sim_reset();
    CHECK(tavci_sim_host_start() == 0);
    CHECK(tavci_sim_host_socket() != NULL);
}

/* Creator and opener by key ------------------------------------------------- */

struct pipe_pair {
    int fds[2];
};

/* Creates a shared channel, hands its key on, and waits for what the opener sends. */
static int creator(void *arg) {
    struct pipe_pair *p = arg;
    TavCiHandle *h;
    TavCiKey key;
    if (TavCiInitialize(NULL) != 0 || TavCiCreate(&key, &h, 0, 0, 0, 0, 0, NULL) != 0)
        return 10;
    if (write(p->fds[1], &key, sizeof key) != sizeof key)
        return 11;
    char got[16] = "";
    int err;
    uint64_t wait = 5000;
    int64_t n = TavCiRecv(h, got, sizeof got, &err, &wait);
    if (err != 0 || n != 4 || memcmp(got, "ping", 4) != 0)
        return 12;
    TavCiClose(h);
    return 0;
}

static int opener(void *arg) {
    struct pipe_pair *p = arg;
    TavCiKey key;
    if (read(p->fds[0], &key, sizeof key) != sizeof key)
        return 20;
    TavCiHandle *h;
    if (TavCiInitialize(NULL) != 0 || TavCiOpen(&key, &h) != 0)
        return 21;
    int err;
    int64_t n = TavCiSend(h, "ping", 4, &err, NULL);
    TavCiClose(h);
    return n == 4 && err == 0 ? 0 : 22;
}

static void key_share(void) {
    start();
    tavci_sim_set_responder(NULL, NULL);
    struct pipe_pair p;
    CHECK(pipe(p.fds) == 0);
    pid_t a = child(creator, &p), b = child(opener, &p);
    /* The test plays the adapter: what the opener sent reaches the creator. */
    char message[16];
    int64_t n = -1;
    for (int64_t until = now_ms() + 10000; n < 0 && now_ms() < until; usleep(1000))
        n = tavci_sim_take_sent(15, message, sizeof message);
    CHECK(n == 4 && memcmp(message, "ping", 4) == 0);
    CHECK(tavci_sim_queue_message(15, message, 4) == 0);
    CHECK(exit_status(a) == 0);
    CHECK(exit_status(b) == 0);
    char a_open[64], b_open[64];
    snprintf(a_open, sizeof a_open, "[%d] open /dev/zukel/d0ccb15 RDWR =", (int)a);
    snprintf(b_open, sizeof b_open, "[%d] open /dev/zukel/d0ccb15 RDWR =", (int)b);
    CHECK(logged(a_open, NULL));
    CHECK(logged(b_open, NULL));
    CHECK(tavci_sim_open_descriptors() == 0);
    close(p.fds[0]);
    close(p.fds[1]);
    tavci_sim_host_stop();
}

/* An exclusive channel across processes, and a SIGKILLed holder ----------- */

static int holder(void *arg) {
    struct pipe_pair *p = arg;
    TavCiHandle *h;
    if (TavCiInitialize(NULL) != 0 || TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL) != 0)
        return 30;
    char ok = 1;
    if (write(p->fds[1], &ok, 1) != 1)
        return 31;
    pause(); /* until killed */
    return 32;
}

static void killed_holder(void) {
    start();
    struct pipe_pair p;
    CHECK(pipe(p.fds) == 0);
    pid_t pid = child(holder, &p);
    char ok;
    CHECK(read(p.fds[0], &ok, 1) == 1);
    TavCiHandle *h;
    CHECK(TavCiInitialize(NULL) == 0);
    /* Held by the other process: the scan moves past channel 15. */
    char me[64];
    snprintf(me, sizeof me, "[%d] open /dev/zukel/d0ccb", (int)getpid());
    CHECK(TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL) == 0);
    CHECK(logged(me, "15 RDWR|EXCL = EBUSY") && logged(me, "14 RDWR|EXCL = 4"));
    TavCiClose(h);
    kill(pid, SIGKILL);
    CHECK(exit_status(pid) == 128 + SIGKILL);
    char ended[64];
    snprintf(ended, sizeof ended, "[%d] process ended; its channels close", (int)pid);
    CHECK(logged(ended, NULL));
    tavci_sim_clear_log();
    CHECK(TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL) == 0);
    CHECK(logged(me, "15 RDWR|EXCL = 3"));
    TavCiClose(h);
    CHECK(tavci_sim_open_descriptors() == 0);
    close(p.fds[0]);
    close(p.fds[1]);
    tavci_sim_host_stop();
}

/* A wait answered by the test ------------------------------------------------ */

struct waited {
    int err;
    int64_t ms;
    char data[8];
};

static int waiter(void *arg) {
    struct pipe_pair *p = arg;
    TavCiHandle *h;
    TavCiKey key;
    struct waited w = {-1, 0, ""};
    if (TavCiInitialize(NULL) != 0 || TavCiCreate(&key, &h, 0, 0, 0, 0, 0, NULL) != 0)
        return 40;
    char ready = 1;
    if (write(p->fds[1], &ready, 1) != 1)
        return 41;
    uint64_t wait = 2000;
    int64_t started = now_ms();
    TavCiRecv(h, w.data, sizeof w.data - 1, &w.err, &wait);
    w.ms = now_ms() - started;
    TavCiClose(h);
    return write(p->fds[1], &w, sizeof w) == sizeof w ? 0 : 42;
}

static void answered_wait(void) {
    start();
    struct pipe_pair p;
    CHECK(pipe(p.fds) == 0);
    pid_t pid = child(waiter, &p);
    char ready;
    CHECK(read(p.fds[0], &ready, 1) == 1);
    usleep(100 * 1000);
    CHECK(tavci_sim_queue_message(15, "reply", 5) == 0);
    struct waited w;
    CHECK(read(p.fds[0], &w, sizeof w) == sizeof w);
    CHECK(exit_status(pid) == 0);
    CHECK(w.err == 0 && strcmp(w.data, "reply") == 0);
    /* Woken by the message, not by the end of the 2 s. */
    CHECK(w.ms >= 100 && w.ms < 2000);
    char polled[64];
    snprintf(polled, sizeof polled, "[%d] poll 3 2000 = 1", (int)pid);
    CHECK(logged(polled, NULL));
    close(p.fds[0]);
    close(p.fds[1]);
    tavci_sim_host_stop();
}

/* The host killed while a program waits ------------------------------------- */

static int hosting_child(void *arg) {
    struct pipe_pair *p = arg;
    if (tavci_sim_host_start() != 0)
        return 50;
    /* A killed host leaves its socket behind: the test removes it. */
    char path[108] = "";
    snprintf(path, sizeof path, "%s", tavci_sim_host_socket());
    if (write(p->fds[1], path, sizeof path) != sizeof path)
        return 52;
    pid_t program = child(waiter, p);
    (void)program;
    pause(); /* until killed */
    return 51;
}

static void killed_host(void) {
    tavci_sim_reset();
    struct pipe_pair p;
    CHECK(pipe(p.fds) == 0);
    pid_t host = child(hosting_child, &p);
    char path[108], ready;
    CHECK(read(p.fds[0], path, sizeof path) == sizeof path);
    CHECK(read(p.fds[0], &ready, 1) == 1);
    kill(host, SIGKILL);
    CHECK(exit_status(host) == 128 + SIGKILL);
    struct waited w;
    CHECK(read(p.fds[0], &w, sizeof w) == sizeof w);
    CHECK(w.err == TAVCI_CHANNEL_DISCONNECTED);
    CHECK(w.ms < 2000);
    path[sizeof path - 1] = '\0';
    CHECK(unlink(path) == 0);
    *strrchr(path, '/') = '\0';
    CHECK(rmdir(path) == 0);
    close(p.fds[0]);
    close(p.fds[1]);
}

/* What is not the protocol --------------------------------------------------- */

static int raw_connection(void) {
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    snprintf(address.sun_path, sizeof address.sun_path, "%s", tavci_sim_host_socket());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) != 0)
        return -1;
    return fd;
}

static int exchange_in_child(void *arg) {
    (void)arg;
    TavCiHandle *h;
    if (TavCiInitialize(NULL) != 0 || TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL) != 0)
        return 60;
    int err;
    char got[8];
    uint64_t wait = 1000;
    TavCiSend(h, "echo", 4, &err, NULL);
    int64_t n = TavCiRecv(h, got, sizeof got, &err, &wait);
    TavCiClose(h);
    return n == 4 && err == 0 && memcmp(got, "echo", 4) == 0 ? 0 : 61;
}

static void bad_clients(void) {
    start();
    /* Bytes of another protocol. */
    int fd = raw_connection();
    CHECK(fd >= 0);
    CHECK(send(fd, "GET / HTTP/1.0\r\n\r\n", 18, 0) == 18);
    char byte;
    CHECK(recv(fd, &byte, 1, 0) == 0); /* closed on it */
    close(fd);
    /* A request whose message never comes: its first bytes, then the end. */
    fd = raw_connection();
    uint32_t header[12] = {0x31536154u, 1 /* hello */};
    CHECK(send(fd, header, sizeof header, 0) == sizeof header);
    CHECK(recv(fd, header, sizeof header, 0) > 0);
    uint32_t cut[12] = {0x31536154u, 8 /* write */, (uint32_t)getpid(), 3};
    cut[8] = 4;     /* length */
    cut[11] = 4000; /* payload */
    CHECK(send(fd, cut, sizeof cut, 0) == sizeof cut);
    close(fd);
    /* A wait's time-out at the edges of its 64 bits: the longest there is, or none. */
    static const uint32_t timeouts[][2] = {{0xffffffffu, 0x7fffffffu}, {0, 0x80000000u}};
    for (size_t i = 0; i < sizeof timeouts / sizeof timeouts[0]; ++i) {
        fd = raw_connection();
        header[0] = 0x31536154u, header[1] = 1 /* hello */;
        CHECK(send(fd, header, sizeof header, 0) == sizeof header);
        CHECK(recv(fd, header, sizeof header, 0) > 0);
        static const char path[] = "/dev/zukel/d0ccb15";
        uint32_t open_request[12 + sizeof path / 4 + 1] = {
            0x31536154u, 5 /* open */, (uint32_t)getpid(), 0, 0, 0, 2 /* RDWR */};
        open_request[11] = sizeof path - 1;
        memcpy(&open_request[12], path, sizeof path - 1);
        const size_t n = 48 + sizeof path - 1;
        CHECK(send(fd, open_request, n, 0) == (ssize_t)n);
        int32_t reply[8];
        CHECK(recv(fd, reply, sizeof reply, 0) == sizeof reply && reply[2] >= 0);
        uint32_t wait[12] = {0x31536154u, 9 /* poll */, (uint32_t)getpid(), (uint32_t)reply[2]};
        wait[6] = timeouts[i][0], wait[7] = timeouts[i][1];
        CHECK(send(fd, wait, sizeof wait, 0) == sizeof wait);
        struct pollfd answered = {fd, POLLIN, 0};
        CHECK(poll(&answered, 1, 200) == 0); /* still waiting */
        close(fd);
    }
    /* Others go on as before. */
    CHECK(exit_status(child(exchange_in_child, NULL)) == 0);
    CHECK(lines_with(
              "not a request of the shared adapter (a message of the wrong size, 18 bytes)") == 1);
    CHECK(lines_with("a request was cut off: 0 of its 4000 bytes came") == 1);
    CHECK(tavci_sim_open_descriptors() == 0);
    tavci_sim_host_stop();
}

/* The hosting process lowers its own descriptor limit below what it holds, so
 * that the host has none to take a connection with, not even its reserve, and
 * then raises it again: a process that connected meanwhile is served after. */
static int delayed_exchange(void *arg) {
    usleep(100 * 1000); /* until the host is out of descriptors */
    return exchange_in_child(arg);
}

static void starved_host(void) {
    start();
    struct rlimit was, none;
    CHECK(getrlimit(RLIMIT_NOFILE, &was) == 0);
    const pid_t pid = child(delayed_exchange, NULL);
    none = was;
    none.rlim_cur = 3; /* standard input, output and error */
    CHECK(setrlimit(RLIMIT_NOFILE, &none) == 0);
    usleep(400 * 1000);
    CHECK(setrlimit(RLIMIT_NOFILE, &was) == 0);
    int status = -1;
    for (int64_t until = now_ms() + 5000; now_ms() < until; usleep(1000)) {
        int s;
        if (waitpid(pid, &s, WNOHANG) == pid) {
            status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
            break;
        }
    }
    if (status == -1) {
        kill(pid, SIGKILL);
        exit_status(pid);
    }
    CHECK(status == 0);
    CHECK(logged("out of descriptors: new processes wait until one ends", NULL));
    CHECK(tavci_sim_open_descriptors() == 0);
    tavci_sim_host_stop();
}

/* Connections that never say a word, more than the host has descriptors for:
 * turning them away does not hold up the others, whose calls are answered at
 * once (refused while the crowd is there, served after). */
enum { kSilent = 300 };

static int silent_crowd(void *arg) {
    const int *pipe_fds = arg;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (int i = 0; i < kSilent; ++i) {
        struct sockaddr_un address = {.sun_family = AF_UNIX};
        snprintf(address.sun_path, sizeof address.sun_path, "%s", getenv("TAVCI_SIM_SHARED"));
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return 1;
        connect(fd, (struct sockaddr *)&address, sizeof address); /* queued, or refused */
    }
    char byte = 1;
    if (write(pipe_fds[1], &byte, 1) != 1 || read(pipe_fds[0], &byte, 1) != 1)
        return 2;
    return 0; /* its connections close as it ends */
}

static int initialize_in_child(void *arg) {
    (void)arg;
    return TavCiInitialize(NULL);
}

static void silent_connections(void) {
    start();
    int to_crowd[2], from_crowd[2];
    CHECK(pipe(to_crowd) == 0 && pipe(from_crowd) == 0);
    struct rlimit was, low;
    CHECK(getrlimit(RLIMIT_NOFILE, &was) == 0);
    low = was;
    low.rlim_cur = 48;
    CHECK(setrlimit(RLIMIT_NOFILE, &low) == 0);
    const int crowd_fds[2] = {to_crowd[0], from_crowd[1]};
    const pid_t crowd = child(silent_crowd, (void *)crowd_fds);
    char byte;
    CHECK(read(from_crowd[0], &byte, 1) == 1);
    const int64_t began = now_ms();
    CHECK(exit_status(child(initialize_in_child, NULL)) == 2); /* turned away: no adapter */
    const int64_t took = now_ms() - began;
    CHECK(took < 1000);
    CHECK(write(to_crowd[1], &byte, 1) == 1);
    CHECK(exit_status(crowd) == 0);
    CHECK(setrlimit(RLIMIT_NOFILE, &was) == 0);
    CHECK(exit_status(child(exchange_in_child, NULL)) == 0);
    if (took >= 1000)
        fprintf(stderr, "silent-connections: a call waited %lld ms\n", (long long)took);
    for (int i = 0; i < 2; ++i)
        close(to_crowd[i]), close(from_crowd[i]);
    CHECK(tavci_sim_open_descriptors() == 0);
    tavci_sim_host_stop();
}

/* A responder that ends the hosting as it answers: on the host's own thread that
 * does nothing, and the host goes on serving. */
static void stop_and_echo(void *context, int channel, const void *message, size_t length) {
    tavci_sim_host_stop();
    tavci_sim_echo(context, channel, message, length);
}

static void stopped_from_responder(void) {
    start();
    tavci_sim_set_responder(stop_and_echo, NULL);
    CHECK(exit_status(child(exchange_in_child, NULL)) == 0);
    CHECK(tavci_sim_host_socket() != NULL);
    CHECK(exit_status(child(exchange_in_child, NULL)) == 0);
    CHECK(tavci_sim_open_descriptors() == 0);
    tavci_sim_host_stop();
    CHECK(tavci_sim_host_socket() == NULL);
}

/* A channel file that is not there is absent for a process of the run as for
 * the host: the search for a free channel starts at the highest one present. */
static void absent_channels(void) {
    start();
    CHECK(tavci_sim_configure("count=64,channels=0-7") == 0);
    CHECK(exit_status(child(exchange_in_child, NULL)) == 0);
    CHECK(logged("stat /dev/zukel/d0ccb63 = ENOENT", NULL));
    CHECK(!logged("open /dev/zukel/d0ccb63", NULL));
    CHECK(logged("open /dev/zukel/d0ccb7 ", NULL));
    CHECK(tavci_sim_open_descriptors() == 0);
    tavci_sim_host_stop();
}

/* A child forked from a process of the run holds its parent's channels ------ */

static int forking_holder(void *arg) {
    (void)arg;
    TavCiHandle *h;
    if (TavCiInitialize(NULL) != 0 || TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL) != 0)
        return 70;
    pid_t grandchild = child(exchange_in_child, NULL);
    if (exit_status(grandchild) != 0)
        return 71;
    /* The inherited descriptor works in a child; and closing it there leaves the parent's. */
    fflush(NULL);
    pid_t user = fork();
    if (user == 0) {
        int err;
        char got[8];
        uint64_t wait = 1000;
        TavCiSend(h, "fork", 4, &err, NULL);
        int64_t n = TavCiRecv(h, got, sizeof got, &err, &wait);
        TavCiClose(h);
        _exit(n == 4 && err == 0 ? 0 : 1);
    }
    if (exit_status(user) != 0)
        return 72;
    int err;
    TavCiSend(h, "mine", 4, &err, NULL);
    TavCiClose(h);
    return err == 0 ? 0 : 73;
}

static void forked_children(void) {
    start();
    CHECK(exit_status(child(forking_holder, NULL)) == 0);
    CHECK(tavci_sim_open_descriptors() == 0);
    tavci_sim_host_stop();
}

/* Messages of every length at the edges of what one message of the socket carries ---------- */

static const size_t lengths[] = {0, 1, 65536 - 48, 65536 - 47, 65536, 65536 * 3, 1u << 20};

static int big_messages_in_child(void *arg) {
    (void)arg;
    TavCiHandle *h;
    if (TavCiInitialize(NULL) != 0 || TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL) != 0)
        return 80;
    size_t most = (1u << 20) + 1;
    unsigned char *out = malloc(most), *in = malloc(most + 16);
    for (size_t i = 0; i < most; ++i)
        out[i] = (unsigned char)(i * 7 + i / 251);
    int result = 0;
    for (size_t i = 0; i < sizeof lengths / sizeof lengths[0] && result == 0; ++i) {
        int err;
        uint64_t wait = 1000;
        memset(in, 0xee, lengths[i] + 16);
        int64_t sent = TavCiSend(h, out, lengths[i], &err, NULL);
        if (sent != (int64_t)lengths[i] || err != 0)
            result = 81;
        /* A buffer larger than the message: only the message is written. */
        int64_t got = TavCiRecv(h, in, lengths[i] + 16, &err, &wait);
        if (got != (int64_t)lengths[i] || err != 0 || memcmp(in, out, lengths[i]) != 0 ||
            in[lengths[i]] != 0xee)
            result = 82;
    }
    /* One byte past the longest message the driver takes. */
    int err;
    if (result == 0 &&
        (TavCiSend(h, out, most, &err, NULL) != -1 || err != TAVCI_CHANNEL_DISCONNECTED))
        result = 83;
    /* A capacity smaller than the message: the start of it, and nothing past the buffer. */
    if (result == 0) {
        uint64_t wait = 1000;
        TavCiSend(h, out, 70000, &err, NULL);
        memset(in, 0xee, 100);
        if (TavCiRecv(h, in, 10, &err, &wait) != 10 || memcmp(in, out, 10) != 0 || in[10] != 0xee)
            result = 84;
    }
    free(out);
    free(in);
    TavCiClose(h);
    return result;
}

static void big_messages(void) {
    start();
    CHECK(exit_status(child(big_messages_in_child, NULL)) == 0);
    CHECK(logged("write 3 1048577 = EMSGSIZE", NULL));
    CHECK(tavci_sim_open_descriptors() == 0);
    tavci_sim_host_stop();
}

/* A long run: the host's memory stays as it was after the first round ----- */

enum { kCycleProcesses = 16, kCyclesPerRound = 20000 };

/* A sanitizer keeps freed memory aside for a while: there the host's resident
 * memory says nothing of what it holds, and only the log is checked. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RESIDENT_COMPARED 0
#else
#define RESIDENT_COMPARED 1
#endif

static int cycles_in_child(void *arg) {
    const int cycles = *(const int *)arg;
    TavCiHandle *h;
    if (TavCiInitialize(NULL) != 0 || TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL) != 0)
        return 90;
    int result = 0;
    for (int i = 0; i < cycles && result == 0; ++i) {
        int err;
        char got[8];
        uint64_t wait = 1000;
        if (TavCiSend(h, "cycle", 5, &err, NULL) != 5 ||
            TavCiRecv(h, got, sizeof got, &err, &wait) != 5)
            result = 91;
    }
    TavCiClose(h);
    return result;
}

/* Resident pages of this process, the host. */
static long resident_kib(void) {
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == NULL || fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = -1;
    if (f != NULL)
        fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

static void cycles_round(void) {
    int cycles = kCyclesPerRound / kCycleProcesses;
    pid_t pids[kCycleProcesses];
    for (int i = 0; i < kCycleProcesses; ++i)
        pids[i] = child(cycles_in_child, &cycles);
    for (int i = 0; i < kCycleProcesses; ++i)
        CHECK(exit_status(pids[i]) == 0);
}

static void long_run(void) {
    start();
    /* The log is filled first, every slot it has (twice the lines it shows),
     * by this process's own calls: the rounds compare what else the host keeps. */
    int fill = TAVCI_SIM_LOG_LINES;
    CHECK(cycles_in_child(&fill) == 0);
    cycles_round();
    const long after_one = resident_kib();
    cycles_round();
    const long after_two = resident_kib();
    printf("host resident after round 1: %ld KiB, after round 2: %ld KiB\n", after_one, after_two);
    CHECK(after_one > 0 && (!RESIDENT_COMPARED || after_two - after_one < 1024));
    /* The log holds the last lines and counts the rest. */
    CHECK(tavci_sim_log_size() == TAVCI_SIM_LOG_LINES);
    CHECK(tavci_sim_log_dropped() > 2 * kCyclesPerRound);
    CHECK(tavci_sim_open_descriptors() == 0);
    tavci_sim_host_stop();
}

/* Bursts through the host: order kept, the room given back ---------------- */

enum { kBurst = 1000 };

/* Takes the burst the host queued, then sends one of its own, every message
 * its number. */
static int burst_in_child(void *arg) {
    const int n = *(const int *)arg;
    TavCiHandle *h;
    if (TavCiInitialize(NULL) != 0 || TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL) != 0)
        return 100;
    int result = 0, err;
    for (int i = 0; i < n && result == 0; ++i) {
        int got = -1;
        if (TavCiRecv(h, &got, sizeof got, &err, NULL) != sizeof got || got != i)
            result = 101;
    }
    for (int i = 0; i < n && result == 0; ++i)
        if (TavCiSend(h, &i, sizeof i, &err, NULL) != sizeof i)
            result = 102;
    TavCiClose(h);
    return result;
}

static void burst_round(int n) {
    for (int i = 0; i < n; ++i)
        CHECK(tavci_sim_queue_message(15, &i, sizeof i) == 0);
    CHECK(tavci_sim_queued_count(15) == (size_t)n);
    CHECK(exit_status(child(burst_in_child, &n)) == 0);
    CHECK(tavci_sim_queued_count(15) == 0 && tavci_sim_sent_count(15) == (size_t)n);
    int bad = 0;
    for (int i = 0; i < n; ++i) {
        int got = -1;
        bad += tavci_sim_take_sent(15, &got, sizeof got) != sizeof got || got != i;
    }
    CHECK(bad == 0 && tavci_sim_sent_count(15) == 0);
}

static void bursts(void) {
    start();
    tavci_sim_set_responder(NULL, NULL);
    tavci_sim_set_send_capacity(SIZE_MAX);
    tavci_sim_set_logging(0);
    burst_round(1); /* what the first client leaves the host with */
    const size_t before = allocated_bytes();
    burst_round(kBurst);
    const size_t after = allocated_bytes();
    printf("host allocated before the burst: %zu bytes, after: %zu\n", before, after);
    CHECK(after < before + 16 * 1024);
    CHECK(tavci_sim_open_descriptors() == 0);
    tavci_sim_host_stop();
}

/* Unchanged programs on the adapter, preloaded as the header says --------- */

static const char *program; /* sim_processes, the second argument */

/* Runs the program with args, the shared adapter preloaded, and its standard
 * output in out; its exit status, or -1 when it did not end within 30 s. */
static int run_program(char *const args[], char *out, size_t cap) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return -1;
    fflush(NULL);
    pid_t pid = fork();
    if (pid == 0) {
        /* The program may have as many descriptors as the system lets it. */
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        dup2(pipe_fds[1], 1);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        setenv("LD_PRELOAD", tavci_sim_preload_path(), 1);
        execv(program, args);
        _exit(127);
    }
    close(pipe_fds[1]);
    size_t at = 0;
    struct pollfd reading = {pipe_fds[0], POLLIN, 0};
    for (int64_t until = now_ms() + 30000; at + 1 < cap;) {
        const int64_t left = until - now_ms();
        if (left <= 0 || poll(&reading, 1, (int)left) != 1)
            break;
        ssize_t n = read(pipe_fds[0], out + at, cap - 1 - at);
        if (n <= 0)
            break;
        at += (size_t)n;
    }
    out[at] = '\0';
    close(pipe_fds[0]);
    /* Its output ended, or the time ran out: it ends within a second, or is killed. */
    for (int64_t until = now_ms() + 1000; now_ms() < until; usleep(1000)) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    kill(pid, SIGKILL);
    exit_status(pid);
    return -1;
}

/* 1,100 processes, and 1,100 threads of one, wait in Recv at once: every one is
 * served, and its wait runs out as the adapter sends nothing. */
static void waiters(void) {
    /* A connection each, in the host and in the program of threads. */
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 1100 + 64) {
        printf("SKIP: a hard descriptor limit below 1164 (ulimit -Hn)\n");
        if (getenv("CI") == NULL || strcmp(getenv("CI"), "true") != 0)
            exit(77);
        failed = 1;
        return;
    }
    static const struct {
        const char *how;
        const char *out;
    } table[] = {
        {"waiters", "21 x1100\nall at once\nthen 21\n"},
        {"threads", "21 x1100\nall at once\nthen 21\n"},
    };
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
        start();
        tavci_sim_set_responder(NULL, NULL);
        char *args[] = {"sim_processes", (char *)table[i].how, "1100", "2000", NULL};
        char out[256];
        CHECK(run_program(args, out, sizeof out) == 0);
        if (strcmp(out, table[i].out) != 0) {
            fprintf(stderr, "%s: got \"%s\"\n", table[i].how, out);
            failed = 1;
        }
        CHECK(tavci_sim_open_descriptors() == 0);
        tavci_sim_host_stop();
    }
}

/* A host out of descriptors turns connections away: each such call fails with
 * a status of its own (a Recv's, at once), and the process goes on. */
static void turned_away(void) {
    start();
    tavci_sim_set_responder(NULL, NULL);
    struct rlimit was, low;
    CHECK(getrlimit(RLIMIT_NOFILE, &was) == 0);
    low = was;
    low.rlim_cur = 48;
    CHECK(setrlimit(RLIMIT_NOFILE, &low) == 0);
    char *args[] = {"sim_processes", "threads", "100", "1000", NULL};
    char out[256];
    CHECK(run_program(args, out, sizeof out) == 0);
    CHECK(setrlimit(RLIMIT_NOFILE, &was) == 0);
    if (strncmp(out, "21 x100\n", 8) != 0 || strstr(out, "then 21\n") == NULL) {
        fprintf(stderr, "turned-away: got \"%s\"\n", out);
        failed = 1;
    }
    CHECK(logged("out of descriptors: a connection was turned away", NULL));
    CHECK(tavci_sim_open_descriptors() == 0);
    tavci_sim_host_stop();
}

/* A process out of descriptors of its own: its calls are refused one by one,
 * and a channel it closes meanwhile is closed on the host with a later call. */
static void refused(void) {
    start();
    tavci_sim_set_responder(NULL, NULL);
    char *args[] = {"sim_processes", "refused", NULL};
    char out[256];
    CHECK(run_program(args, out, sizeof out) == 0);
    if (strcmp(out, "send 20\nrecv 21\nthen send 0\n") != 0) {
        fprintf(stderr, "refused: got \"%s\"\n", out);
        failed = 1;
    }
    CHECK(!logged("process ended; its channels close", NULL));
    CHECK(tavci_sim_open_descriptors() == 0);
    tavci_sim_host_stop();
}

static const struct {
    const char *name;
    void (*fn)(void);
} cases[] = {
    {"big-messages", big_messages},
    {"key-share", key_share},
    {"killed-holder", killed_holder},
    {"answered-wait", answered_wait},
    {"killed-host", killed_host},
    {"bad-clients", bad_clients},
    {"starved-host", starved_host},
    {"forked-children", forked_children},
    {"long-run", long_run},
    {"bursts", bursts},
    {"waiters", waiters},
    {"turned-away", turned_away},
    {"refused", refused},
    {"silent-connections", silent_connections},
    {"stopped-from-responder", stopped_from_responder},
    {"absent-channels", absent_channels},
};

int main(int argc, char **argv) {
    int ran = 0;
    program = argc > 2 ? argv[2] : "sim_processes";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        if (argc < 2 || strcmp(argv[1], cases[i].name) == 0) {
            int before = failed;
            cases[i].fn();
            printf("%s: %s\n", cases[i].name, failed == before ? "ok" : "FAILED");
            ++ran;
        }
    if (ran == 0) {
        fprintf(stderr, "shared_test: no case %s\n", argv[1]);
        return 2;
    }
    return failed;
}
