// SPDX-License-Identifier: MIT
// The C++ layer's message sizes on the shared library and real kernel objects:
// channel 15 is /dev/null, which takes every write whole. The longest message
// goes in one write; a longer one, which the kernel would cut to its first
// 2147479552 bytes, is refused before the library. The memory is reserved and
// never touched: /dev/null does not read it.
//   e2e_sizes SCENARIO (run by tests/e2e/run.sh; the scenario names the layout)
#include <cstdio>
#include <sys/mman.h>

#include "tavci64.hpp"

namespace {

int failures = 0;

void expect(bool ok, const char *what, std::size_t length, std::size_t sent,
            const std::error_code &ec) {
    if (!ok) {
        std::fprintf(stderr, "e2e_sizes: %s: %zu bytes gave %zu sent, %s\n", what, length, sent,
                     ec ? ec.message().c_str() : "success");
        ++failures;
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: e2e_sizes SCENARIO\n");
        return 2;
    }
    const std::size_t size = (std::size_t{1} << 32) + 16;
    void *mapped =
        mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
        std::perror("e2e_sizes: mmap");
        return 2;
    }
    const std::span<const std::byte> whole(static_cast<const std::byte *>(mapped), size);
    std::error_code ec;
    tavci64::init(ec);
    auto ch = tavci64::channel::create(ec);
    if (ec) {
        std::fprintf(stderr, "e2e_sizes: no channel: %s\n", ec.message().c_str());
        return 1;
    }
    for (const std::size_t length :
         {std::size_t{0}, std::size_t{1} << 30, std::size_t{tavci64::longest_message}}) {
        const std::size_t sent = ch.send(whole.first(length), ec);
        expect(!ec && sent == length, "sent whole", length, sent, ec);
    }
    for (const std::size_t length : {tavci64::longest_message + 1, (std::size_t{1} << 31) + 4096,
                                     std::size_t{1} << 32, size}) {
        const std::size_t sent = ch.send(whole.first(length), ec);
        expect(ec == tavci64::status::invalid_parameter && sent == 0, "refused", length, sent, ec);
    }
    ch.close();
    munmap(mapped, size);
    if (failures == 0)
        std::printf("ok sizes %s\n", argv[1]);
    return failures == 0 ? 0 : 1;
}
