// SPDX-License-Identifier: MIT
// explain.c in C++: including tavci64-diag.hpp (once in the program) makes
// the error of a failed init, create or open carry the explanation.
#include <cstdio>
#include <tavci64-diag.hpp>

int main() try {
    tavci64::init();
    auto channel = tavci64::channel::create();
    std::puts("explain: a channel is free");
} catch (const tavci64::error &e) {
    std::fprintf(stderr, "explain: %s\n", e.what());
    return 1;
}
