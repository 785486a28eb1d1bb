/*
 * End-to-end client: runs one scenario against the installed shared library on
 * real kernel objects that the runner laid out (see run.sh), and checks what
 * the library answers. Prints "ok SCENARIO" or the failed checks; exits 0 only
 * when every check held.
 */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
    {"send-recv-wait", send_recv_wait},
    {"recv-timeout", recv_timeout},
    {"counted-attempts", counted_attempts},
    {"write-fails", write_fails},
    {"control-fifo", control_fifo},
    {"trace", trace},
    {"hold", hold},
};

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SCENARIO\n", argv[0]);
        return 2;
    }
    for (size_t i = 0; i < sizeof scenarios / sizeof scenarios[0]; ++i) {
        if (strcmp(argv[1], scenarios[i].name) == 0) {
            scenarios[i].run();
            free(captured);
            if (failures == 0)
                printf("ok %s\n", argv[1]);
            return failures == 0 ? 0 : 1;
        }
    }
    fprintf(stderr, "%s: no scenario '%s'\n", argv[0], argv[1]);
    return 2;
}
