/* SPDX-License-Identifier: MIT */
/* A program built against the installed library: every status has its text,
 * and a host without the driver answers 2. */
#include <stdio.h>
#include <string.h>

#include <tavci64.h>

/* As an application would require a version: the installed headers carry it. */
#if !defined(TAVCI64_VERSION) || TAVCI64_VERSION < 30000
#error "needs libtavci64 3.0 or later"
#endif

int main(void) {
    if (strcmp(TavCiStatusMessage(0), "Successful.") != 0 ||
        TavCiStatusMessage(41) != errormessages[40])
        return 1;
    TavCiTestFlag = 0;
    int status = TavCiInitialize(NULL);
    printf("consumer: TavCiInitialize gives %d: %s\n", status, TavCiStatusMessage(status));
    return 0;
}
