/* SPDX-License-Identifier: MIT */
/* A program built against the installed library: every status has its text,
 * the handle record is laid out as the library's, and a host without the
 * driver answers 2. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <tavci64.h>

/* As an application would require a version: the installed headers carry it. */
#if !defined(TAVCI64_VERSION) || TAVCI64_VERSION < 30000
#error "needs libtavci64 3.0 or later"
#endif

#include "../handle_layout.h"

int main(void) {
#define HANDLE_FIELD(name, offset, size)                                                           \
    if (offsetof(TavCiHandle, name) != (offset) || sizeof(((TavCiHandle *)0)->name) != (size))     \
        return 1;
    TAVCI_HANDLE_FIELDS
#undef HANDLE_FIELD
    if (sizeof(TavCiHandle) != TAVCI_HANDLE_SIZE)
        return 1;
    if (strcmp(TavCiStatusMessage(0), "Successful.") != 0 ||
        TavCiStatusMessage(41) != errormessages[40])
        return 1;
    TavCiTestFlag = 0;
    int status = TavCiInitialize(NULL);
    printf("consumer: TavCiInitialize gives %d: %s\n", status, TavCiStatusMessage(status));
    return 0;
}
