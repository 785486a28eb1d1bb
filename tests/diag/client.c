/* SPDX-License-Identifier: MIT */
/* Calls the diagnosis library directly, without the failing call itself (so a
 * host whose count would make TavCiCreate slow is explained at once):
 *   client explain CALL STATUS [CHANNEL|-] [json]   the text; exits with the result
 *   client describe [probe] [json]                    the text; "opened N" on stderr
 *   client api                                        the statuses of bad arguments
 *   client threads                                    the same text in 8 threads at once
 * Built on the shared library, and on the simulated adapter (laid out by
 * TAVCI_SIM_LAYOUT). DIAG_TRACE sets the library's trace setting first. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tavci64-diag.h"
#ifdef DIAG_ON_SIM
#include "tavci64-sim.h"
#endif

/* Drives the diagnosis library from the command line, as a printer of its texts and as a
   self-checking test. main first applies the environment settings, then picks one mode from the
   first argument. The explain and describe modes pass the library's return code on as the exit
   status, while the api and threads modes collect their checks in one failure flag. Texts come
   back through a pointer and are given back with the library's own free function. */
static int failures;
/* Reports a failed check and carries on, so one run shows all that fail. The flag is never
   cleared. */
static void expect(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "client: %s failed\n", what);
        failures = 1;
    }
}

/* Rows with a bad call number, flag or missing key want EINVAL; rows with acceptable arguments but
   a status such as 0 or 3 for create want ENOMSG. */
static int api(void) {
    TavCiKey key;
    memset(&key, 0, sizeof key);
    char *text = (char *)1;
    const struct {
        int call, status;
        const TavCiKey *key;
        unsigned flags;
        int want;
        const char *what;
    } rows[] = {
        {0, 1, NULL, 0, EINVAL, "call 0"},
        {4, 1, NULL, 0, EINVAL, "call 4"},
        {TAVCI_DIAG_CREATE, 1, NULL, 0x4, EINVAL, "unknown flag"},
        {TAVCI_DIAG_CREATE, 1, NULL, TAVCI_DIAG_PROBE, EINVAL, "describe's flag"},
        {TAVCI_DIAG_OPEN, 1, NULL, 0, EINVAL, "open without a key"},
        {TAVCI_DIAG_CREATE, 0, NULL, 0, ENOMSG, "create status 0"},
        {TAVCI_DIAG_CREATE, 3, NULL, 0, ENOMSG, "create status 3"},
        {TAVCI_DIAG_OPEN, 26, &key, 0, ENOMSG, "open status 26"},
        {TAVCI_DIAG_INITIALIZE, 1, NULL, 0, ENOMSG, "initialize status 1"},
        {TAVCI_DIAG_CREATE, -1, NULL, TAVCI_DIAG_JSON, ENOMSG, "create status -1"},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        /* A non-null marker, set again for each row, so that NULL afterwards proves the call
           itself cleared the pointer. */
        text = (char *)1;
        int rc =
            tavci_diag_explain(rows[i].call, rows[i].status, rows[i].key, rows[i].flags, &text);
        expect(rc == rows[i].want && text == NULL, rows[i].what);
    }
    expect(tavci_diag_explain(TAVCI_DIAG_CREATE, 1, NULL, 0, NULL) == EINVAL, "explain, text NULL");
    expect(tavci_diag_describe(0, NULL, NULL) == EINVAL, "describe, text NULL");
    /* 7 is a marker too: the rejected call must overwrite it with -1. */
    long opened = 7;
    text = (char *)1;
    expect(tavci_diag_describe(0x4, &text, &opened) == EINVAL && text == NULL && opened == -1,
           "describe, unknown flag");
    expect(tavci_diag_describe(0, &text, &opened) == 0 && text != NULL && opened == -1,
           "describe without probe");
    tavci_diag_free(text);
    /* Freeing NULL must be harmless; main relies on it when a call fails and leaves no text. */
    tavci_diag_free(NULL);
    return failures;
}

/* Written before the threads start and freed after they are joined, so they read it without a
   lock. */
static char *first;
/* Returns NULL when all 20 rounds succeed and a non-null pointer otherwise. Even rounds compare
   the plain text with the reference; odd rounds ask for JSON and check only that the call
   succeeds, which mixes both formats across threads. */
static void *explain_again(void *unused) {
    (void)unused;
    for (int i = 0; i < 20; ++i) {
        char *text;
        if (tavci_diag_explain(TAVCI_DIAG_CREATE, 1, NULL, i % 2 ? TAVCI_DIAG_JSON : 0, &text) != 0)
            return (void *)1;
        /* Compared before the text is freed, and kept so that a mismatch does not leak it. */
        int same = i % 2 || strcmp(text, first) == 0;
        tavci_diag_free(text);
        if (!same)
            return (void *)1;
    }
    return NULL;
}

static int threads(void) {
    if (tavci_diag_explain(TAVCI_DIAG_CREATE, 1, NULL, 0, &first) != 0)
        return 1;
    pthread_t t[8];
    for (int i = 0; i < 8; ++i)
        pthread_create(&t[i], NULL, explain_again, NULL);
    for (int i = 0; i < 8; ++i) {
        void *r;
        pthread_join(t[i], &r);
        /* Checked here after each join, not in the threads, so only the main thread writes the
           failure flag. */
        expect(r == NULL, "the same text in every thread");
    }
    tavci_diag_free(first);
    return failures;
}

int main(int argc, char **argv) {
#ifdef DIAG_ON_SIM
    if (getenv("TAVCI_SIM_LAYOUT") != NULL && tavci_sim_configure(getenv("TAVCI_SIM_LAYOUT")) != 0)
        return fprintf(stderr, "client: bad TAVCI_SIM_LAYOUT\n"), 2;
#endif
    if (getenv("DIAG_TRACE") != NULL)
        TavCiTestFlag = (uint32_t)atoi(getenv("DIAG_TRACE"));
    if (argc >= 4 && strcmp(argv[1], "explain") == 0) {
        TavCiKey key;
        memset(&key, 0, sizeof key);
        /* A "-" holds the channel's place: "explain 1 1 - json" passes no key but still selects
           JSON, which is recognised only in the position after the channel. */
        int has_key = argc >= 5 && strcmp(argv[4], "-") != 0;
        /* Base 0 takes decimal, hexadecimal and octal, so 15, 0xf and 017 name the same channel. */
        if (has_key)
            key.ChannelIndex = strtoll(argv[4], NULL, 0);
        unsigned flags = argc >= 6 && strcmp(argv[5], "json") == 0 ? TAVCI_DIAG_JSON : 0;
        char *text;
        int rc =
            tavci_diag_explain(atoi(argv[2]), atoi(argv[3]), has_key ? &key : NULL, flags, &text);
        if (rc == 0)
            fputs(text, stdout);
        tavci_diag_free(text);
        return rc;
    }
    if (argc >= 2 && strcmp(argv[1], "describe") == 0) {
        unsigned flags = 0;
        /* The words may come in either order; an unknown one adds no flag. */
        for (int i = 2; i < argc; ++i)
            flags |= strcmp(argv[i], "probe") == 0  ? TAVCI_DIAG_PROBE
                     : strcmp(argv[i], "json") == 0 ? TAVCI_DIAG_JSON
                                                    : 0;
        char *text;
        long opened;
        int rc = tavci_diag_describe(flags, &text, &opened);
        if (rc == 0)
            fputs(text, stdout);
        /* Kept off standard output so that the text there can be compared or parsed alone. */
        fprintf(stderr, "opened %ld\n", opened);
        tavci_diag_free(text);
        return rc;
    }
    if (argc == 2 && strcmp(argv[1], "api") == 0)
        return api();
    if (argc == 2 && strcmp(argv[1], "threads") == 0)
        return threads();
    fprintf(stderr,
            "usage: client explain CALL STATUS [CHANNEL|-] [json] | describe [probe] [json] "
            "| api | threads\n");
    return 2;
}
