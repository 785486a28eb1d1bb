/* SPDX-License-Identifier: MIT */
/* Why no channel could be had: the facts of the host that the library's
 * statuses leave out, gathered through the host layer, and the paragraphs
 * that explain a failed TavCiInitialize, TavCiCreate or TavCiOpen. Callers
 * hold host_lock. */
#ifndef TAVCI_DIAG_EXPLAIN_H
#define TAVCI_DIAG_EXPLAIN_H

#include <stdint.h>
#include <stdio.h>

#include "carried.h"
#include "host.h"

/* The channel count file, and what the library makes of it. */
struct count_facts {
    long got;          /* bytes read, or -errno */
    char text[257];    /* what was read */
    int32_t value;     /* its number, read as the library reads it */
    int numeric;       /* the text starts with a number (else value is 0) */
    long long highest; /* the highest channel the library starts from; -1: it gives up */
};
void count_facts(struct count_facts *count);

/* One channel's device file. */
struct channel_facts {
    long long number;
    char path[160];
    struct host_file file;
    int access; /* errno of the access check, 0 when this user may open it */
    int probe;  /* errno of the probe open, 0 when it opened; -1 when not tried */
};
/* probe: -1 no probe open, 0 shareable, 1 exclusive (as TavCiCreate without a key). */
void channel_facts(const char *stem, long long number, int probe, struct channel_facts *facts);

/* The channels a failed call tried, with the sentence on each, for the JSON
 * document; the paragraphs add to it when given one. An item stands for the
 * channels from facts.number to last (a run of absent ones, found from the
 * directory's entries), or for one channel (last == facts.number). cut: the
 * highest channel the listing left out (it and all below it), or -1. */
struct tried {
    struct channel_facts facts;
    long long last;
    char *verdict;
};
struct tried_list {
    struct tried *items;
    size_t n, cap;
    long long cut;
};
void tried_free(struct tried_list *list);

/* Set when the diagnosis could not allocate what it needed; the caller clears
 * it before each diagnosis (explain_reset) and answers ENOMEM. */
extern int explain_out_of_memory;
/* Clears it and forgets what one diagnosis asked once (the user): called
 * before and after each, under host_lock. */
void explain_reset(void);

/* The paragraphs, on out. stem is the library's device path stem. */
void explain_no_adapter(FILE *out);
/* explain_no_adapter's paragraphs into text, which TAVCI_DIAG_NO_ADAPTER_MAX
 * bytes always hold (the paths are fixed; an errno's text is short). */
void no_adapter_text(char *text, size_t size);
void explain_no_channel(FILE *out, const char *stem, int exclusive, struct tried_list *tried);
void explain_no_open(FILE *out, const char *stem, long long channel, struct tried_list *tried);

/* The host as tavci info shows it, as text or JSON; *opened: the channels
 * the probe opened (-1 without probe). */
void describe_host(FILE *out, const char *stem, int probe, int json, long *opened);
/* Where a simulated adapter answers for the process: only its directory, and
 * where to see the rest. */
void describe_elsewhere(FILE *out, const char *stem, int json);

/* The JSON document of an explanation: the host as describe_host has it,
 * the channels tried, and the text. */
void explanation_json(FILE *out, const char *call, int status, const char *stem,
                      const struct tried_list *tried, const char *text);

#endif
