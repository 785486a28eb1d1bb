/*
 * tavci: look at and exercise the Kel adapter through libtavci64.
 *
 *   tavci info | send | recv | exchange | status ...
 *
 * Installed also as tavci-info, tavci-send, tavci-recv and tavci-status, which
 * run the subcommand of their name. Built as tavci-sim, it runs on the
 * simulated adapter instead.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "capture_cmds.h"
#include "host.h"
#ifdef TAVCI_SIM_TOOL
#include "sim_run.h"
#endif
#include "tavci64.h"

#ifndef TAVCI_VERSION
#define TAVCI_VERSION "unknown"
#endif

/* Exit codes. */
enum {
    EXIT_OK = 0,
    EXIT_LIBRARY = 1, /* the library reported a status other than 0 */
    EXIT_USAGE = 2,   /* bad arguments */
    EXIT_IO = 3,      /* a file could not be read or written */
    EXIT_TIMEOUT = 4  /* recv: no message within the wait */
};

#define MAX_MESSAGE (1u << 20)

static const char *program = "tavci";

static const char usage_text[] =
    "usage: tavci [--trace LEVEL] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  info                       the device directory, channel count and channel files\n"
    "  send [CHANNEL] DATA        send one message\n"
    "  recv [CHANNEL] [--wait MS] [--max BYTES] [--raw FILE]\n"
    "                             receive one message and dump it (or write it raw)\n"
    "  exchange [--wait MS] [--max BYTES] DATA\n"
    "                             create a channel, send DATA, receive the reply, close\n"
    "  status CODE...             the text of each status code\n"
    "\n"
    "CHANNEL: --channel N opens channel N shareably; --shared creates a shared channel\n"
    "  and prints its number; by default a free channel is created for exclusive use.\n"
    "DATA: hex digits (blanks and colons between bytes allowed), or --file FILE\n"
    "  (- for standard input).\n"
    "options: --trace LEVEL sets the library's trace setting (1 records, 2 dumps);\n"
    "  --help; --version.\n"
    "exit codes: 0 success, 1 the library failed (its status text is printed),\n"
    "  2 bad arguments, 3 a file could not be read or written, 4 nothing received.\n";

/* A one-line complaint and the one-line usage. */
static int usage_error(const char *fmt, const char *arg) {
    fprintf(stderr, "%s: ", program);
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\nusage: tavci [--trace LEVEL] info|send|recv|exchange|status ARGS "
                    "(tavci --help tells more)\n");
    return EXIT_USAGE;
}

static int library_error(const char *what, int status) {
    fprintf(stderr, "%s: %s: %s (status %d)\n", program, what, TavCiStatusMessage((uint32_t)status),
            status);
    return EXIT_LIBRARY;
}

/* A whole decimal number within [min, max]. */
static int parse_number(const char *text, long long min, long long max, long long *value) {
    if (text == NULL || *text == '\0')
        return 0;
    char *end;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (*end != '\0' || errno != 0 || v < min || v > max)
        return 0;
    *value = v;
    return 1;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Hex text into bytes; -1 when it is not whole bytes of hex. */
static long parse_hex(const char *text, unsigned char *out, size_t cap) {
    size_t n = 0;
    int high = -1;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == ' ' || *p == '\t' || *p == ':' || *p == '\n')
            continue;
        int d = hex_digit(*p);
        if (d < 0)
            return -1;
        if (high < 0) {
            high = d;
            continue;
        }
        if (n == cap)
            return -1;
        out[n++] = (unsigned char)(high << 4 | d);
        high = -1;
    }
    return high < 0 ? (long)n : -1;
}

static long read_file(const char *path, unsigned char *out, size_t cap) {
    FILE *f = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
    if (f == NULL)
        return -1;
    size_t n = fread(out, 1, cap, f);
    int bad = ferror(f) || (n == cap && fgetc(f) != EOF);
    if (f != stdin)
        fclose(f);
    return bad ? -1 : (long)n;
}

/* How the command gets its channel. */
struct channel_choice {
    int shared;       /* --shared */
    long long number; /* --channel N, or -1 */
};

static int get_channel(const struct channel_choice *c, TavCiHandle **h) {
    int status = TavCiInitialize(NULL);
    if (status != 0)
        return library_error("no adapter", status);
    TavCiKey key;
    memset(&key, 0, sizeof key);
    if (c->number >= 0) {
        key.ChannelIndex = c->number;
        status = TavCiOpen(&key, h);
        return status == 0 ? EXIT_OK : library_error("cannot open the channel", status);
    }
    status = TavCiCreate(c->shared ? &key : NULL, h, 0, 0, 0, 0, 0, NULL);
    if (status != 0)
        return library_error("no channel", status);
    if (c->shared)
        printf("channel %lld\n", (long long)key.ChannelIndex);
    return EXIT_OK;
}

static int cmd_info(int argc, char **argv) {
    if (argc > 1)
        return usage_error("info takes no arguments: %s", argv[1]);
    int status = TavCiInitialize(NULL);
    if (status != 0) {
        printf("device directory: none (%s)\n", TavCiStatusMessage((uint32_t)status));
        return EXIT_LIBRARY;
    }
    const char *stem = dev_file_probe();
    printf("device directory: %.*s (%s)\n", (int)(strrchr(stem, '/') - stem), stem,
           isVmware ? "ESXi" : "native");
    char text[257];
    long long count = 24;
    if (host_channel_count_text(text, sizeof text)) {
        long v = strtol(text, NULL, 10);
        printf("channel count: %ld (from the driver)\n", v);
        count = v > 0 ? v : (v == 0 ? 24 : 0);
    } else {
        printf("channel count: unknown (taken as 24)\n");
    }
    if (count > 1024)
        count = 1024;
    for (long long n = 0; n < count; ++n) {
        char path[128];
        snprintf(path, sizeof path, "%s%lld", stem, n);
        printf("channel %lld: %s\n", n, host_file_present(path) ? "present" : "absent");
    }
    return EXIT_OK;
}

static int cmd_status(int argc, char **argv) {
    if (argc < 2)
        return usage_error("status needs at least one %s", "CODE");
    for (int i = 1; i < argc; ++i) {
        long long code;
        if (!parse_number(argv[i], INT32_MIN, UINT32_MAX, &code))
            return usage_error("not a status code: %s", argv[i]);
    }
    for (int i = 1; i < argc; ++i) {
        long long code = strtoll(argv[i], NULL, 10);
        printf("%s: %s\n", argv[i], TavCiStatusMessage((uint32_t)code));
    }
    return EXIT_OK;
}

enum { OPT_CHANNEL = 256, OPT_SHARED, OPT_FILE, OPT_WAIT, OPT_MAX, OPT_RAW };

struct transfer_args {
    struct channel_choice channel;
    const char *file;
    const char *raw;
    uint64_t wait;
    long long max;
    int max_given;
    const char *data;
};

static int parse_transfer(int argc, char **argv, struct transfer_args *a, int wants_data) {
    static const struct option options[] = {{"channel", required_argument, NULL, OPT_CHANNEL},
                                            {"shared", no_argument, NULL, OPT_SHARED},
                                            {"file", required_argument, NULL, OPT_FILE},
                                            {"wait", required_argument, NULL, OPT_WAIT},
                                            {"max", required_argument, NULL, OPT_MAX},
                                            {"raw", required_argument, NULL, OPT_RAW},
                                            {NULL, 0, NULL, 0}};
    memset(a, 0, sizeof *a);
    a->channel.number = -1;
    a->max = 4096;
    optind = 1;
    opterr = 0;
    int c;
    long long v;
    while ((c = getopt_long(argc, argv, "+", options, NULL)) != -1) {
        switch (c) {
        case OPT_CHANNEL:
            if (!parse_number(optarg, 0, INT32_MAX, &a->channel.number))
                return usage_error("not a channel number: %s", optarg);
            break;
        case OPT_SHARED: a->channel.shared = 1; break;
        case OPT_FILE: a->file = optarg; break;
        case OPT_RAW: a->raw = optarg; break;
        case OPT_WAIT:
            if (!parse_number(optarg, 0, INT64_MAX, &v))
                return usage_error("not a wait in milliseconds: %s", optarg);
            a->wait = (uint64_t)v;
            break;
        case OPT_MAX:
            if (!parse_number(optarg, 1, MAX_MESSAGE, &a->max))
                return usage_error("not a message size (1 to 1048576): %s", optarg);
            a->max_given = 1;
            break;
        default: return usage_error("unknown or incomplete option: %s", argv[optind - 1]);
        }
    }
    if (a->channel.shared && a->channel.number >= 0)
        return usage_error("%s", "--shared and --channel exclude each other");
    const int rest = argc - optind;
    if (wants_data) {
        if ((a->file != NULL) == (rest == 1) || rest > 1)
            return usage_error("%s", "give the message as hex or with --file");
        a->data = rest == 1 ? argv[optind] : NULL;
    } else if (rest > 0) {
        return usage_error("unexpected argument: %s", argv[optind]);
    }
    return -1;
}

static long message_of(const struct transfer_args *a, unsigned char *buf) {
    long n = a->file != NULL ? read_file(a->file, buf, MAX_MESSAGE)
                             : parse_hex(a->data, buf, MAX_MESSAGE);
    if (n < 0) {
        if (a->file != NULL)
            fprintf(stderr, "%s: cannot read %s (at most %u bytes)\n", program, a->file,
                    MAX_MESSAGE);
        else
            usage_error("not hex bytes: %s", a->data);
    }
    return n;
}

/* The library's dump of the bytes received, whatever the trace level. */
static void dump(const unsigned char *buf, int64_t n) {
    const uint32_t saved = TavCiTestFlag;
    TavCiTestFlag = (saved == 0x80000000u ? 0 : saved & 0xffff00u) | 2u;
    TavCiPrintBuffer(buf, (uint64_t)n);
    TavCiTestFlag = saved;
}

static int receive(TavCiHandle *h, const struct transfer_args *a, unsigned char *buf) {
    int err = -1;
    int64_t n = TavCiRecv(h, buf, (uint64_t)a->max, &err, a->wait != 0 ? &a->wait : NULL);
    if (err == TAVCI_RECV_FIFO_EMPTY) {
        fprintf(stderr, "%s: %s\n", program, TavCiStatusMessage((uint32_t)err));
        return EXIT_TIMEOUT;
    }
    if (err != 0)
        return library_error("receive failed", err);
    if (a->raw != NULL) {
        FILE *f = strcmp(a->raw, "-") == 0 ? stdout : fopen(a->raw, "wb");
        int bad = f == NULL || fwrite(buf, 1, (size_t)n, f) != (size_t)n;
        if (f != NULL && f != stdout)
            bad |= fclose(f) != 0;
        if (bad) {
            fprintf(stderr, "%s: cannot write %s\n", program, a->raw);
            return EXIT_IO;
        }
        return EXIT_OK;
    }
    printf("received %lld bytes\n", (long long)n);
    dump(buf, n);
    return EXIT_OK;
}

static int send_message(TavCiHandle *h, const unsigned char *buf, long n) {
    int err = -1;
    int64_t sent = TavCiSend(h, buf, (uint64_t)n, &err, NULL);
    if (err != 0)
        return library_error("send failed", err);
    printf("sent %lld bytes\n", (long long)sent);
    return EXIT_OK;
}

static int cmd_transfer(int argc, char **argv, int sending, int exchanging) {
    struct transfer_args a;
    int rc = parse_transfer(argc, argv, &a, sending);
    if (rc >= 0)
        return rc;
    if (exchanging && (a.channel.shared || a.channel.number >= 0 || a.raw != NULL))
        return usage_error("%s", "exchange takes only --wait, --max and the message");
    static unsigned char buf[MAX_MESSAGE];
    long n = 0;
    if (sending && (n = message_of(&a, buf)) < 0)
        return a.file != NULL ? EXIT_IO : EXIT_USAGE;
    if (exchanging && a.wait == 0)
        a.wait = 500;
    if (exchanging && !a.max_given)
        a.max = n > 64 ? n : 64;
    TavCiHandle *h = NULL;
    if ((rc = get_channel(&a.channel, &h)) != EXIT_OK)
        return rc;
    if (sending)
        rc = send_message(h, buf, n);
    if (rc == EXIT_OK && (!sending || exchanging))
        rc = receive(h, &a, buf);
    TavCiClose(h);
    return rc;
}

static int run(const char *command, int argc, char **argv) {
    if (strcmp(command, "info") == 0)
        return cmd_info(argc, argv);
    if (strcmp(command, "status") == 0)
        return cmd_status(argc, argv);
    if (strcmp(command, "send") == 0)
        return cmd_transfer(argc, argv, 1, 0);
    if (strcmp(command, "recv") == 0)
        return cmd_transfer(argc, argv, 0, 0);
    if (strcmp(command, "exchange") == 0)
        return cmd_transfer(argc, argv, 1, 1);
#ifdef TAVCI_SIM_TOOL
    if (strcmp(command, "run") == 0)
        return sim_run(argc, argv);
#endif
    if (strcmp(command, "capture") == 0)
        return cmd_capture(argc, argv);
    if (strcmp(command, "show") == 0)
        return cmd_show(argc, argv);
    return usage_error("unknown command: %s", command);
}

int main(int argc, char **argv) {
    const char *base = strrchr(argv[0], '/');
    base = base != NULL ? base + 1 : argv[0];
    const char *implied =
        strncmp(base, "tavci-", 6) == 0 && strcmp(base, "tavci-sim") != 0 ? base + 6 : NULL;
    program = base;

    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        if (strcmp(argv[i], "--help") == 0) {
            fputs(usage_text, stdout);
            return EXIT_OK;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("%s (libtavci64) %s\n", base, TAVCI_VERSION);
            return EXIT_OK;
        }
        if (strcmp(argv[i], "--trace") == 0 || strncmp(argv[i], "--trace=", 8) == 0) {
            const char *value = argv[i][7] == '=' ? argv[i] + 8 : (i + 1 < argc ? argv[++i] : NULL);
            long long level;
            if (!parse_number(value, 0, UINT32_MAX, &level))
                return usage_error("not a trace setting: %s", value != NULL ? value : "(none)");
            TavCiTestFlag = (uint32_t)level;
            continue;
        }
#ifdef TAVCI_SIM_TOOL
        int taken = sim_global_option(argc, argv, &i);
        if (taken > 0)
            return taken;
        if (taken == 0)
            continue;
#endif
        break;
    }
    if (implied != NULL)
        return run(implied, argc - i + 1, argv + i - 1);
    if (i == argc)
        return usage_error("%s", "no command given");
    return run(argv[i], argc - i, argv + i);
}
