/* SPDX-License-Identifier: MIT */
/* An application that says why it got no channel: after a failed call, the
 * diagnosis library (libtavci64-diag.so.1) explains what stood in the way.
 *   cc -o explain explain.c $(pkg-config --cflags --libs tavci64-diag)
 */
#include <stdio.h>
#include <tavci64-diag.h>

static int failed(const char *what, int call, int status, const TavCiKey *key) {
    fprintf(stderr, "explain: %s: %s (status %d)\n", what, TavCiStatusMessage((uint32_t)status),
            status);
    char *why;
    if (tavci_diag_explain(call, status, key, 0, &why) == 0) {
        fputs(why, stderr);
        tavci_diag_free(why);
    }
    return 1;
}

int main(void) {
    TavCiHandle *h;
    int status = TavCiInitialize(NULL);
    if (status != 0)
        return failed("initialize", TAVCI_DIAG_INITIALIZE, status, NULL);
    status = TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL);
    if (status != 0)
        return failed("create", TAVCI_DIAG_CREATE, status, NULL);
    puts("explain: a channel is free");
    TavCiClose(h);
    return 0;
}
