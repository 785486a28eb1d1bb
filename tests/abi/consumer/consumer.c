/* A program built against the installed library: every status has its text,
 * and a host without the driver answers 2. */
#include <stdio.h>
#include <string.h>

#include <tavci64.h>

int main(void) {
    if (strcmp(TavCiStatusMessage(0), "Successful.") != 0 ||
        TavCiStatusMessage(41) != errormessages[40])
        return 1;
    TavCiTestFlag = 0;
    int status = TavCiInitialize(NULL);
    printf("consumer: TavCiInitialize gives %d: %s\n", status, TavCiStatusMessage(status));
    return 0;
}
