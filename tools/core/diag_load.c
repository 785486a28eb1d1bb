/* SPDX-License-Identifier: MIT */
/*
 * tavci's diagnosis: the functions of tavci64-diag.h, loading
 * libtavci64-diag.so.1 when one of them is first called. Most runs never give
 * a diagnosis, and the library's load is a good part of the tool's start.
 *
 * The library is taken from beside the libtavci64.so.3 this process runs on
 * (installed, packaged, and in the build tree, where it is built there), so
 * that the two belong together and the loader searches no directory; where
 * there is none, the loader looks for it by its name (LD_LIBRARY_PATH, the
 * tool's RUNPATH, its cache). Without it the functions fail with ELIBACC, and
 * the tool says there is no diagnosis.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "tavci64-diag.h"

#define DIAG_SONAME "libtavci64-diag.so.1"

static struct {
    int (*explain)(int, int, const TavCiKey *, unsigned, char **);
    int (*describe)(unsigned, char **, long *);
    void (*release)(char *);
} diag;

/* dir/DIAG_SONAME, dir being the folder of the loaded libtavci64.so.3; 0, or
 * -1 where that library's path is not known or too long. */
static int beside_library(char *path, size_t size) {
    Dl_info info;
    if (dladdr((void *)TavCiStatusMessage, &info) == 0 || info.dli_fname == NULL)
        return -1;
    const char *slash = strrchr(info.dli_fname, '/');
    if (slash == NULL)
        return -1;
    const int n =
        snprintf(path, size, "%.*s/" DIAG_SONAME, (int)(slash - info.dli_fname), info.dli_fname);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

static void load(void) {
    char path[PATH_MAX];
    void *library = NULL;
    if (beside_library(path, sizeof path) == 0)
        library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL)
        library = dlopen(DIAG_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL)
        return;
    diag.explain = (int (*)(int, int, const TavCiKey *, unsigned, char **))dlsym(
        library, "tavci_diag_explain");
    diag.describe = (int (*)(unsigned, char **, long *))dlsym(library, "tavci_diag_describe");
    diag.release = (void (*)(char *))dlsym(library, "tavci_diag_free");
    if (diag.explain == NULL || diag.describe == NULL || diag.release == NULL) {
        memset(&diag, 0, sizeof diag);
        dlclose(library);
    }
}

/* The tool runs on one thread: one try, at the first call. */
static int loaded(void) {
    static int tried;
    if (!tried) {
        tried = 1;
        load();
    }
    return diag.release != NULL;
}

int tavci_diag_explain(int call, int status, const TavCiKey *key, unsigned flags, char **text) {
    if (!loaded()) {
        if (text != NULL)
            *text = NULL;
        return ELIBACC;
    }
    return diag.explain(call, status, key, flags, text);
}

int tavci_diag_describe(unsigned flags, char **text, long *opened) {
    if (!loaded()) {
        if (text != NULL)
            *text = NULL;
        return ELIBACC;
    }
    return diag.describe(flags, text, opened);
}

void tavci_diag_free(char *text) {
    /* Only the library makes texts. */
    if (text != NULL && loaded())
        diag.release(text);
}
