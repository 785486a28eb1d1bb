/* SPDX-License-Identifier: MIT */
/*
 * tavci: look at and exercise the Kel adapter through libtavci64, and say why
 * when no channel can be had.
 *
 *   tavci [GLOBAL OPTIONS] info | status | send | recv | exchange | help ...
 *
 * Installed also as tavci-info, tavci-send, tavci-recv and tavci-status, which
 * run the command of their name. Built as tavci-sim, it runs on the simulated
 * adapter, whose host the layout options shape.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "capture_cmds.h"
#include "core.h"
#include "host.h"
#include "json.h"
#ifdef TAVCI_SIM_TOOL
#include "sim_run.h"
#endif
#include "tavci64-diag.h"
#include "tavci64.h"

#ifndef TAVCI_VERSION
#define TAVCI_VERSION "unknown"
#endif

#define MAX_MESSAGE (1u << 20)
/* The longest wait the library takes as a time-out (its low 32 bits, signed). */
#define MAX_WAIT_MS 2147483647LL
/* A wait whose low 32 bits are negative: the library waits without limit. */
#define WAIT_FOREVER UINT64_C(0xffffffff)
/* The trace setting is three bytes: level, dump limit, row width. */
#define MAX_SETTING 0xffffffLL

static const char *program = "tavci";

/* ---- Texts. Each command's usage and options live in its table entry. ---- */

struct command {
    const char *name;
    int (*run)(int argc, char **argv);
    const char *usage;   /* what follows the program name */
    const char *about;   /* one line */
    const char *options; /* one option a line */
};

static int cmd_info(int argc, char **argv);
static int cmd_status(int argc, char **argv);
static int cmd_send(int argc, char **argv);
static int cmd_recv(int argc, char **argv);
static int cmd_exchange(int argc, char **argv);
static int cmd_help(int argc, char **argv);

/* The commands. Another command is one more line here and its own source file. */
static const struct command commands[] = {
    {"info", cmd_info, "info [--probe] [--json]",
     "the device directory, the channel count and each channel's file: type, owner, mode, access",
     "  --probe            open each channel shareably, close it at once: free, busy or refused\n"
     "  --json             one JSON document (its schema: man tavci)\n"},
    {"status", cmd_status, "status [--json] CODE...", "the text of each status code",
     "  --json             one JSON document\n"},
    {"send", cmd_send, "send [--channel N | --shared] HEX | --file FILE | -",
     "create a channel (or open one) and send one message",
     "  --file FILE        the message is the file's bytes (- for standard input)\n"},
    {"recv", cmd_recv,
     "recv [--channel N | --shared] [--wait TIME] [--max BYTES] [--raw FILE | --dump]",
     "receive one message and print it as hex (as xxd -p), as a dump, or raw",
     "  --wait TIME        wait up to TIME: 0 to 2147483647 ms, units ms, s, m\n"
     "                     (500ms, 2s, 1m), or forever\n"
     "  --max BYTES        the receive buffer's size, 1 to 1048576 (default 4096)\n"
     "  --raw FILE         write the message's bytes to FILE (- for standard output)\n"
     "  --dump             show the message as the library's dump, not as hex\n"},
    {"exchange", cmd_exchange,
     "exchange [--wait TIME] [--max BYTES] [--dump] HEX | --file FILE | -",
     "create a channel, send a message, receive the reply (waiting 500 ms by default), close",
     "  --file FILE        the message is the file's bytes (- for standard input)\n"
     "  --wait TIME        wait up to TIME: 0 to 2147483647 ms, units ms, s, m, or forever\n"
     "  --max BYTES        the receive buffer's size (default: the message's, at least 64)\n"
     "  --dump             show the reply as the library's dump, not as hex\n"},
    {"capture", cmd_capture, "capture -w FILE [--snaplen N] [--append] -- PROGRAM [ARGS...]",
     "run PROGRAM with every library call it makes recorded in the capture FILE (pcapng)",
     "  -w FILE            the capture file (a forked child writes FILE.PID)\n"
     "  --snaplen N        record at most N bytes of each message\n"
     "  --append           add to FILE instead of replacing it\n"},
    {"show", cmd_show, "show [-x | --json] [--channel N] [--pid N] FILE",
     "one line per recorded call of a capture file",
     "  -x                 add each message as the library's dump\n"
     "  --json             one JSON object per call\n"
     "  --channel N        only the calls on channel N\n"
     "  --pid N            only the calls of process N\n"},
#ifdef TAVCI_SIM_TOOL
    {"run", sim_run, "run [LAYOUT OPTIONS] [--replay FILE [--strict]] [--] PROGRAM [ARGS...]",
     "run an unchanged PROGRAM on the simulated adapter, laid out or answering from a capture",
     NULL /* the layout options, the replay's, and an exit status of its own: run_help() */},
#endif
    {"help", cmd_help, "help [COMMAND]", "this overview, or a command's options", ""},
    {NULL, NULL, NULL, NULL, NULL}};

static const struct command *find_command(const char *name);

static const char global_options[] =
    "  --trace SETTING    the library's trace setting (TavCiTestFlag): decimal or 0x hex,\n"
    "                     level | dump limit << 8 | row width << 16 (e.g. 2, 0x1002)\n"
    "  --help             this text (COMMAND --help: the command's)\n"
    "  --version          the tool's version\n";

/* The layout options: each is one item of TAVCI_SIM_LAYOUT (tavci64-sim(3)). */
static const char sim_layout_options[] =
    "  --layout LAYOUT    lay out the simulated host (as TAVCI_SIM_LAYOUT), e.g.\n"
    "                     host=esxi,count=24,channels=0-7,busy=7,mode=6:0600\n"
    "  --host HOST        native, esxi, both or none\n"
    "  --count TEXT       the channel count file's text, or none\n"
    "  --channels LIST    which channel files exist, e.g. 0-7+12, or none\n"
    "  --refusing LIST    channel files that exist but refuse every open\n"
    "  --busy LIST        channels another process holds exclusively\n"
    "  --readiness WHAT   on or off: the driver's readiness reporting\n"
    "  --responder WHAT   echo or silent\n"
    "  --capacity N       messages a send fifo takes before it is full\n";

static const char sim_replay_options[] =
    "  --replay FILE      answer as the adapter did in the capture FILE\n"
    "  --strict           with --replay: every Send must carry the recorded bytes,\n"
    "                     in the recorded order\n";

#ifdef TAVCI_SIM_TOOL
static const char run_text[] =
    "PROGRAM, linked against libtavci64.so.3, runs with the shared simulated adapter\n"
    "preloaded in front of the real library (after any LD_PRELOAD already set). No\n"
    "adapter, device directory or root is needed.\n"
    "\nlayout options (each one item of TAVCI_SIM_LAYOUT, in whatever order: the\n"
    "adapter applies them key by key, as tavci64-sim(3) lists the keys; LIST is\n"
    "channel numbers and ranges joined by '+', e.g. 0-7+12):\n";
#endif

static const char channel_options[] =
    "  --channel N        open channel N shareably (TavCiOpen)\n"
    "  --shared           create a shared channel and print its number\n";

/* The name the tool runs under; tavci-send and the like imply their command. */
static const char *implied;

static void print_usage_line(FILE *out, const struct command *c) {
    if (strcmp(c->name, "run") == 0)
        fprintf(out, "usage: %s %s\n", program, c->usage);
    else if (implied != NULL && strcmp(implied, c->name) == 0)
        fprintf(out, "usage: %s [GLOBAL OPTIONS] %s\n", program, c->usage + strlen(c->name) + 1);
    else
        fprintf(out, "usage: %s [GLOBAL OPTIONS] %s\n", program, c->usage);
}

/* The global options, then the exit statuses of command (NULL: all of them). */
static void global_help(const char *command) {
    printf("global options (before the command):\n%s", global_options);
    if (host_simulated())
        printf("simulated host (after TAVCI_SIM_LAYOUT, in any order):\n%s%s", sim_layout_options,
               sim_replay_options);
    putchar('\n');
    exit_status_help(stdout, command, host_simulated());
}

static void command_help(const struct command *c) {
    print_usage_line(stdout, c);
#ifdef TAVCI_SIM_TOOL
    if (strcmp(c->name, "run") == 0) {
        /* The program runs on its own copy of the adapter: no global option reaches it. */
        printf("%s\n\n%s%s%s  --help             this text\n\n", c->about, run_text,
               sim_layout_options, sim_replay_options);
        exit_status_help(stdout, c->name, 1);
        return;
    }
#endif
    printf("%s\n\noptions:\n%s", c->about, c->options);
    if (strcmp(c->name, "send") == 0 || strcmp(c->name, "recv") == 0)
        fputs(channel_options, stdout);
    printf("  --help             this text\n\n");
    global_help(c->name);
}

static void main_help(void) {
    printf("usage: %s [GLOBAL OPTIONS] COMMAND [ARGS]\n"
           "       (global options such as --trace SETTING, then a command;\n"
           "        %s help COMMAND tells more)\n"
           "\ncommands:\n",
           program, program);
    for (const struct command *c = commands; c->name != NULL; ++c)
        printf("  %-9s %s\n", c->name, c->about);
    printf("\n");
    global_help(NULL);
}

/* One line on standard error, naming the bad argument and the accepted form. */
__attribute__((format(printf, 1, 2))) static int usage_error(const char *fmt, ...) {
    va_list ap;
    standard_output_flush();
    fprintf(stderr, "%s: ", program);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    return EXIT_USAGE;
}

/* After a command's own complaint about ARG: where ARG belongs when it is a global option. */
static const char *global_hint(const char *arg) {
    static const char *const globals[] = {"--trace",     "--layout",   "--host",   "--count",
                                          "--channels",  "--refusing", "--busy",   "--readiness",
                                          "--responder", "--capacity", "--replay", "--strict"};
    for (size_t k = 0; k < sizeof globals / sizeof globals[0]; ++k) {
        size_t n = strlen(globals[k]);
        if ((k == 0 || host_simulated()) && strncmp(arg, globals[k], n) == 0 &&
            (arg[n] == '\0' || arg[n] == '='))
            return "; it is a global option: give it before the command";
    }
    return "";
}

/* A message for the person at the terminal, in order with what went to stdout. */
__attribute__((format(printf, 1, 2))) static void note(const char *fmt, ...) {
    va_list ap;
    standard_output_flush();
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

static void library_failed(const char *what, int status) {
    note("%s: %s: %s (status %d)\n", program, what, TavCiStatusMessage((uint32_t)status), status);
}

/* ---- Numbers. ---- */

/* A whole decimal number within [min, max]. */
static int parse_number(const char *text, long long min, long long max, long long *value) {
    if (text == NULL || *text == '\0' || (*text != '-' && (*text < '0' || *text > '9')))
        return 0;
    char *end;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (*end != '\0' || errno != 0 || v < min || v > max)
        return 0;
    *value = v;
    return 1;
}

/* The trace setting: decimal or 0x hex, at most the setting's three bytes. */
static int parse_setting(const char *text, uint32_t *value) {
    if (text == NULL || *text < '0' || *text > '9')
        return 0;
    int hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = hex ? text + 2 : text;
    if (*digits == '\0' ||
        strspn(digits, hex ? "0123456789abcdefABCDEF" : "0123456789") != strlen(digits))
        return 0;
    errno = 0;
    unsigned long long v = strtoull(digits, NULL, hex ? 16 : 10);
    if (errno != 0 || v > MAX_SETTING)
        return 0;
    *value = (uint32_t)v;
    return 1;
}

/* A wait: whole milliseconds with an optional unit, or forever. */
static int parse_wait(const char *text, uint64_t *ms) {
    if (text == NULL)
        return 0;
    if (strcmp(text, "forever") == 0) {
        *ms = WAIT_FOREVER;
        return 1;
    }
    size_t digits = strspn(text, "0123456789");
    if (digits == 0 || digits > 12)
        return 0;
    const char *unit = text + digits;
    long long scale = strcmp(unit, "") == 0 || strcmp(unit, "ms") == 0 ? 1
                      : strcmp(unit, "s") == 0                         ? 1000
                      : strcmp(unit, "m") == 0                         ? 60000
                                                                       : 0;
    long long v = strtoll(text, NULL, 10);
    if (scale == 0 || v > MAX_WAIT_MS / scale)
        return 0;
    *ms = (uint64_t)(v * scale);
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

/* Hex pairs, with blanks or colons between them; -1 when it is not that. */
static long parse_hex(const char *text, unsigned char *out, size_t cap) {
    size_t n = 0;
    for (const char *p = text; *p != '\0';) {
        if (strchr(" \t\n:", *p) != NULL) {
            ++p;
            continue;
        }
        int high = hex_digit(p[0]), low = high < 0 ? -1 : hex_digit(p[1]);
        if (low < 0 || n == cap)
            return -1;
        out[n++] = (unsigned char)(high << 4 | low);
        p += 2;
    }
    return (long)n;
}

/* The bytes of path (- for standard input), at most cap; -1 with *why set when
 * they cannot be had, EFBIG when there are more. */
static long read_file(const char *path, unsigned char *out, size_t cap, int *why) {
    FILE *f = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
    if (f == NULL) {
        *why = errno;
        return -1;
    }
    errno = 0;
    size_t n = fread(out, 1, cap, f);
    const int more = !ferror(f) && n == cap && fgetc(f) != EOF;
    *why = ferror(f) ? (errno != 0 ? errno : EIO) : more ? EFBIG : 0;
    if (f != stdin)
        fclose(f);
    return *why != 0 ? -1 : (long)n;
}

static const char *plural(long long n) { return n == 1 ? "" : "s"; }

/* ---- Getting a channel, and saying why not. ---- */

struct channel_choice {
    int shared;       /* --shared */
    long long number; /* --channel N, or -1 */
};

/* The diagnosis of a failed call, under the line that gave its status. */
static void explain(int call, int status, const TavCiKey *key) {
    char *text;
    const int rc = tavci_diag_explain(call, status, key, 0, &text);
    if (rc == ENOMSG)
        return;
    if (rc != 0) {
        note("%s: no diagnosis: %s\n", program, strerror(rc));
        return;
    }
    standard_output_flush();
    fputs(text, stderr);
    tavci_diag_free(text);
}

static int get_channel(const struct channel_choice *c, TavCiHandle **h) {
    int status = TavCiInitialize(NULL);
    if (status != 0) {
        library_failed("no adapter", status);
        explain(TAVCI_DIAG_INITIALIZE, status, NULL);
        return EXIT_LIBRARY;
    }
    TavCiKey key;
    memset(&key, 0, sizeof key);
    if (c->number >= 0) {
        key.ChannelIndex = c->number;
        status = TavCiOpen(&key, h);
        if (status != 0) {
            library_failed("cannot open the channel", status);
            explain(TAVCI_DIAG_OPEN, status, &key);
        }
        return status == 0 ? EXIT_OK : EXIT_LIBRARY;
    }
    status = TavCiCreate(c->shared ? &key : NULL, h, 0, 0, 0, 0, 0, NULL);
    if (status != 0) {
        library_failed("no channel", status);
        explain(TAVCI_DIAG_CREATE, status, c->shared ? &key : NULL);
        return EXIT_LIBRARY;
    }
    if (c->shared)
        printf("channel %lld\n", (long long)key.ChannelIndex);
    return EXIT_OK;
}

/* ---- info ---- */

static int cmd_info(int argc, char **argv) {
    static const struct option options[] = {{"probe", no_argument, NULL, 'p'},
                                            {"json", no_argument, NULL, 'j'},
                                            {"help", no_argument, NULL, 'h'},
                                            {NULL, 0, NULL, 0}};
    int probe = 0, json = 0, c;
    optind = 1;
    opterr = 0;
    while ((c = getopt_long(argc, argv, "+", options, NULL)) != -1) {
        switch (c) {
        case 'p': probe = 1; break;
        case 'j': json = 1; break;
        case 'h': command_help(find_command("info")); return EXIT_OK;
        default:
            return usage_error("info: unknown option: %s (info [--probe] [--json]%s)",
                               argv[optind - 1], global_hint(argv[optind - 1]));
        }
    }
    if (optind < argc)
        return usage_error("info takes no arguments: %s (info [--probe] [--json])", argv[optind]);
    const int status = TavCiInitialize(NULL);
    char *text;
    long opened;
    const int rc = tavci_diag_describe(
        (json ? TAVCI_DIAG_JSON : 0u) | (probe ? TAVCI_DIAG_PROBE : 0u), &text, &opened);
    if (rc != 0) {
        note("%s: info: %s\n", program, strerror(rc));
        return EXIT_LIBRARY;
    }
    fputs(text, stdout);
    tavci_diag_free(text);
    if (status != 0) {
        library_failed("no adapter", status);
        explain(TAVCI_DIAG_INITIALIZE, status, NULL);
        return EXIT_LIBRARY;
    }
    if (probe && opened == 0) {
        note("%s: info: no channel opened\n", program);
        return EXIT_LIBRARY;
    }
    return EXIT_OK;
}

/* ---- status ---- */

static int cmd_status(int argc, char **argv) {
    int json = 0, first = 1;
    for (; first < argc && argv[first][0] == '-' && argv[first][1] == '-'; ++first) {
        if (strcmp(argv[first], "--help") == 0) {
            command_help(find_command("status"));
            return EXIT_OK;
        }
        if (strcmp(argv[first], "--json") != 0)
            return usage_error("status: unknown option: %s (status [--json] CODE...%s)",
                               argv[first], global_hint(argv[first]));
        json = 1;
    }
    if (first == argc)
        return usage_error("status needs at least one CODE (status [--json] CODE...)");
    long long code;
    for (int i = first; i < argc; ++i)
        if (!parse_number(argv[i], INT32_MIN, UINT32_MAX, &code))
            return usage_error("not a status code: %s (a decimal number, -2147483648 to "
                               "4294967295)",
                               argv[i]);
    if (json)
        printf("{\"statuses\": [");
    for (int i = first; i < argc; ++i) {
        parse_number(argv[i], INT32_MIN, UINT32_MAX, &code);
        const char *text = TavCiStatusMessage((uint32_t)code);
        if (json) {
            printf("%s\n  {\"argument\": ", i > first ? "," : "");
            json_text(stdout, argv[i]);
            printf(", \"code\": %u, \"text\": ", (uint32_t)code);
            json_text(stdout, text);
            printf("}");
        } else {
            printf("%s: %s\n", argv[i], text);
        }
    }
    if (json)
        printf("\n]}\n");
    return EXIT_OK;
}

/* ---- send, recv, exchange ---- */

enum { OPT_CHANNEL = 256, OPT_SHARED, OPT_FILE, OPT_WAIT, OPT_MAX, OPT_RAW, OPT_DUMP, OPT_HELP };

struct transfer_args {
    const struct command *command;
    struct channel_choice channel;
    const char *file;
    const char *raw;
    uint64_t wait;
    long long max;
    int wait_given, max_given, dump;
    const char *data;
};

static int parse_transfer(int argc, char **argv, struct transfer_args *a, int sending,
                          int receiving) {
    static const struct option options[] = {{"channel", required_argument, NULL, OPT_CHANNEL},
                                            {"shared", no_argument, NULL, OPT_SHARED},
                                            {"file", required_argument, NULL, OPT_FILE},
                                            {"wait", required_argument, NULL, OPT_WAIT},
                                            {"max", required_argument, NULL, OPT_MAX},
                                            {"raw", required_argument, NULL, OPT_RAW},
                                            {"dump", no_argument, NULL, OPT_DUMP},
                                            {"help", no_argument, NULL, OPT_HELP},
                                            {NULL, 0, NULL, 0}};
    const char *name = a->command->name;
    const int exchanging = sending && receiving;
    a->channel.number = -1;
    a->max = 4096;
    optind = 1;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "+", options, NULL)) != -1) {
        const char *bad = NULL;
        switch (c) {
        case OPT_HELP: command_help(a->command); return EXIT_OK;
        case OPT_CHANNEL:
            if (exchanging)
                bad = "--channel";
            else if (!parse_number(optarg, 0, INT32_MAX, &a->channel.number))
                return usage_error("not a channel number: %s (0 to 2147483647)", optarg);
            break;
        case OPT_SHARED:
            bad = exchanging ? "--shared" : NULL;
            a->channel.shared = 1;
            break;
        case OPT_FILE:
            bad = sending ? NULL : "--file";
            a->file = optarg;
            break;
        case OPT_RAW:
            bad = receiving && !exchanging ? NULL : "--raw";
            a->raw = optarg;
            break;
        case OPT_DUMP:
            bad = receiving ? NULL : "--dump";
            a->dump = 1;
            break;
        case OPT_WAIT:
            if (!receiving)
                bad = "--wait";
            else if (!parse_wait(optarg, &a->wait))
                return usage_error(
                    "not a wait in milliseconds: %s (0 to 2147483647 ms, units ms, s or m, e.g. "
                    "500ms, 2s, 1m; or forever)",
                    optarg);
            a->wait_given = 1;
            break;
        case OPT_MAX:
            if (!receiving)
                bad = "--max";
            else if (!parse_number(optarg, 1, MAX_MESSAGE, &a->max))
                return usage_error("not a message size (1 to 1048576): %s", optarg);
            a->max_given = 1;
            break;
        default:
            return usage_error("unknown or incomplete option: %s (%s %s%s)", argv[optind - 1], name,
                               a->command->usage + strlen(name) + 1, global_hint(argv[optind - 1]));
        }
        if (bad != NULL)
            return usage_error("%s takes no %s (%s)", name, bad, a->command->usage);
    }
    if (a->channel.shared && a->channel.number >= 0)
        return usage_error("--shared and --channel exclude each other (one of them, or neither)");
    const int rest = argc - optind;
    if (sending) {
        if ((a->file != NULL) == (rest == 1) || rest > 1)
            return usage_error("give the message as hex or with --file (%s)", a->command->usage);
        a->data = rest == 1 ? argv[optind] : NULL;
        if (a->data != NULL && strcmp(a->data, "-") == 0) {
            a->file = "-";
            a->data = NULL;
        }
    } else if (rest > 0) {
        return usage_error("unexpected argument: %s (%s)", argv[optind], a->command->usage);
    }
    if (a->raw != NULL && a->dump)
        return usage_error("--raw and --dump exclude each other (one of them, or neither)");
    return -1;
}

static long message_of(const struct transfer_args *a, unsigned char *buf) {
    int why = 0;
    long n = a->file != NULL ? read_file(a->file, buf, MAX_MESSAGE, &why)
                             : parse_hex(a->data, buf, MAX_MESSAGE);
    if (n < 0) {
        const char *name =
            strcmp(a->file != NULL ? a->file : "", "-") == 0 ? "standard input" : a->file;
        if (a->file != NULL && why == EFBIG)
            note("%s: cannot read %s: more than %u bytes, the longest message\n", program, name,
                 MAX_MESSAGE);
        else if (a->file != NULL)
            note("%s: cannot read %s: %s\n", program, name, strerror(why));
        else
            usage_error("not hex bytes: %s (hex pairs, blanks or colons between them: 48:65)",
                        a->data);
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

/* As xxd -p writes it: 30 bytes a line. */
static void hex_lines(const unsigned char *buf, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        printf("%02x%s", buf[i], (i + 1) % 30 == 0 || i + 1 == n ? "\n" : "");
}

static int receive(TavCiHandle *h, const struct transfer_args *a, unsigned char *buf) {
    int err = -1;
    int64_t n = TavCiRecv(h, buf, (uint64_t)a->max, &err, a->wait != 0 ? &a->wait : NULL);
    if (err == TAVCI_RECV_FIFO_EMPTY) {
        note("%s: %s\n", program, TavCiStatusMessage((uint32_t)err));
        return EXIT_TIMEOUT;
    }
    if (err != 0) {
        library_failed("receive failed", err);
        return EXIT_LIBRARY;
    }
    if (a->raw != NULL && strcmp(a->raw, "-") == 0) {
        /* Checked with the rest of standard output when the tool ends. */
        fwrite(buf, 1, (size_t)n, stdout);
        return EXIT_OK;
    }
    if (a->raw != NULL) {
        FILE *f = fopen(a->raw, "wb");
        int bad = f == NULL || fwrite(buf, 1, (size_t)n, f) != (size_t)n;
        int why = errno;
        if (f != NULL && fclose(f) != 0 && !bad) {
            bad = 1;
            why = errno;
        }
        if (bad) {
            note("%s: cannot write %s: %s\n", program, a->raw, strerror(why));
            return EXIT_IO;
        }
        return EXIT_OK;
    }
    note("received %lld byte%s\n", (long long)n, plural(n));
    if (a->dump)
        dump(buf, n);
    else
        hex_lines(buf, n);
    return EXIT_OK;
}

static int send_message(TavCiHandle *h, const unsigned char *buf, long n) {
    int err = -1;
    int64_t sent = TavCiSend(h, buf, (uint64_t)n, &err, NULL);
    if (err != 0) {
        library_failed("send failed", err);
        return EXIT_LIBRARY;
    }
    note("sent %lld byte%s\n", (long long)sent, plural(sent));
    return EXIT_OK;
}

static int transfer(const char *name, int argc, char **argv, int sending, int receiving) {
    struct transfer_args a;
    memset(&a, 0, sizeof a);
    a.command = find_command(name);
    int rc = parse_transfer(argc, argv, &a, sending, receiving);
    if (rc >= 0)
        return rc;
    static unsigned char buf[MAX_MESSAGE];
    long n = 0;
    if (sending && (n = message_of(&a, buf)) < 0)
        return a.file != NULL ? EXIT_IO : EXIT_USAGE;
    if (sending && receiving && !a.wait_given)
        a.wait = 500;
    if (sending && receiving && !a.max_given)
        a.max = n > 64 ? n : 64;
    TavCiHandle *h = NULL;
    if ((rc = get_channel(&a.channel, &h)) != EXIT_OK)
        return rc;
    if (sending)
        rc = send_message(h, buf, n);
    if (rc == EXIT_OK && receiving)
        rc = receive(h, &a, buf);
    TavCiClose(h);
    return rc;
}

static int cmd_send(int argc, char **argv) { return transfer("send", argc, argv, 1, 0); }
static int cmd_recv(int argc, char **argv) { return transfer("recv", argc, argv, 0, 1); }
static int cmd_exchange(int argc, char **argv) { return transfer("exchange", argc, argv, 1, 1); }

/* ---- help ---- */

static int cmd_help(int argc, char **argv) {
    if (argc == 1) {
        main_help();
        return EXIT_OK;
    }
    const struct command *c = argc == 2 ? find_command(argv[1]) : NULL;
    if (argc == 2 && strcmp(argv[1], "--help") == 0)
        c = find_command("help");
    if (c == NULL)
        return usage_error("help: not a command: %s (help [COMMAND])", argv[argc == 2 ? 1 : 2]);
    command_help(c);
    return EXIT_OK;
}

int tool_command_help(const char *name) {
    command_help(find_command(name));
    return EXIT_OK;
}

static const struct command *find_command(const char *name) {
    for (const struct command *c = commands; c->name != NULL; ++c)
        if (strcmp(c->name, name) == 0)
            return c;
    return NULL;
}

/* ---- main ---- */

/* The simulated host's layout: TAVCI_SIM_LAYOUT, then each layout option in
 * its turn, joined into one text for one tavci_sim_configure, which applies the
 * items key by key in its own order, so that the order of the options does not
 * matter. Each piece is kept to name the one that holds an item not understood. */
struct layout_piece {
    const char *what; /* TAVCI_SIM_LAYOUT or the option */
    char *items;      /* key=value,... */
};
static struct layout_piece *pieces;
static int piece_count;

static int add_layout(const char *what, const char *key, const char *value) {
    char *items = malloc(strlen(key) + strlen(value) + 1);
    if (items == NULL)
        return usage_error("%s: out of memory", what);
    strcat(strcpy(items, key), value);
    pieces[piece_count].what = what;
    pieces[piece_count++].items = items;
    return EXIT_OK;
}

static int items_in(const char *text) {
    int n = *text != '\0';
    for (; *text != '\0'; ++text)
        n += *text == ',';
    return n;
}

static int apply_layout(void) {
    size_t length = 0;
    for (int k = 0; k < piece_count; ++k)
        length += strlen(pieces[k].items) + 1;
    if (length == 0)
        return EXIT_OK;
    char *text = malloc(length);
    if (text == NULL)
        return usage_error("layout: out of memory");
    text[0] = '\0';
    for (int k = 0; k < piece_count; ++k)
        if (pieces[k].items[0] != '\0')
            strcat(strcat(text, text[0] != '\0' ? "," : ""), pieces[k].items);
    int bad = host_layout(text);
    free(text);
    for (int k = 0; bad > 0 && k < piece_count; ++k) {
        const int n = items_in(pieces[k].items);
        if (bad <= n)
            return usage_error("%s: item %d of \"%s\" is not understood (the keys: man "
                               "tavci64-sim)",
                               pieces[k].what, bad, pieces[k].items);
        bad -= n;
    }
    return EXIT_OK;
}

static void free_layout(void) {
    for (int k = 0; k < piece_count; ++k)
        free(pieces[k].items);
    free(pieces);
}

/* The value of --name VALUE or --name=VALUE at argv[*i], or NULL when argv[*i] is not it. */
static const char *option_value(char **argv, int argc, int *i, const char *name, int *missing) {
    size_t n = strlen(name);
    if (strncmp(argv[*i], name, n) != 0)
        return NULL;
    if (argv[*i][n] == '=')
        return argv[*i] + n + 1;
    if (argv[*i][n] != '\0')
        return NULL;
    if (*i + 1 < argc)
        return argv[++*i];
    *missing = 1;
    return NULL;
}

static int tool_main(int argc, char **argv) {
    const char *base = program;
    implied = strncmp(base, "tavci-", 6) == 0 && strcmp(base, "tavci-sim") != 0 ? base + 6 : NULL;
    /* One piece for TAVCI_SIM_LAYOUT, at most one for each argument. */
    pieces = calloc((size_t)argc + 1, sizeof *pieces);
    if (pieces == NULL)
        return usage_error("out of memory");
    if (host_simulated() && getenv("TAVCI_SIM_LAYOUT") != NULL &&
        add_layout("TAVCI_SIM_LAYOUT", "", getenv("TAVCI_SIM_LAYOUT")) != EXIT_OK)
        return EXIT_USAGE;

    static const char *const sim_keys[][2] = {
        {"--host", "host="},           {"--count", "count="},       {"--channels", "channels="},
        {"--refusing", "refusing="},   {"--busy", "busy="},         {"--readiness", "readiness="},
        {"--responder", "responder="}, {"--capacity", "capacity="}, {"--layout", ""}};
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        if (strcmp(argv[i], "--help") == 0) {
            if (implied != NULL && find_command(implied) != NULL)
                command_help(find_command(implied));
            else
                main_help();
            return EXIT_OK;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("%s (libtavci64) %s\n", base, TAVCI_VERSION);
            return EXIT_OK;
        }
        int missing = 0;
        const char *value = option_value(argv, argc, &i, "--trace", &missing);
        if (value != NULL || missing) {
            uint32_t setting;
            if (!parse_setting(value, &setting))
                return usage_error("not a trace setting: %s (0 to 16777215, or 0x0 to 0xffffff)",
                                   value != NULL ? value : "(none)");
            TavCiTestFlag = setting;
            continue;
        }
#ifdef TAVCI_SIM_TOOL
        /* --replay FILE [--strict]: the simulated adapter answers from a capture. */
        const int taken = sim_global_option(argc, argv, &i);
        if (taken > 0)
            return taken;
        if (taken == 0)
            continue;
#endif
        int matched = 0;
        for (size_t k = 0; host_simulated() && k < sizeof sim_keys / sizeof sim_keys[0]; ++k) {
            value = option_value(argv, argc, &i, sim_keys[k][0], &missing);
            if (missing)
                return usage_error("%s needs a value (see tavci-sim --help)", sim_keys[k][0]);
            if (value == NULL)
                continue;
            if (add_layout(sim_keys[k][0], sim_keys[k][1], value) != EXIT_OK)
                return EXIT_USAGE;
            matched = 1;
            break;
        }
        if (!matched)
            return usage_error("unknown option: %s (options come before the command; tavci "
                               "--help lists them)",
                               argv[i]);
    }
#ifdef TAVCI_SIM_TOOL
    const int unpaired = sim_global_check();
    if (unpaired != 0)
        return unpaired;
#endif
    /* After the capture's own layout, as the preloaded adapter of run has it. */
    const int laid_out = apply_layout();
    if (laid_out != EXIT_OK)
        return laid_out;
    const char *name = implied != NULL ? implied : i < argc ? argv[i] : NULL;
    if (name == NULL)
        return usage_error("no command given (tavci COMMAND; tavci --help lists them)");
    const struct command *c = find_command(name);
    if (c == NULL)
        return usage_error("unknown command: %s (tavci --help lists them)", name);
    /* COMMAND --version, as COMMAND --help: the whole tool has one version. */
    const int next = implied != NULL ? i : i + 1;
    if (next < argc && strcmp(argv[next], "--version") == 0) {
        printf("%s (libtavci64) %s\n", base, TAVCI_VERSION);
        return EXIT_OK;
    }
    if (implied != NULL)
        return c->run(argc - i + 1, argv + i - 1);
    return c->run(argc - i, argv + i);
}

int main(int argc, char **argv) {
    if (argc > 0 && argv[0] != NULL) {
        const char *base = strrchr(argv[0], '/');
        program = base != NULL ? base + 1 : argv[0];
    }
    /* Before the library, or a file, can take the number of a closed one. */
    standard_streams_open(program);
    const int status = tool_main(argc, argv);
    free_layout();
    return standard_output_finish(program, status);
}
