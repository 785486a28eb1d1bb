// SPDX-License-Identifier: MIT
// What a C++ program's error says after a failed create: with tavci64-diag.hpp
// included, the explanation; without it (WITHOUT_DIAG), exactly what it said
// before, though the program links the diagnosis library all the same.
#include <cstdio>
#include <cstring>
#ifdef WITHOUT_DIAG
#include <tavci64.hpp>
#else
#include <tavci64-diag.hpp>
#endif

int main() {
    try {
        tavci64::init();
        auto channel = tavci64::channel::create();
        return 0;
    } catch (const tavci64::error &e) {
        const tavci64::error copy = e;
        std::printf("what: [%s]\nexplanation: [%s]\ncopy: %s\nstatus: %d\n", e.what(),
                    e.explanation(), std::strcmp(copy.what(), e.what()) == 0 ? "same" : "differs",
                    static_cast<int>(e.status()));
        return 1;
    }
}
