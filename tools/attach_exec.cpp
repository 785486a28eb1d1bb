// SPDX-License-Identifier: MIT
// tavci capture --pid/--all in tavci and tavci-sim: the capture runs in the
// helper tavci-attach, installed beside the capture module, which links
// libbpf (loading it would cost every command of the tool at its start).
#include <cstdio>
#include <vector>

#include "attach.h"
#include "beside.h"
#include "core.h"
#include "launch.h"
#include "tool.h"

int capture_attach(const AttachOptions &, int argc, char **argv) {
    const std::string who = std::string(tool_program) + " capture";
    std::string helper = find_beside_tool("TAVCI_ATTACH_HELPER", "tavci-attach", "tools");
    if (helper.empty()) {
        fprintf(stderr,
                "%s: attach (--pid, --all) is not installed: tavci-attach is not beside %s\n",
                who.c_str(), tool_program);
        return EXIT_NO_ATTACH;
    }
    // "tavci-attach TOOL capture ARGS...": its lines name this tool.
    std::vector<char *> args{helper.data(), const_cast<char *>(tool_program)};
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    // It takes this process's place: a signal that ends the capture reaches it.
    return tool_become(who.c_str(), args.data());
}
