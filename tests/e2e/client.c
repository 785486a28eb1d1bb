/* SPDX-License-Identifier: MIT */
/*
 * End-to-end client: runs one scenario against the installed shared library on
 * real kernel objects that the runner laid out (see run.sh), and checks what
 * the library answers. Prints "ok SCENARIO" or the failed checks; exits 0 only
 * when every check held.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tavci64.h"

static int failures;

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

#define CHECK_EQ(a, b)                                                                             \
    do {                                                                                           \
        long long a_ = (long long)(a), b_ = (long long)(b);                                        \
        if (a_ != b_) {                                                                            \
            fprintf(stderr, "%s:%d: %s is %lld, expected %lld\n", __FILE__, __LINE__, #a, a_, b_); \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

#define CHECK_GE(a, b)                                                                             \
    do {                                                                                           \
        long long a_ = (long long)(a), b_ = (long long)(b);                                        \
        if (a_ < b_) {                                                                             \
            fprintf(stderr, "%s:%d: %s is %lld, expected at least %lld\n", __FILE__, __LINE__, #a, \
                    a_, b_);                                                                       \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

static const char *self;
static const char channel15[] = "/dev/zukel/d0ccb15";

/* Microseconds of the monotonic clock. */
static int64_t now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* Calls fn for each open descriptor but the one listing them, with its file. */
static void each_descriptor(void (*fn)(int fd, const char *file, void *arg), void *arg) {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == NULL) {
        perror("/proc/self/fd");
        ++failures;
        return;
    }
    struct dirent *e;
    while ((e = readdir(dir)) != NULL) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(dir))
            continue;
        char link[300], file[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
        ssize_t n = readlink(link, file, sizeof file - 1);
        file[n > 0 ? n : 0] = '\0';
        fn(atoi(e->d_name), file, arg);
    }
    closedir(dir);
}

static void count_one(int fd, const char *file, void *arg) {
    (void)fd, (void)file;
    ++*(int *)arg;
}

/* The number of descriptors the kernel holds open for this process. */
static int open_descriptors(void) {
    int n = 0;
    each_descriptor(count_one, &n);
    return n;
}

struct lookup {
    const char *file;
    int fd, matches;
};

static void match_one(int fd, const char *file, void *arg) {
    struct lookup *l = arg;
    if (strcmp(file, l->file) == 0) {
        l->fd = fd;
        ++l->matches;
    }
}

/* The (last) descriptor open on file, or -1. */
static int descriptor_of(const char *file) {
    struct lookup l = {file, -1, 0};
    each_descriptor(match_one, &l);
    return l.fd;
}

static void check_flags_one(int fd, const char *file, void *arg) {
    if (strcmp(file, (const char *)arg) != 0)
        return;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    FILE *info = fopen(path, "r");
    unsigned long flags = 0;
    char line[256];
    while (info != NULL && fgets(line, sizeof line, info) != NULL)
        sscanf(line, "flags: %lo", &flags);
    if (info != NULL)
        fclose(info);
    const unsigned long kernel_largefile = 0100000; /* set on every open of a 64-bit process */
    CHECK_EQ(flags & O_CLOEXEC, O_CLOEXEC);
    CHECK_EQ(flags & O_NONBLOCK, 0);
    CHECK_EQ(flags & ~(unsigned long)(O_CLOEXEC | kernel_largefile), O_RDWR);
}

/* Checks the flags the kernel holds for every descriptor open on file: read and
 * write, blocking, closed on exec and nothing else. Returns how many there are. */
static int checked_descriptors(const char *file) {
    each_descriptor(check_flags_one, (void *)file);
    struct lookup l = {file, -1, 0};
    each_descriptor(match_one, &l);
    return l.matches;
}

/* Captures what the library writes to stdout between begin and end. */
static FILE *saved_stdout;
static char *captured;
static size_t captured_size;

static void capture_begin(void) {
    fflush(stdout);
    saved_stdout = stdout;
    stdout = open_memstream(&captured, &captured_size);
}

static const char *capture_end(void) {
    fclose(stdout);
    stdout = saved_stdout;
    return captured;
}

static void check_text(const char *got, const char *expected) {
    if (strcmp(got, expected) != 0) {
        fprintf(stderr, "output differs.\n--- got:\n%s\n--- expected:\n%s\n", got, expected);
        ++failures;
    }
}

static unsigned addr(const void *p) { return (unsigned)(uintptr_t)p; }

/* Creates a shared channel and returns its number, or -1. */
static int64_t created_channel(void) {
    TavCiKey key;
    TavCiHandle *h = NULL;
    if (TavCiCreate(&key, &h, 0, 0, 0, 0, 0, NULL) != 0)
        return -1;
    TavCiClose(h);
    return key.ChannelIndex;
}

static void initialized(void) { CHECK_EQ(TavCiInitialize(NULL), 0); }

/* Initialises and creates a channel for exclusive use. */
static TavCiHandle *exclusive_channel(void) {
    initialized();
    TavCiHandle *h = NULL;
    CHECK_EQ(TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL), 0);
    return h;
}

static void native(void) {
    initialized();
    CHECK_EQ(isVmware, 0);
    CHECK(TavCi == (void *)~(uintptr_t)0);
    CHECK_EQ(created_channel(), 15);
}

static void esxi(void) {
    int context;
    CHECK_EQ(TavCiInitialize(&context), 0);
    CHECK_EQ(isVmware, 1);
    CHECK(TavCi == &context);
    CHECK_EQ(created_channel(), 15);
}

static void both(void) {
    /* The native directory holds channel 7 only, the ESXi one channel 15. */
    initialized();
    CHECK_EQ(isVmware, 0);
    CHECK_EQ(created_channel(), 7);
}

static void neither(void) {
    TavCiTestFlag = 1;
    capture_begin();
    int status = TavCiInitialize(NULL);
    check_text(capture_end(),
               "TavCi: Unable to find Kel deviceTvCiIntialize: Unable to find device ");
    CHECK_EQ(status, 2);
    TavCiHandle *h = (TavCiHandle *)&status;
    CHECK_EQ(TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL), 1);
    CHECK(h == NULL);
}

/* The channel chosen for the count file the runner wrote; E2E_EXPECT names it. */
static void count(void) {
    initialized();
    CHECK_EQ(created_channel(), atoll(getenv("E2E_EXPECT")));
}

/* Channel 15's file is there but does not open: Create takes 14. */
static void refused_highest(void) {
    initialized();
    CHECK_EQ(created_channel(), 14);
}

static void key_share(void) {
    initialized();
    TavCiKey key;
    memset(&key, 0xff, sizeof key);
    TavCiHandle *a = NULL, *b = NULL;
    CHECK_EQ(TavCiCreate(&key, &a, 0, 0, 0, 0, 0, NULL), 0);
    CHECK_EQ(key.ChannelIndex, 15);
    CHECK_EQ(key.Reserved0[0], 0);
    CHECK_EQ(key.Reserved1[7], 0);
    CHECK_EQ(TavCiOpen(&key, &b), 0);
    int err = -1;
    CHECK_EQ(TavCiSend(a, "ping", 4, &err, NULL), 4);
    CHECK_EQ(err, 0);
    char buf[16] = {0};
    uint64_t wait = 500;
    CHECK_EQ(TavCiRecv(b, buf, sizeof buf, &err, &wait), 4);
    CHECK_EQ(err, 0);
    CHECK(memcmp(buf, "ping", 4) == 0);
    TavCiClose(a);
    TavCiClose(b);
}

/* A key naming no channel fails to open and leaves nothing open; only the low
 * 32 bits of its number count. */
static void keys(void) {
    initialized();
    TavCiKey key;
    memset(&key, 0, sizeof key);
    TavCiHandle *h = NULL;
    const int before = open_descriptors();
    static const struct {
        int64_t channel;
        int status;
    } cases[] = {{-1, 1}, {14, 1}, {99, 1}, {0x10000000fll, 0}, {15, 0}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        key.ChannelIndex = cases[i].channel;
        CHECK_EQ(TavCiOpen(&key, &h), cases[i].status);
        CHECK_EQ(open_descriptors(), before + (h != NULL));
        TavCiClose(h);
        CHECK_EQ(open_descriptors(), before);
    }
}

static void send_recv_wait(void) {
    initialized();
    TavCiHandle *h = NULL;
    uint64_t wait = 1000;
    CHECK_EQ(TavCiCreate(NULL, &h, 1, 2, 3, 4, 5, &wait), 0);
    int err = -1;
    CHECK_EQ(TavCiSend(h, "message", 7, &err, &wait), 7);
    CHECK_EQ(err, 0);
    char buf[64];
    CHECK_EQ(TavCiRecv(h, buf, sizeof buf, &err, &wait), 7);
    CHECK_EQ(err, 0);
    CHECK(memcmp(buf, "message", 7) == 0);
    TavCiClose(h);
}

static void recv_timeout(void) {
    TavCiHandle *h = exclusive_channel();
    int err = -1;
    char buf[8];
    uint64_t wait = 20;
    CHECK_EQ(TavCiRecv(h, buf, sizeof buf, &err, &wait), 0);
    CHECK_EQ(err, 21);
    TavCiClose(h);
}

static void counted_attempts(void) {
    /* A null device reports readiness at once, so Create does not trust
     * polling and Recv reads (an empty message) at once instead of waiting. */
    TavCiHandle *h = exclusive_channel();
    int err = -1;
    char buf[8];
    uint64_t wait = 4000;
    CHECK_EQ(TavCiRecv(h, buf, sizeof buf, &err, &wait), 0);
    CHECK_EQ(err, 0);
    CHECK_EQ(TavCiSend(h, "x", 1, &err, NULL), 1);
    CHECK_EQ(err, 0);
    TavCiClose(h);
}

static void write_fails(void) {
    TavCiHandle *h = exclusive_channel();
    int err = -1;
    CHECK_EQ(TavCiSend(h, "x", 1, &err, NULL), -1);
    CHECK_EQ(err, 38);
    TavCiClose(h);
}

static void control_fifo(void) {
    TavCiHandle *h = exclusive_channel();
    int err = -1;
    unsigned char request[64] = {0};
    TavCiTestFlag = 2;
    capture_begin();
    int64_t r = TavCiIoctl(h, request, sizeof request, &err, NULL);
    check_text(capture_end(), "");
    TavCiTestFlag = 0;
    CHECK_EQ(r, -1);
    CHECK_EQ(err, 38);
    TavCiClose(h);
}

/* TAVCITESTFLAG=2: the whole trace of a typical exchange. */
static void trace(void) {
    capture_begin();
    initialized();
    TavCiHandle *h = NULL;
    int status = TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL);
    int send_err = -1, recv_err = -1;
    int64_t sent = TavCiSend(h, "Hi!", 3, &send_err, NULL);
    char reply[4] = {0};
    uint64_t wait = 500;
    int64_t received = TavCiRecv(h, reply, sizeof reply, &recv_err, &wait);
    unsigned name = addr(h);
    TavCiClose(h);
    const char *got = capture_end();
    CHECK_EQ(status, 0);
    CHECK_EQ(sent, 3);
    CHECK_EQ(received, 3);
    CHECK_EQ(send_err, 0);
    CHECK_EQ(recv_err, 0);
    char expected[1024];
    snprintf(expected, sizeof expected,
             "TavCiCreate(Key=0, Handle=%x, SendPackets=0, SendPacketSize=0, RecvPackets=0, "
             "RecvPacketSize=0, Priority=0, WaitTime=0) = 0\n"
             "TavCiSend( Handle=%x, Error=0, WaitTime=0) = 0\n"
             "Length: 3 (0003)\n"
             "0000:\t48 69 21   \n"
             "0000:\t H  i  !   \n"
             "\n"
             "TavCiRecv( Handle=%x, Error=0, WaitTime=500) = 0\n"
             "Length: 4 (0004)\n"
             "0000:\t48 69 21 00   \n"
             "0000:\t H  i  !  .   \n"
             "\n"
             "TavCiClose( Handle=%x) = 0\n",
             name, name, name, name);
    check_text(got, expected);
}

/* Channels open read-write, blocking and closed on exec; exclusively unless keyed
 * (the exclusive flag itself the runner sees in the open call). */
static void open_flags(void) {
    initialized();
    TavCiHandle *a = NULL, *b = NULL, *c = NULL;
    TavCiKey key;
    CHECK_EQ(TavCiCreate(NULL, &a, 0, 0, 0, 0, 0, NULL), 0);
    CHECK_EQ(checked_descriptors(channel15), 1);
    TavCiClose(a);
    CHECK_EQ(TavCiCreate(&key, &b, 0, 0, 0, 0, 0, NULL), 0);
    CHECK_EQ(TavCiOpen(&key, &c), 0);
    CHECK_EQ(checked_descriptors(channel15), 2);
    TavCiClose(b);
    TavCiClose(c);
    CHECK_EQ(checked_descriptors(channel15), 0);
}

/* Lower bounds of the pauses and waits, on the monotonic clock. */
static void waits(void) {
    TavCiHandle *h = exclusive_channel();
    int err = -1;
    char buf[16];
    uint64_t wait = 500;
    int64_t start = now_us();
    CHECK_EQ(TavCiSend(h, "x", 1, &err, NULL), 1);
    CHECK_GE(now_us() - start, 1000);
    start = now_us();
    CHECK_EQ(TavCiRecv(h, buf, sizeof buf, &err, &wait), 1);
    CHECK_GE(now_us() - start, 1000);
    static const uint64_t waits_ms[] = {1, 2, 30};
    for (size_t i = 0; i < sizeof waits_ms / sizeof waits_ms[0]; ++i) {
        wait = waits_ms[i];
        start = now_us();
        CHECK_EQ(TavCiRecv(h, buf, sizeof buf, &err, &wait), 0);
        CHECK_GE(now_us() - start, (int64_t)wait * 1000 + 1000); /* the wait, then the pause */
        CHECK_EQ(err, 21);
        start = now_us();
        CHECK_EQ(TavCiIoctl(h, buf, sizeof buf, &err, &wait), 0);
        CHECK_GE(now_us() - start, (int64_t)wait * 1000);
        CHECK_EQ(err, 21);
    }
    TavCiClose(h);
}

static volatile sig_atomic_t signals_left;

static void on_alarm(int sig) {
    (void)sig;
    if (--signals_left <= 0) {
        static const struct itimerval off;
        setitimer(ITIMER_REAL, &off, NULL);
    }
}

/* Delivers a signal every `every` microseconds, `n` times. */
static void interrupt(long every, int n) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm; /* no SA_RESTART: the poll returns EINTR */
    sigaction(SIGALRM, &sa, NULL);
    signals_left = n;
    struct itimerval it = {{0, every}, {0, every}};
    setitimer(ITIMER_REAL, &it, NULL);
}

/* A wait that signals interrupt still lasts its time. */
static void interrupted_waits(void) {
    TavCiHandle *h = exclusive_channel();
    static const struct {
        uint64_t wait; /* ms */
        long every;    /* us */
        int signals, repeats;
    } cases[] = {{50, 2000, 10, 1}, {20, 700, 10, 2}, {2, 150, 8, 5}, {1, 100, 5, 10}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        for (int r = 0; r < cases[i].repeats * 2; ++r) {
            int err = -1;
            char buf[16];
            uint64_t wait = cases[i].wait;
            interrupt(cases[i].every, cases[i].signals);
            int64_t start = now_us();
            int64_t got = r % 2 ? TavCiIoctl(h, buf, sizeof buf, &err, &wait)
                                : TavCiRecv(h, buf, sizeof buf, &err, &wait);
            int64_t elapsed = now_us() - start;
            interrupt(0, 0);
            CHECK_EQ(got, 0);
            CHECK_EQ(err, 21);
            if (elapsed < (int64_t)wait * 1000)
                fprintf(stderr, "%s of %llu ms lasted %lld us\n", r % 2 ? "Ioctl" : "Recv",
                        (unsigned long long)wait, (long long)elapsed);
            CHECK_GE(elapsed, (int64_t)wait * 1000);
        }
    }
    /* Signals that go on long after the wait was over must not prolong it
     * (a resumed wait that forgets the time already waited never ends while
     * they last). The bound is fifty times the wait: no slow machine reaches it. */
    int err = -1;
    char buf[16];
    uint64_t wait = 20;
    interrupt(5000, 400);
    int64_t start = now_us();
    CHECK_EQ(TavCiIoctl(h, buf, sizeof buf, &err, &wait), 0);
    int64_t elapsed = now_us() - start;
    interrupt(0, 0);
    CHECK_EQ(err, 21);
    CHECK(elapsed < 1000000);
    TavCiClose(h);
}

/* Run by exec_child in the program it executes: the file of each descriptor. */
static void print_one(int fd, const char *file, void *arg) {
    (void)arg;
    printf("%d %s\n", fd, file);
}

static void fd_files(void) { each_descriptor(print_one, NULL); }

/* Runs this program with scenario in a new process, its standard output
 * into a pipe whose reading end goes to *out. Returns the process, or -1. */
static pid_t run_self(const char *scenario, int *out) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        execl(self, self, scenario, (char *)NULL);
        _exit(127);
    }
    close(p[1]);
    *out = p[0];
    return pid;
}

/* What a program this one executes has open. The caller frees the text. */
static char *child_descriptors(void) {
    int from_child = -1;
    pid_t pid = run_self("fd-files", &from_child);
    if (pid < 0)
        return strdup("");
    char *text = NULL;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    char chunk[512];
    ssize_t n;
    while ((n = read(from_child, chunk, sizeof chunk)) > 0)
        fwrite(chunk, 1, (size_t)n, out);
    fclose(out);
    close(from_child);
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK_EQ(status, 0);
    return text;
}

/* A program the application executes does not get its channel. */
static void exec_child(void) {
    TavCiHandle *h = exclusive_channel();
    char *seen = child_descriptors();
    CHECK(strstr(seen, "ok fd-files") != NULL);
    if (strstr(seen, channel15) != NULL) {
        fprintf(stderr, "the executed program holds the channel:\n%s", seen);
        ++failures;
    }
    free(seen);
    /* ...unless the application clears FD_CLOEXEC to hand it on. */
    int fd = descriptor_of(channel15);
    CHECK(fd >= 0 && fcntl(fd, F_SETFD, 0) == 0);
    seen = child_descriptors();
    CHECK(strstr(seen, channel15) != NULL);
    free(seen);
    TavCiClose(h);
}

/* The runner closed standard input: the channel opens as descriptor 0. */
static void stdin_closed(void) {
    CHECK(fcntl(0, F_GETFD) == -1);
    TavCiHandle *h = exclusive_channel();
    CHECK_EQ(descriptor_of(channel15), 0);
    int err = -1;
    char buf[8] = {0};
    uint64_t wait = 500;
    CHECK_EQ(TavCiSend(h, "zero", 4, &err, NULL), 4);
    CHECK_EQ(TavCiRecv(h, buf, sizeof buf, &err, &wait), 4);
    CHECK(memcmp(buf, "zero", 4) == 0);
    TavCiClose(h);
    CHECK(fcntl(0, F_GETFD) == -1);
}

/* is_dir on every kind of file the runner laid out under /tmp/kinds. */
static void is_dir_kinds(void) {
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {.sun_family = AF_UNIX, .sun_path = "/tmp/kinds/sock"};
    CHECK(bind(sock, (struct sockaddr *)&addr, sizeof addr) == 0);
    static const struct {
        const char *path;
        int dir;
    } cases[] = {
        {"/tmp/kinds/dir", 1},      {"/tmp/kinds/link-dir", 1},
        {"/tmp/kinds/dir/", 1},     {"/tmp/kinds/file", 0},
        {"/tmp/kinds/fifo", 0},     {"/tmp/kinds/chr", 0},
        {"/tmp/kinds/blk", 0},      {"/tmp/kinds/sock", 0},
        {"/tmp/kinds/dangling", 0}, {"/tmp/kinds/link-fifo", 0},
        {"/tmp/kinds/link-chr", 0}, {"/tmp/kinds/absent", 0},
        {"/tmp/kinds/file/", 0},    {"", 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const char *path = cases[i].path;
        if (strstr(path, "blk") != NULL && getenv("E2E_NO_BLOCK") != NULL) {
            fprintf(stderr, "no block device node can be made here; %s not checked\n", path);
            continue;
        }
        struct stat st;
        if (strstr(path, "absent") == NULL && path[0] != '\0' && strstr(path, "file/") == NULL &&
            lstat(path, &st) != 0) {
            fprintf(stderr, "%s is missing from the layout\n", path);
            ++failures;
        }
        if (is_dir(path) != cases[i].dir) {
            fprintf(stderr, "is_dir(\"%s\") is %d, expected %d\n", path, is_dir(path),
                    cases[i].dir);
            ++failures;
        }
    }
    close(sock);
}

static const char *env(const char *name) {
    const char *value = getenv(name);
    return value != NULL ? value : "";
}

/* One call with a fault injected into its system call by the runner (strace):
 * E2E_CALL names the call, E2E_EXPECT its result and status, E2E_WAIT the wait. */
static void injected(void) {
    const char *call = env("E2E_CALL");
    long long want = 0, want_status = 0;
    CHECK_EQ(sscanf(env("E2E_EXPECT"), "%lld %lld", &want, &want_status), 2);
    uint64_t wait = strtoull(env("E2E_WAIT"), NULL, 10);
    initialized();
    if (strcmp(call, "create") == 0) {
        TavCiKey key;
        TavCiHandle *h = NULL;
        CHECK_EQ(TavCiCreate(&key, &h, 0, 0, 0, 0, 0, NULL), want_status);
        CHECK_EQ(key.ChannelIndex, want);
        TavCiClose(h);
        return;
    }
    TavCiHandle *h = NULL;
    CHECK_EQ(TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL), 0);
    int err = -1;
    char buf[16] = {0};
    if (strcmp(call, "recv") == 0)
        CHECK_EQ(TavCiSend(h, "message", 7, &err, NULL), 7);
    const int before = open_descriptors();
    int64_t got = -99;
    if (strcmp(call, "send") == 0)
        got = TavCiSend(h, "message", 7, &err, NULL);
    else if (strcmp(call, "recv") == 0)
        got = TavCiRecv(h, buf, sizeof buf, &err, &wait);
    else if (strcmp(call, "ioctl") == 0)
        got = TavCiIoctl(h, buf, sizeof buf, &err, NULL);
    CHECK_EQ(got, want);
    CHECK_EQ(err, want_status);
    CHECK_EQ(open_descriptors(), before);
    if (strcmp(call, "recv") == 0 && got == 7)
        CHECK(memcmp(buf, "message", 7) == 0);
    if (strcmp(call, "send") == 0) {
        /* What went through arrives once. */
        uint64_t brief = 20;
        if (got > 0)
            CHECK_EQ(TavCiRecv(h, buf, sizeof buf, &err, &brief), got);
        CHECK_EQ(TavCiRecv(h, buf, sizeof buf, &err, &brief), 0);
        CHECK_EQ(err, 21);
    }
    /* A failure leaves the channel usable. */
    CHECK_EQ(TavCiSend(h, "again", 5, &err, NULL), 5);
    CHECK_EQ(err, 0);
    TavCiClose(h);
}

static void wait_too_long(int sig) {
    (void)sig;
    static const char text[] = "a receive with a 500 ms wait did not return (a blocking read?)\n";
    if (write(2, text, sizeof text - 1) < 0)
        _exit(1);
    _exit(1);
}

/* Run by open_wait in a fresh process that has only opened channel 15 by its
 * key: a wait with nothing sent lasts its time, and a wait that a write of the
 * other process ends brings the message. Says "waiting" on standard output
 * before that second wait. */
static void open_wait_child(void) {
    signal(SIGALRM, wait_too_long);
    alarm(10);
    initialized();
    TavCiKey key;
    memset(&key, 0, sizeof key);
    key.ChannelIndex = 15;
    TavCiHandle *h = NULL;
    CHECK_EQ(TavCiOpen(&key, &h), 0);
    int err = -1;
    char buf[16] = {0};
    uint64_t wait = 500;
    int64_t start = now_us();
    CHECK_EQ(TavCiRecv(h, buf, sizeof buf, &err, &wait), 0);
    CHECK_GE(now_us() - start, 500000);
    CHECK_EQ(err, 21);
    alarm(0);
    /* Long enough that no delay of the writer makes it run out. */
    wait = 600000;
    printf("waiting\n");
    fflush(stdout);
    CHECK_EQ(TavCiRecv(h, buf, sizeof buf, &err, &wait), 5);
    CHECK_EQ(err, 0);
    CHECK(memcmp(buf, "wake!", 5) == 0);
    TavCiClose(h);
}

/* Whether process pid is in a poll system call (it blocks there in its wait).
 * -1 when that cannot be seen. */
static int in_poll(pid_t pid) {
    char path[64], text[64] = {0};
    snprintf(path, sizeof path, "/proc/%d/syscall", (int)pid);
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return -1;
    int known = fgets(text, sizeof text, f) != NULL;
    fclose(f);
    if (!known)
        return -1;
    const long nr = strtol(text, NULL, 10);
    return text[0] >= '0' && text[0] <= '9' && (nr == 7 || nr == 271); /* poll, ppoll */
}

/* Two processes on one shared channel: this one creates it and writes once the
 * other, which only opened it by its key, waits in its receive. */
static void open_wait(void) {
    initialized();
    TavCiKey key;
    TavCiHandle *h = NULL;
    CHECK_EQ(TavCiCreate(&key, &h, 0, 0, 0, 0, 0, NULL), 0);
    CHECK_EQ(key.ChannelIndex, 15);
    int out = -1;
    pid_t pid = run_self("open-wait-child", &out);
    CHECK(pid > 0);
    FILE *from_child = pid > 0 ? fdopen(out, "r") : NULL;
    char line[256] = {0};
    if (from_child != NULL && fgets(line, sizeof line, from_child) != NULL &&
        strcmp(line, "waiting\n") == 0) {
        /* Write once it blocks in its wait; where that cannot be seen, a
         * message already there when the wait starts must arrive too. */
        for (int tries = 0; tries < 20000 && in_poll(pid) == 0; ++tries)
            usleep(1000);
        int err = -1;
        CHECK_EQ(TavCiSend(h, "wake!", 5, &err, NULL), 5);
        CHECK_EQ(err, 0);
        while (fgets(line, sizeof line, from_child) != NULL)
            fputs(line, stderr);
    } else {
        fprintf(stderr, "the opening process did not reach its second wait\n");
        ++failures;
    }
    if (from_child != NULL)
        fclose(from_child);
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    CHECK_EQ(status, 0);
    TavCiClose(h);
}

/* Holds a channel exclusively, as another program would, until standard input
 * closes; says "holding" once it has it. */
static void hold(void) {
    TavCiHandle *h = NULL;
    CHECK_EQ(TavCiInitialize(NULL), 0);
    CHECK_EQ(TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL), 0);
    if (h == NULL)
        return;
    printf("holding\n");
    fflush(stdout);
    while (getchar() != EOF)
        continue;
    TavCiClose(h);
}

static const struct {
    const char *name;
    void (*run)(void);
} scenarios[] = {
    {"native", native},
    {"esxi", esxi},
    {"both", both},
    {"neither", neither},
    {"count", count},
    {"refused-highest", refused_highest},
    {"key-share", key_share},
    {"keys", keys},
    {"send-recv-wait", send_recv_wait},
    {"recv-timeout", recv_timeout},
    {"counted-attempts", counted_attempts},
    {"write-fails", write_fails},
    {"control-fifo", control_fifo},
    {"trace", trace},
    {"open-flags", open_flags},
    {"waits", waits},
    {"interrupted-waits", interrupted_waits},
    {"exec-child", exec_child},
    {"fd-files", fd_files},
    {"stdin-closed", stdin_closed},
    {"is-dir", is_dir_kinds},
    {"injected", injected},
    {"hold", hold},
    {"open-wait", open_wait},
    {"open-wait-child", open_wait_child},
};

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SCENARIO\n", argv[0]);
        return 2;
    }
    self = argv[0];
    for (size_t i = 0; i < sizeof scenarios / sizeof scenarios[0]; ++i) {
        if (strcmp(argv[1], scenarios[i].name) == 0) {
            /* Every scenario ends with its channels closed: the kernel holds
             * as many descriptors for the process as before it. */
            const int before = open_descriptors();
            scenarios[i].run();
            CHECK_EQ(open_descriptors(), before);
            free(captured);
            if (failures == 0)
                printf("ok %s\n", argv[1]);
            return failures == 0 ? 0 : 1;
        }
    }
    fprintf(stderr, "%s: no scenario '%s'\n", argv[0], argv[1]);
    return 2;
}
