// SPDX-License-Identifier: MIT
#include <atomic>
#include <cstring>
#include <thread>

#include "channel/state.h"
#include "support.h"

namespace {

// Drives the library from several threads at once against the simulated adapter. One test has
// eight threads repeatedly create a channel, echo a message through it and close it, while a
// shared owner table and failure counter record any channel held twice or any wrong reply. The
// other runs the same cycle unchecked in four threads while a fifth keeps touching process-wide
// values. Both set up the simulator and initialize the library before starting threads, and join
// them before returning.
class Concurrency : public SimTest {};

// Many threads create, exchange on and close channels at once: each holds a
// channel of its own, gets back only its own messages, and nothing leaks.
TEST_F(Concurrency, ThreadsEachGetTheirOwnChannel) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    tavci_sim_set_logging(0);
    tavci_sim_set_count_file("8");
    tavci_sim_set_channels(8, 15, TAVCI_SIM_NO_CHANNEL);
    tavci_sim_set_responder(tavci_sim_echo, nullptr);
    ASSERT_EQ(TavCiInitialize(nullptr), 0);

    // A slot holds -1 while its channel is free, otherwise the number of the thread using it.
    std::atomic<int> owner[kThreads];
    for (auto &o : owner)
        o.store(-1);
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Spinning here lets the threads start their rounds together instead of staggered by
            // thread creation.
            while (!go.load()) {
            }
            for (int round = 0; round < kRounds; ++round) {
                TavCiHandle *h = nullptr;
                if (TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr) != 0) {
                    ++failures;
                    continue;
                }
                const int channel = tavci_sim_descriptor_channel(h->Descriptor);
                // Reset each round because a failed exchange overwrites it: if thread 5 holds
                // channel 3, thread 2 finds 5 instead of -1 and counts a failure.
                int expected = -1;
                if (channel < 0 || channel >= kThreads ||
                    !owner[channel].compare_exchange_strong(expected, t))
                    ++failures;
                char message[32], reply[32] = {};
                const int n = snprintf(message, sizeof message, "thread %d round %d", t, round);
                int error = -1;
                const uint64_t wait = 100;
                if (TavCiSend(h, message, n, &error, nullptr) != n || error != 0)
                    ++failures;
                if (TavCiRecv(h, reply, sizeof reply, &error, &wait) != n || error != 0 ||
                    memcmp(reply, message, n) != 0)
                    ++failures;
                // The slot is freed before the close; afterwards another thread could be given
                // this channel and find a stale owner.
                if (channel >= 0 && channel < kThreads)
                    owner[channel].store(-1);
                TavCiClose(h);
            }
        });
    }
    go.store(true);
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (int c = 0; c < kThreads; ++c)
        EXPECT_EQ(tavci_sim_queued_count(c), 0u) << "channel " << c;
}

// The process-wide values may be read and set from any thread while others
// work; ThreadSanitizer checks the accesses.
TEST_F(Concurrency, ProcessWideValuesAreSharedSafely) {
    tavci_sim_set_logging(0);
    tavci_sim_set_responder(tavci_sim_echo, nullptr);
    ASSERT_EQ(TavCiInitialize(nullptr), 0);
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        int context = 0;
        while (!stop.load()) {
            // Relaxed order is enough, as no other data is published through these values.
            __atomic_store_n(&TavCiTestFlag, 0u, __ATOMIC_RELAXED);
            TavCiInitialize(&context);
            (void)__atomic_load_n(&TavCi, __ATOMIC_RELAXED);
            (void)__atomic_load_n(&isVmware, __ATOMIC_RELAXED);
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                TavCiHandle *h = nullptr;
                if (TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr) != 0)
                    continue;
                char buffer[8];
                int error;
                const uint64_t wait = 10;
                TavCiSend(h, "x", 1, &error, nullptr);
                TavCiRecv(h, buffer, sizeof buffer, &error, &wait);
                TavCiClose(h);
            }
        });
    }
    for (auto &w : workers)
        w.join();
    // Stopping only after the workers finish keeps the setter running alongside them; joining it
    // first would never return.
    stop.store(true);
    setter.join();
}

} // namespace
