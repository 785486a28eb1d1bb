/* SPDX-License-Identifier: MIT */
/* An application's test driven by a capture: the exchange the application made
 * on the adapter's host, replayed strictly on the simulated adapter.
 *   replay_test CAPTURE [REQUEST]
 * Exits 0 when the application sent what it sent then, and prints the reply. */
#include <stdio.h>
#include <string.h>
#include <tavci64-sim.h>

/* The application's code under test, unchanged: one request, one reply. */
static int ask(const char *request, char *reply, size_t size) {
    TavCiHandle *h;
    if (TavCiInitialize(NULL) != 0 || TavCiCreate(NULL, &h, 0, 0, 0, 0, 0, NULL) != 0)
        return -1;
    int err;
    uint64_t wait = 500;
    int64_t n = TavCiSend(h, request, strlen(request), &err, NULL);
    if (err == 0)
        n = TavCiRecv(h, reply, size, &err, &wait);
    TavCiClose(h);
    return err == 0 ? (int)n : -1;
}

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: replay_test CAPTURE [REQUEST]\n");
        return 2;
    }
    tavci_sim_reset();
    if (tavci_sim_replay(argv[1], TAVCI_SIM_REPLAY_STRICT) != 0) {
        fprintf(stderr, "%s: %s\n", argv[1], tavci_sim_replay_error());
        return 2;
    }
    char reply[64];
    int n = ask(argc == 3 ? argv[2] : "Hello", reply, sizeof reply);
    const TavCiSimReplayMismatch *m = tavci_sim_replay_finish();
    if (m != NULL) {
        fprintf(stderr, "%s\n", m->text);
        return 1;
    }
    if (n < 0 || tavci_sim_replay_remaining() != 0)
        return 1;
    printf("reply: %.*s\n", n, reply);
    return 0;
}
