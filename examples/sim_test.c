/* SPDX-License-Identifier: MIT */
/* An application's test on the simulated adapter: no adapter, no sleeping. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <tavci64-sim.h>

/* Unlike assert(), this check stays in a build with NDEBUG; the calls are made outside it. */
static int failed;
static void expect(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "sim_test: %s failed\n", what);
        failed = 1;
    }
}

int main(void) {
    tavci_sim_reset(); /* native host, 16 channels, echo responder */
    TavCiHandle *h;
    int init = TavCiInitialize(NULL);
    int create = TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL);
    expect(init == 0 && create == 0, "initialise and create");
    int err;
    uint64_t wait = 500;
    char reply[16];
    int64_t sent = TavCiSend(h, "ping", 4, &err, NULL);
    expect(sent == 4 && err == 0, "send");
    int64_t got = TavCiRecv(h, reply, sizeof reply, &err, &wait);
    expect(got == 4 && err == 0 && memcmp(reply, "ping", 4) == 0, "receive the echo");
    tavci_sim_fail_next(TAVCI_SIM_WRITE, EIO); /* the adapter goes away */
    sent = TavCiSend(h, "ping", 4, &err, NULL);
    expect(sent == -1 && err == TAVCI_CHANNEL_DISCONNECTED, "send to a lost adapter");
    TavCiClose(h);
    expect(tavci_sim_open_descriptors() == 0, "close");
    return failed;
}
