// The shared build of the simulated adapter takes its layout from the
// environment when it is loaded, so an unchanged program can be run against it.
#include <cstdio>
#include <cstdlib>

#include "tavci64-sim.h"

namespace {

__attribute__((constructor)) void layout_from_environment() {
    const char *spec = getenv("TAVCI_SIM_LAYOUT");
    if (spec == nullptr)
        return;
    if (const int bad = tavci_sim_configure(spec); bad != 0)
        fprintf(stderr,
                "libtavci64-sim: TAVCI_SIM_LAYOUT: item %d of \"%s\" is not understood; "
                "the default layout stays\n",
                bad, spec);
}

} // namespace
