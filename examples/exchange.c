/* SPDX-License-Identifier: MIT */
/*
 * A typical exchange with the adapter: initialise, create a channel, send a
 * request, wait up to 500 ms for the reply, close. Every failure is reported
 * with the library's own text for its status.
 *
 *     cc -o exchange exchange.c $(pkg-config --cflags --libs tavci64)
 *
 * Linked with pkg-config tavci64-sim instead, it runs on the simulated adapter,
 * whose responder echoes the request.
 */
#include <inttypes.h>
#include <stdio.h>

#include <tavci64.h>

static int report(const char *step, int status) {
    fprintf(stderr, "exchange: %s: %s\n", step, TavCiStatusMessage((uint32_t)status));
    return 1;
}

int main(void) {
    int status = TavCiInitialize(NULL);
    if (status != TAVCI_SUCCESS)
        return report("initialise", status);

    TavCiHandle *channel;
    status = TavCiCreate(NULL, &channel, 0, 0, 0, 0, 0, NULL);
    if (status != TAVCI_SUCCESS)
        return report("create a channel", status);

    static const char request[] = "Hello";
    int err;
    int64_t sent = TavCiSend(channel, request, sizeof request - 1, &err, NULL);
    if (err != TAVCI_SUCCESS) {
        TavCiClose(channel);
        return report("send", err);
    }
    printf("sent %" PRId64 " bytes\n", sent);

    unsigned char reply[4096];
    uint64_t wait_ms = 500;
    int64_t received = TavCiRecv(channel, reply, sizeof reply, &err, &wait_ms);
    TavCiClose(channel); /* the reply is in hand: the channel is no longer needed */
    if (err != TAVCI_SUCCESS)
        return report("receive", err); /* 21 when nothing came within the wait */

    printf("received %" PRId64 " bytes:", received);
    for (int64_t i = 0; i < received; i++)
        printf(" %02x", reply[i]);
    printf("\n");
    return 0;
}
