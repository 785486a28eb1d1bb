// SPDX-License-Identifier: MIT
// tavci-attach: the capture command of tavci and tavci-sim with attach, which
// they run for capture --pid/--all as "tavci-attach TOOL capture ARGS...".
#include "commands.h"
#include "core.h"
#include "tool.h"

int main(int argc, char **argv) {
    if (argc < 3)
        return EXIT_USAGE;
    tool_program = argv[1];
    standard_streams_open(tool_program);
    return command_capture.run(argc - 2, argv + 2);
}
