// SPDX-License-Identifier: MIT
// A 64-byte send and reply between two processes through the shared simulated
// adapter, against the same exchange over a bare socketpair.
//
// This process hosts the adapter (its echo brings each message back on its
// channel) and forks the two: A sends the request on channel 15 and waits for
// the reply on channel 14, B waits for the request and replies. Each side makes
// the driver calls a Send and a Recv with a wait make (write; poll, read), so
// the library's 1 ms pauses are left out, as in the other transfer benchmarks;
// over the socketpair the same write, poll and read. Blocks of 64 exchanges
// alternate between the two, 401 pairs of blocks; the figure is the median of
// the ratios pair by pair. Beside them, a round trip over the socketpair with
// no poll (write and read on each side), the unit of "a system-call round
// trip": what the adapter adds per driver call is given in it.
//   bench_shared            prints one line of figures
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "channel/state.h"
#include "driver/driver.h"
#include "median.h"
#include "tavci64-sim.h"

namespace {

constexpr int kPairs = 401;
constexpr int kBlock = 64;
constexpr size_t kSize = 64;
// Driver calls of one exchange, both sides: write, poll and read each.
constexpr int kCalls = 6;

enum Mode { Shared, Bare, RoundTrip };

double now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

void wait_in(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, 1000);
}

struct Ends {
    int to, from; // channel descriptors: where this side writes, where it reads
    int pair;     // its end of the socketpair
};

// One exchange of the requesting side (A) or the answering side (B).
void exchange(Mode mode, const Ends &e, bool asking, unsigned char *buf) {
    namespace d = tavci::driver;
    if (mode == Shared && asking) {
        d::write_channel(e.to, buf, kSize);
        d::poll_input(e.from, 1000);
        d::read_channel(e.from, buf, kSize);
    } else if (mode == Shared) {
        d::poll_input(e.from, 1000);
        d::read_channel(e.from, buf, kSize);
        d::write_channel(e.to, buf, kSize);
    } else if (asking) {
        if (write(e.pair, buf, kSize) < 0)
            return;
        if (mode == Bare)
            wait_in(e.pair);
        if (read(e.pair, buf, kSize) < 0)
            return;
    } else {
        if (mode == Bare)
            wait_in(e.pair);
        if (read(e.pair, buf, kSize) < 0)
            return;
        if (write(e.pair, buf, kSize) < 0)
            return;
    }
}

int open_channel(int number) {
    TavCiKey key{};
    key.ChannelIndex = number;
    TavCiHandle *h;
    if (TavCiOpen(&key, &h) != 0)
        return -1;
    return h->Descriptor; // held to the end of the process
}

// One side: its blocks in the agreed order; A reports what it timed.
int side(bool asking, int pair) {
    if (TavCiInitialize(nullptr) != 0)
        return 1;
    const int c15 = open_channel(15), c14 = open_channel(14);
    if (c15 < 0 || c14 < 0)
        return 1;
    const Ends e = asking ? Ends{c15, c14, pair} : Ends{c14, c15, pair};
    unsigned char buf[kSize] = {1};
    static double t[3][kPairs];
    const int pairs = bench_count(kPairs, 5);
    for (int warm = 0; warm < 200; ++warm)
        for (Mode m : {Shared, Bare, RoundTrip})
            exchange(m, e, asking, buf);
    for (int i = 0; i < pairs; ++i)
        for (Mode m : {Shared, Bare, RoundTrip}) {
            const double start = now_ns();
            for (int n = 0; n < kBlock; ++n)
                exchange(m, e, asking, buf);
            t[m][i] = (now_ns() - start) / kBlock;
        }
    if (!asking)
        return 0;
    double ratio[kPairs];
    for (int i = 0; i < pairs; ++i)
        ratio[i] = t[Shared][i] / t[Bare][i];
    const double r = median(ratio, pairs);
    const double shared = median(t[Shared], pairs), bare = median(t[Bare], pairs);
    const double trip = median(t[RoundTrip], pairs);
    printf("shared_us=%.2f bare_us=%.2f ratio=%.2f round_trip_us=%.2f "
           "added_per_call_round_trips=%.2f pairs=%d\n",
           shared / 1e3, bare / 1e3, r, trip / 1e3, (shared - bare) / kCalls / trip, pairs);
    fflush(stdout); // the process ends with _exit
    return 0;
}

} // namespace

int main() {
    tavci_sim_reset();
    tavci_sim_set_logging(0); // a log of millions of lines would be timed too
    if (const int err = tavci_sim_host_start(); err != 0) {
        fprintf(stderr, "bench_shared: cannot host the adapter: %s\n", strerror(err));
        return 1;
    }
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp) != 0)
        return 1;
    fflush(nullptr);
    const pid_t a = fork();
    if (a == 0) {
        close(sp[1]);
        _exit(side(true, sp[0]));
    }
    const pid_t b = fork();
    if (b == 0) {
        close(sp[0]);
        _exit(side(false, sp[1]));
    }
    close(sp[0]);
    close(sp[1]);
    int failed = 0;
    for (const pid_t pid : {a, b}) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    tavci_sim_host_stop();
    return failed;
}
