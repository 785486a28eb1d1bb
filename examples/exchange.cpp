// SPDX-License-Identifier: MIT
// A typical exchange with the adapter in C++: initialise, create a channel,
// send a request, wait up to 500 ms for the reply. The channel closes itself
// on every path. Every failure is reported with the library's own text for its
// status, exactly as exchange.c reports it.
//
//     c++ -std=c++20 -o exchange exchange.cpp $(pkg-config --cflags --libs tavci64)
//
// Built with exceptions it uses the throwing forms; built without them
// (-fno-exceptions) the forms that fill a std::error_code. Linked with
// pkg-config tavci64-sim instead, it runs on the simulated adapter, whose
// responder echoes the request.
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

int report(const char *step, const std::error_code &ec) {
    std::fprintf(stderr, "exchange: %s: %s\n", step, ec.message().c_str());
    return 1;
}

void show(std::span<const std::byte> reply) {
    std::printf("received %zu bytes:", reply.size());
    for (std::byte b : reply)
        std::printf(" %02x", static_cast<unsigned>(b));
    std::printf("\n");
}

} // namespace

#if defined(__cpp_exceptions)

int main() {
    const char *step = "initialise";
    try {
        tavci64::init();
        step = "create a channel";
        auto channel = tavci64::channel::create();
        step = "send";
        std::printf("sent %zu bytes\n", channel.send(std::as_bytes(std::span{request})));
        step = "receive";
        std::array<std::byte, 4096> buffer;
        show(channel.recv(buffer, 500ms)); // only the bytes that arrived
        return 0;
    } catch (const tavci64::error &e) {
        return report(step, e.code()); // receive: recv_fifo_empty when nothing came in time
    }
}

#else

int main() {
    std::error_code ec;
    tavci64::init(ec);
    if (ec)
        return report("initialise", ec);
    auto channel = tavci64::channel::create(ec);
    if (ec)
        return report("create a channel", ec);
    const std::size_t sent = channel.send(std::as_bytes(std::span{request}), ec);
    if (ec)
        return report("send", ec);
    std::printf("sent %zu bytes\n", sent);
    std::array<std::byte, 4096> buffer;
    const std::span<std::byte> reply = channel.recv(buffer, 500ms, ec);
    if (ec)
        return report("receive", ec); // recv_fifo_empty when nothing came within the wait
    show(reply);
    return 0;
}

#endif
