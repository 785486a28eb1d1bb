/* SPDX-License-Identifier: MIT */
/* The diagnosis's entry points: each gathers its paragraphs in a string of
 * its own, under the host layer's lock. */
#define _GNU_SOURCE
#include "tavci64-diag.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "carried.h"
#include "explain.h"

#define PUBLIC __attribute__((visibility("default")))

/* A stream into a string the caller will own. */
struct text {
    FILE *out;
    char *data;
    size_t size;
};

static int text_open(struct text *t) {
    t->data = NULL;
    t->size = 0;
    t->out = open_memstream(&t->data, &t->size);
    return t->out != NULL ? 0 : ENOMEM;
}

/* Closes the stream; 0 and the string, or ENOMEM (and nothing) when a write failed. */
static int text_close(struct text *t, char **text) {
    const int failed = ferror(t->out);
    if (fclose(t->out) != 0 || failed) {
        free(t->data);
        return ENOMEM;
    }
    *text = t->data;
    return 0;
}

/* The paragraphs of one failure, on out; tried collects the channels tried.
 * stem: host_stem(), which a failed initialisation does not need. */
static void explain(FILE *out, int call, const char *stem, const TavCiKey *key,
                    struct tried_list *tried) {
    if (stem == NULL || call == TAVCI_DIAG_INITIALIZE)
        explain_no_adapter(out);
    else if (call == TAVCI_DIAG_OPEN)
        /* Open takes the low 32 bits of the index as a signed number. */
        explain_no_open(out, stem, (int32_t)(uint32_t)(uint64_t)key->ChannelIndex, tried);
    else
        explain_no_channel(out, stem, key == NULL, tried);
}

static int explained(int call, int status) {
    return call == TAVCI_DIAG_INITIALIZE ? status == TAVCI_DEVICE_NOT_FOUND
                                         : status == TAVCI_DRIVER_NOT_LOADED;
}

int tavci_diag_explain_initialize(int status, char *text, size_t size) {
    if (size > 0)
        text[0] = '\0';
    if (!explained(TAVCI_DIAG_INITIALIZE, status) || host_elsewhere())
        return ENOMSG;
    host_lock();
    explain_reset();
    no_adapter_text(text, size);
    explain_reset();
    host_unlock();
    return 0;
}

PUBLIC int tavci_diag_explain(int call, int status, const TavCiKey *key, unsigned flags,
                              char **text) {
    if (text != NULL)
        *text = NULL;
    if (text == NULL || call < TAVCI_DIAG_INITIALIZE || call > TAVCI_DIAG_OPEN ||
        (flags & ~TAVCI_DIAG_JSON) != 0 || (call == TAVCI_DIAG_OPEN && key == NULL))
        return EINVAL;
    if (!explained(call, status) || host_elsewhere())
        return ENOMSG;
    struct text t;
    if (text_open(&t) != 0)
        return ENOMEM;
    struct tried_list tried = {NULL, 0, 0, -1};
    host_lock();
    explain_reset();
    int rc = 0;
    if (flags & TAVCI_DIAG_JSON) {
        /* The document carries the text too, and the channels it was made from. */
        static const char *const names[] = {"", "initialize", "create", "open"};
        struct text paragraphs;
        char *words = NULL;
        const char *stem = host_stem();
        rc = text_open(&paragraphs);
        if (rc == 0) {
            explain(paragraphs.out, call, stem, key, &tried);
            rc = text_close(&paragraphs, &words);
        }
        if (rc == 0 && explain_out_of_memory)
            rc = ENOMEM;
        if (rc == 0)
            explanation_json(t.out, names[call], status, stem, &tried, words);
        free(words);
    } else {
        explain(t.out, call, call == TAVCI_DIAG_INITIALIZE ? NULL : host_stem(), key, NULL);
    }
    if (rc == 0 && explain_out_of_memory)
        rc = ENOMEM;
    explain_reset();
    host_unlock();
    tried_free(&tried);
    if (rc != 0) {
        fclose(t.out);
        free(t.data);
        return rc;
    }
    return text_close(&t, text);
}

PUBLIC int tavci_diag_describe(unsigned flags, char **text, long *opened) {
    if (text != NULL)
        *text = NULL;
    if (opened != NULL)
        *opened = -1;
    if (text == NULL || (flags & ~(TAVCI_DIAG_JSON | TAVCI_DIAG_PROBE)) != 0)
        return EINVAL;
    const int elsewhere = host_elsewhere();
    const char *stem = elsewhere ? NULL : host_stem();
    if (!elsewhere && stem == NULL && !(flags & TAVCI_DIAG_JSON)) {
        /* The text has nothing of a host without an adapter (its explanation
         * says why): no stream for it. */
        *text = calloc(1, 1);
        if (*text == NULL)
            return ENOMEM;
        if (opened != NULL)
            *opened = (flags & TAVCI_DIAG_PROBE) ? 0 : -1;
        return 0;
    }
    struct text t;
    if (text_open(&t) != 0)
        return ENOMEM;
    long n;
    host_lock();
    explain_reset();
    if (elsewhere) {
        /* The channels are the simulated adapter's, which this host layer does not see. */
        describe_elsewhere(t.out, host_elsewhere_stem(), (flags & TAVCI_DIAG_JSON) != 0);
        n = -1;
    } else {
        describe_host(t.out, stem, (flags & TAVCI_DIAG_PROBE) != 0, (flags & TAVCI_DIAG_JSON) != 0,
                      &n);
    }
    const int out_of_memory = explain_out_of_memory;
    explain_reset();
    host_unlock();
    if (out_of_memory) {
        fclose(t.out);
        free(t.data);
        return ENOMEM;
    }
    const int rc = text_close(&t, text);
    if (rc == 0 && opened != NULL)
        *opened = n;
    return rc;
}

PUBLIC void tavci_diag_free(char *text) { free(text); }
