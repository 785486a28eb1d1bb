// SPDX-License-Identifier: MIT
// The shared build of the simulated adapter takes its layout, and a capture to
// replay, from the environment when it is loaded, so an unchanged program can
// be run against it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "replay.h"
#include "shared.h"
#include "tavci64-sim.h"

namespace {

// The exit status of a process whose strict replay did not match.
constexpr int kMismatchExit = 5;

bool reported_to_file = false;

// A strict replay is judged when the program ends, in each process against
// the records of the one it answered for (a forked child inherits this).
void judge_replay() {
    const TavCiSimReplayMismatch *m = tavci_sim_replay_finish();
    if (m == nullptr || reported_to_file)
        return;
    fprintf(stderr, "libtavci64-sim: replay mismatch: %s\n", m->text);
    fflush(nullptr);
    _exit(kMismatchExit);
}

void replay_from_environment() {
    const char *path = getenv("TAVCI_SIM_REPLAY");
    if (path == nullptr || *path == '\0')
        return;
    const char *strict = getenv("TAVCI_SIM_REPLAY_STRICT");
    const bool is_strict = strict != nullptr && *strict != '\0' && strcmp(strict, "0") != 0;
    if (const char *report = getenv("TAVCI_SIM_REPLAY_REPORT"); report != nullptr && *report) {
        tavci::sim::replay_report_to(report);
        reported_to_file = true;
    }
    if (const char *state = getenv("TAVCI_SIM_REPLAY_STATE"); state != nullptr && *state)
        tavci::sim::replay_state_in(state);
    if (tavci_sim_replay(path, is_strict ? TAVCI_SIM_REPLAY_STRICT : 0) != 0) {
        fprintf(stderr, "libtavci64-sim: TAVCI_SIM_REPLAY: %s: %s; nothing is replayed\n", path,
                tavci_sim_replay_error());
        return;
    }
    if (is_strict)
        atexit(judge_replay);
}

__attribute__((constructor)) void from_environment() {
    // A process of a shared run uses the adapter of the process hosting it,
    // which has its layout and any replay already.
    if (const char *shared = getenv(tavci::sim::kSharedVariable); shared != nullptr && *shared)
        return;
    // The capture lays out its host first, so that TAVCI_SIM_LAYOUT can still change it.
    replay_from_environment();
    const char *items = getenv("TAVCI_SIM_LAYOUT");
    if (items == nullptr)
        return;
    if (const int bad = tavci_sim_configure(items); bad != 0)
        fprintf(stderr,
                "libtavci64-sim: TAVCI_SIM_LAYOUT: item %d of \"%s\" is not understood; "
                "the default layout stays\n",
                bad, items);
}

} // namespace
