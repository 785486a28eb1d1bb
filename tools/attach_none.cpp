// SPDX-License-Identifier: MIT
// tavci capture --pid/--all in a build without libbpf.
#include <cstdio>

#include "attach.h"
#include "core.h"
#include "tool.h"

int capture_attach(const AttachOptions &, int, char **) {
    fprintf(stderr,
            "%s capture: attach (--pid, --all) was not built: this build had no libbpf, "
            "clang or bpftool\n",
            tool_program);
    return EXIT_NO_ATTACH;
}
