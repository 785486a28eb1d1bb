/* An application's test on the simulated adapter: no adapter, no sleeping. */
#include <assert.h>
#include <errno.h>
#include <string.h>
#include <tavci64-sim.h>

int main(void) {
    tavci_sim_reset(); /* native host, 16 channels, echo responder */
    TavCiHandle *h;
    assert(TavCiInitialize(NULL) == 0 && TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL) == 0);
    int err;
    uint64_t wait = 500;
    char reply[16];
    assert(TavCiSend(h, "ping", 4, &err, NULL) == 4 && err == 0);
    assert(TavCiRecv(h, reply, sizeof reply, &err, &wait) == 4 && !memcmp(reply, "ping", 4));
    tavci_sim_fail_next(TAVCI_SIM_WRITE, EIO); /* the adapter goes away */
    assert(TavCiSend(h, "ping", 4, &err, NULL) == -1 && err == TAVCI_CHANNEL_DISCONNECTED);
    TavCiClose(h);
    assert(tavci_sim_open_descriptors() == 0);
    return 0;
}
