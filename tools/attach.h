// SPDX-License-Identifier: MIT
// tavci capture --pid/--all: the calls of programs that already run, recorded
// from outside with eBPF probes (attach.cpp), or a stand-in that says attach
// was not built (attach_none.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AttachOptions {
    std::vector<int> pids;              // --pid
    bool all = false;                   // --all
    std::vector<std::string> libraries; // --library (with --all)
    const char *file = nullptr;         // -w ("-": standard output)
    uint32_t snap_length = 0;           // --snaplen
    uint64_t buffer = 0;                // --buffer, bytes (0: the default)
    long long count = 0;                // -c (0: no limit)
    double duration = 0;                // --duration seconds (0: no limit)
    std::string command_line;           // for the section header
};

// The default ring buffer and the bounds of --buffer.
inline constexpr uint64_t kAttachDefaultBuffer = 4u << 20;
inline constexpr uint64_t kAttachMinBuffer = 4096;
inline constexpr uint64_t kAttachMaxBuffer = 1u << 30;

// Runs the capture until it stops; returns the tool's exit status. In tavci
// and tavci-sim, it runs the capture command's argc, argv in the helper
// tavci-attach instead (attach_exec.cpp), which links libbpf so that they
// need not load it at each start.
int capture_attach(const AttachOptions &options, int argc, char **argv);
