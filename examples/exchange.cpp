// The typical exchange in C++: initialise, create a channel for exclusive use,
// send a request, wait up to 500 ms for the reply, report what came back. The
// channel closes itself when it goes out of scope, on every path.
//
// Shown in both error styles: with std::error_code (the one a build without
// exceptions has), then with exceptions. Exit status: 0 when both exchanges
// got a reply, 4 when no reply came within the wait, 1 on any other failure.
#include <array>
#include <chrono>
#include <cstdio>
#include <span>
#include <string_view>
#include <system_error>

#include <tavci64.hpp>

using namespace std::chrono_literals;

namespace {

constexpr std::string_view request = "Hello";

void show(const char *style, std::span<const std::byte> reply) {
    std::printf("%s: reply of %zu bytes:", style, reply.size());
    for (std::byte b : reply)
        std::printf(" %02x", static_cast<unsigned>(b));
    std::printf("\n");
}

int failed(const char *style, const std::error_code &ec) {
    std::fprintf(stderr, "%s: %s\n", style, ec.message().c_str());
    return ec == tavci64::status::recv_fifo_empty ? 4 : 1;
}

int exchange_with_error_codes() noexcept {
    std::error_code ec;
    tavci64::init(ec);
    if (ec)
        return failed("error_code", ec);
    tavci64::channel channel = tavci64::channel::create(ec);
    if (ec)
        return failed("error_code", ec);
    channel.send(std::as_bytes(std::span{request}), ec);
    if (ec)
        return failed("error_code", ec);
    std::array<std::byte, 256> buffer;
    const std::span<std::byte> reply = channel.recv(buffer, 500ms, ec);
    if (ec)
        return failed("error_code", ec);
    show("error_code", reply);
    return 0;
}

#if defined(__cpp_exceptions)
int exchange_with_exceptions() {
    try {
        tavci64::init();
        auto channel = tavci64::channel::create();
        channel.send(std::as_bytes(std::span{request}));
        std::array<std::byte, 256> buffer;
        show("exceptions", channel.recv(buffer, 500ms));
        return 0;
    } catch (const tavci64::error &e) {
        return failed("exceptions", e.code());
    }
}
#endif

} // namespace

int main() {
    int status = exchange_with_error_codes();
#if defined(__cpp_exceptions)
    if (status == 0)
        status = exchange_with_exceptions();
#endif
    return status;
}
