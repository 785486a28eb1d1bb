// SPDX-License-Identifier: MIT
// The decimal text of TAVCITESTFLAG and of the driver's channel count, checked
// against what strtol makes of it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tavci64-sim.h"
#include "trace/trace.h"

namespace {

int32_t low32_of_strtol(const std::string &text) {
    return static_cast<int32_t>(static_cast<uint32_t>(strtol(text.c_str(), nullptr, 10)));
}

FILE *null_stream() {
    static FILE *f = fopen("/dev/null", "w");
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    std::string text(reinterpret_cast<const char *>(input), size);
    text = text.substr(0, text.find('\0'));
    const int32_t expected = low32_of_strtol(text);
    if (tavci::trace::parse_decimal(text.c_str()) != expected)
        abort();

    // The environment's trace setting, loaded by the first Create.
    tavci_sim_reset();
    tavci_sim_set_logging(1);
    setenv("TAVCITESTFLAG", text.c_str(), 1);
    FILE *saved = stdout;
    stdout = null_stream();
    TavCiInitialize(nullptr);
    TavCiHandle *h = nullptr;
    TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr);
    TavCiClose(h);
    if (TavCiTestFlag != static_cast<uint32_t>(expected))
        abort();

    // The channel count: the highest channel is one below it, 23 for 0, none when negative.
    tavci_sim_reset();
    tavci_sim_set_count_file(text.c_str());
    const int32_t count = low32_of_strtol(text.substr(0, 256));
    const long long highest = count == 0 ? 23 : static_cast<long long>(count) - 1;
    if (highest >= 0)
        tavci_sim_set_channels(static_cast<int>(highest), static_cast<int>(highest),
                               TAVCI_SIM_CHANNEL);
    TavCiInitialize(nullptr);
    tavci_sim_clear_log();
    const int status = TavCiCreate(nullptr, &h, 0, 0, 0, 0, 0, nullptr);
    TavCiClose(h);
    stdout = saved;
    if (highest < 0) {
        if (status != 1 || tavci_sim_log_size() != 1) // only the count file was read
            abort();
        return 0;
    }
    char open_line[96];
    snprintf(open_line, sizeof open_line, "open /dev/zukel/d0ccb%lld RDWR|EXCL = 3", highest);
    const size_t open_at = highest > 0 ? 2 : 1;
    if (status != 0 || tavci_sim_log_size() <= open_at ||
        strcmp(tavci_sim_log_line(open_at), open_line) != 0)
        abort();
    return 0;
}
