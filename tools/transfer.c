/* SPDX-License-Identifier: MIT */
#define _GNU_SOURCE
#include "transfer.h"

#include <errno.h>
#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "parse.h"
#include "tavci64-diag.h"

/* Carries out the commands that move one message over a channel, driven by a description of which
   options are taken and whether the command sends, receives or does both. Arguments are parsed and
   checked first, then the message is read, and only then is the library initialized and a channel
   had, so a bad command line or unreadable input never reaches the adapter. One static buffer
   holds the outgoing message and afterwards the reply. Failures are reported where they occur, and
   the exit status is passed up to the caller. */
struct channel_choice {
    int shared;       /* --shared */
    long long number; /* --channel N, or -1 */
};

/* Leaves an open channel in *h, or reports the failure and returns EXIT_LIBRARY. A number of 0 or
   more opens that existing channel; otherwise one is created, with a key only when it is to be
   shared. */
static int get_channel(const struct channel_choice *c, TavCiHandle **h) {
    int status = TavCiInitialize(NULL);
    if (status != 0) {
        tool_library_failed("no adapter", status);
        tool_explain(TAVCI_DIAG_INITIALIZE, status, NULL);
        return EXIT_LIBRARY;
    }
    TavCiKey key;
    memset(&key, 0, sizeof key);
    if (c->number >= 0) {
        key.ChannelIndex = c->number;
        status = TavCiOpen(&key, h);
        if (status != 0) {
            tool_library_failed("cannot open the channel", status);
            tool_explain(TAVCI_DIAG_OPEN, status, &key);
        }
        return status == 0 ? EXIT_OK : EXIT_LIBRARY;
    }
    /* For a shared channel the key is also where the number printed below is read from, so it has
       to outlive this call. */
    status = TavCiCreate(c->shared ? &key : NULL, h, 0, 0, 0, 0, 0, NULL);
    if (status != 0) {
        tool_library_failed("no channel", status);
        tool_explain(TAVCI_DIAG_CREATE, status, c->shared ? &key : NULL);
        return EXIT_LIBRARY;
    }
    if (c->shared)
        printf("channel %lld\n", (long long)key.ChannelIndex);
    return EXIT_OK;
}

/* Starting at 256 keeps these values clear of the single characters getopt_long returns itself,
   such as '?' for an unknown option. */
enum { OPT_CHANNEL = 256, OPT_SHARED, OPT_FILE, OPT_WAIT, OPT_MAX, OPT_RAW, OPT_DUMP, OPT_HELP };

/* Zeroed by transfer_run before parsing, so an unset pointer is NULL and an unset flag 0. The
   *_given flags tell a value the user chose from a default, which matters for an exchange. */
struct transfer_args {
    struct channel_choice channel;
    const char *file;
    const char *raw;
    uint64_t wait;
    long long max;
    int wait_given, max_given, dump;
    const char *data;
};

/* -1 when the arguments are good, else the exit status. An option of the
 * three that this command does not take is named as such. */
static int parse_transfer(const struct transfer *t, int argc, char **argv,
                          struct transfer_args *a) {
    static const struct option options[] = {{"channel", required_argument, NULL, OPT_CHANNEL},
                                            {"shared", no_argument, NULL, OPT_SHARED},
                                            {"file", required_argument, NULL, OPT_FILE},
                                            {"wait", required_argument, NULL, OPT_WAIT},
                                            {"max", required_argument, NULL, OPT_MAX},
                                            {"raw", required_argument, NULL, OPT_RAW},
                                            {"dump", no_argument, NULL, OPT_DUMP},
                                            {"help", no_argument, NULL, OPT_HELP},
                                            {NULL, 0, NULL, 0}};
    const char *name = t->command->name;
    /* Channel 0 is valid, so "none chosen" has to be negative. */
    a->channel.number = -1;
    a->max = 4096;
    /* Restarts getopt's global scan and silences its own messages; the default case below reports
       bad options instead. */
    optind = 1;
    opterr = 0;
    int c;
    /* The "+" stops at the first argument that is not an option, so options must come before the
       message. */
    while ((c = getopt_long(argc, argv, "+", options, NULL)) != -1) {
        const char *bad = NULL;
        switch (c) {
        case OPT_HELP: return tool_command_help(name);
        case OPT_CHANNEL:
            /* Whether the command takes the option is tested before its value, so an option that
               does not belong is named as such even when its value is also malformed. */
            if (!(t->takes & TRANSFER_CHANNEL))
                bad = "--channel";
            else if (!parse_number(optarg, 0, INT32_MAX, &a->channel.number))
                return tool_usage_error("not a channel number: %s (0 to 2147483647)", optarg);
            break;
        case OPT_SHARED:
            bad = t->takes & TRANSFER_SHARED ? NULL : "--shared";
            a->channel.shared = 1;
            break;
        case OPT_FILE:
            bad = t->takes & TRANSFER_FILE ? NULL : "--file";
            a->file = optarg;
            break;
        case OPT_RAW:
            bad = t->takes & TRANSFER_RAW ? NULL : "--raw";
            a->raw = optarg;
            break;
        case OPT_DUMP:
            bad = t->takes & TRANSFER_DUMP ? NULL : "--dump";
            a->dump = 1;
            break;
        case OPT_WAIT:
            if (!(t->takes & TRANSFER_WAIT))
                bad = "--wait";
            else if (!parse_wait(optarg, &a->wait))
                return tool_usage_error(
                    "not a wait in milliseconds: %s (0 to 2147483647 ms, units ms, s or m, e.g. "
                    "500ms, 2s, 1m; or forever)",
                    optarg);
            a->wait_given = 1;
            break;
        case OPT_MAX:
            if (!(t->takes & TRANSFER_MAX))
                bad = "--max";
            else if (!parse_number(optarg, 1, MAX_MESSAGE, &a->max))
                return tool_usage_error("not a message size (1 to 1048576): %s", optarg);
            a->max_given = 1;
            break;
        default:
            return tool_usage_error("unknown or incomplete option: %s (%s %s%s)", argv[optind - 1],
                                    name, tool_usage_args(t->command),
                                    tool_global_hint(argv[optind - 1]));
        }
        if (bad != NULL)
            return tool_usage_error("%s takes no %s (%s)", name, bad, t->command->usage);
    }
    if (a->channel.shared && a->channel.number >= 0)
        return tool_usage_error(
            "--shared and --channel exclude each other (one of them, or neither)");
    const int rest = argc - optind;
    if (t->sending) {
        /* Exactly one source is allowed. With neither, both sides are 0 and equal; with a file and
           one argument both are 1 and equal. A file with two arguments gives 1 and 0, which only
           the second test catches. */
        if ((a->file != NULL) == (rest == 1) || rest > 1)
            return tool_usage_error("give the message as hex or with --file (%s)",
                                    t->command->usage);
        a->data = rest == 1 ? argv[optind] : NULL;
        /* A lone "-" becomes the file name "-", so message_of has a single path for standard
           input. */
        if (a->data != NULL && strcmp(a->data, "-") == 0) {
            a->file = "-";
            a->data = NULL;
        }
    } else if (rest > 0) {
        return tool_usage_error("unexpected argument: %s (%s)", argv[optind], t->command->usage);
    }
    if (a->raw != NULL && a->dump)
        return tool_usage_error("--raw and --dump exclude each other (one of them, or neither)");
    return -1;
}

/* Returns the length of the message placed in buf, or a negative number once the reason has been
   reported. The caller chooses the exit status from whether a file was involved. */
static long message_of(const struct transfer_args *a, unsigned char *buf) {
    int why = 0;
    long n = a->file != NULL ? read_file(a->file, buf, MAX_MESSAGE, &why)
                             : parse_hex(a->data, buf, MAX_MESSAGE);
    if (n < 0) {
        /* The empty string stands in for a NULL file because strcmp must not be given NULL; name
           then stays NULL and is not used for hex input. */
        const char *name =
            strcmp(a->file != NULL ? a->file : "", "-") == 0 ? "standard input" : a->file;
        if (a->file != NULL && why == EFBIG)
            tool_note("%s: cannot read %s: more than %u bytes, the longest message\n", tool_program,
                      name, MAX_MESSAGE);
        else if (a->file != NULL)
            tool_note("%s: cannot read %s: %s\n", tool_program, name, strerror(why));
        else
            tool_usage_error("not hex bytes: %s (hex pairs, blanks or colons between them: 48:65)",
                             a->data);
    }
    return n;
}

/* The library's dump of the bytes received, whatever the trace level. */
static void dump(const unsigned char *buf, int64_t n) {
    const uint32_t saved = TavCiTestFlag;
    /* The library's flag is global, so it is changed only around the one print call. For example,
       0x00123405 becomes 0x00123402: the middle two bytes are kept and the low one replaced. The
       value 0x80000000 is treated as 0 first. */
    TavCiTestFlag = (saved == 0x80000000u ? 0 : saved & 0xffff00u) | 2u;
    TavCiPrintBuffer(buf, (uint64_t)n);
    TavCiTestFlag = saved;
}

/* As xxd -p writes it: 30 bytes a line. */
static void hex_lines(const unsigned char *buf, int64_t n) {
    /* A line ends after every 30th byte and after the last, so 31 bytes give two lines and 60 give
       two without a blank one. Zero bytes print nothing. */
    for (int64_t i = 0; i < n; ++i)
        printf("%02x%s", buf[i], (i + 1) % 30 == 0 || i + 1 == n ? "\n" : "");
}

static int receive(TavCiHandle *h, const struct transfer_args *a, unsigned char *buf) {
    /* Starts as an error, so a call that left it untouched would count as a failure. */
    int err = -1;
    int64_t n = TavCiRecv(h, buf, (uint64_t)a->max, &err, a->wait != 0 ? &a->wait : NULL);
    /* Having no message gets an exit status of its own, so a script can tell it from a failed
       receive. */
    if (err == TAVCI_RECV_FIFO_EMPTY) {
        tool_note("%s: %s\n", tool_program, TavCiStatusMessage((uint32_t)err));
        return EXIT_TIMEOUT;
    }
    if (err != 0) {
        tool_library_failed("receive failed", err);
        return EXIT_LIBRARY;
    }
    if (a->raw != NULL && strcmp(a->raw, "-") == 0) {
        /* Checked with the rest of standard output when the tool ends. */
        fwrite(buf, 1, (size_t)n, stdout);
        return EXIT_OK;
    }
    if (a->raw != NULL) {
        FILE *f = fopen(a->raw, "wb");
        /* errno is saved at once because fclose may change it. In the next test fclose stands
           before !bad, so the file is closed even after a short write, while the first error is
           the one reported. A failing fclose counts too, since buffered bytes may only be written
           then. */
        int bad = f == NULL || fwrite(buf, 1, (size_t)n, f) != (size_t)n;
        int why = errno;
        if (f != NULL && fclose(f) != 0 && !bad) {
            bad = 1;
            why = errno;
        }
        if (bad) {
            tool_note("%s: cannot write %s: %s\n", tool_program, a->raw, strerror(why));
            return EXIT_IO;
        }
        return EXIT_OK;
    }
    tool_note("received %lld byte%s\n", (long long)n, plural(n));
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
        tool_library_failed("send failed", err);
        return EXIT_LIBRARY;
    }
    tool_note("sent %lld byte%s\n", (long long)sent, plural(sent));
    return EXIT_OK;
}

/* The command with its arguments parsed, in buf: MAX_MESSAGE bytes. */
static int transfer_in(const struct transfer *t, struct transfer_args *a, unsigned char *buf) {
    long n = 0;
    if (t->sending && (n = message_of(a, buf)) < 0)
        return a->file != NULL ? EXIT_IO : EXIT_USAGE;
    /* An exchange waits for its reply and has room for one as long as its message. */
    if (t->sending && t->receiving && !a->wait_given)
        a->wait = 500;
    if (t->sending && t->receiving && !a->max_given)
        a->max = n > 64 ? n : 64;
    TavCiHandle *h = NULL;
    int rc = get_channel(&a->channel, &h);
    if (rc != EXIT_OK)
        return rc;
    if (t->sending)
        rc = send_message(h, buf, n);
    if (rc == EXIT_OK && t->receiving)
        rc = receive(h, a, buf);
    TavCiClose(h);
    return rc;
}

int transfer_run(const struct transfer *t, int argc, char **argv) {
    struct transfer_args a;
    memset(&a, 0, sizeof a);
    int rc = parse_transfer(t, argc, argv, &a);
    if (rc >= 0)
        return rc;
    /* Taken when a message is moved, not kept in the program's zeroed data,
     * whose pages every command's start would then cross. */
    unsigned char *buf = malloc(MAX_MESSAGE);
    if (buf == NULL) {
        tool_note("%s: %s: out of memory\n", tool_program, t->command->name);
        return EXIT_IO;
    }
    rc = transfer_in(t, &a, buf);
    free(buf);
    return rc;
}
