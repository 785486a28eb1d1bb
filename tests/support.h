// SPDX-License-Identifier: MIT
// Shared test fixture: a fresh simulated adapter per test, stdout capture and
// the simulated driver's call log.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavci64-sim.h"
#include "tavci64.h"

// Everything the library writes to stdout while fn runs.
inline std::string stdout_of(const std::function<void()> &fn) {
    fflush(stdout);
    char *text = nullptr;
    size_t size = 0;
    FILE *saved = stdout;
    FILE *memory = open_memstream(&text, &size);
    stdout = memory;
    fn();
    stdout = saved;
    fclose(memory);
    std::string out(text, size);
    free(text);
    return out;
}

// The low 32 bits of an address as the trace prints them.
inline std::string hex32(const void *p) {
    char text[16];
    snprintf(text, sizeof text, "%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

class SimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("TAVCITESTFLAG");
        tavci_sim_reset();
        tavci_sim_set_responder(nullptr, nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(tavci_sim_open_descriptors(), 0) << "descriptor left open";
        EXPECT_EQ(tavci_sim_live_handles(), 0) << "handle left allocated";
    }

    // The driver calls made since the last look, which clears them.
    static std::vector<std::string> calls() {
        std::vector<std::string> lines;
        for (size_t i = 0; i < tavci_sim_log_size(); ++i)
            lines.emplace_back(tavci_sim_log_line(i));
        tavci_sim_clear_log();
        return lines;
    }

    // Initialises on the default native adapter and forgets the probe's calls.
    static void initialize() {
        ASSERT_EQ(TavCiInitialize(nullptr), 0);
        tavci_sim_clear_log();
    }

    // A channel created with the defaults; its creation's calls are forgotten.
    static TavCiHandle *create(TavCiKey *key = nullptr) {
        TavCiHandle *h = nullptr;
        EXPECT_EQ(TavCiCreate(key, &h, 0, 0, 0, 0, 0, nullptr), 0);
        tavci_sim_clear_log();
        return h;
    }
};
