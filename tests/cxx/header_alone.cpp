// SPDX-License-Identifier: MIT
// tavci64.hpp as a translation unit's only include. header_alone.sh builds
// it with each compiler, with exceptions and without.
#include "tavci64.hpp"

// The throwing forms are there exactly when exceptions are.
template <class C>
concept throwing_forms = requires(C &c, std::span<std::byte> b, std::span<const std::byte> m) {
    C::create();
    C::create_shared();
    C::open(tavci64::key{});
    c.send(m);
    c.recv(b, tavci64::no_wait);
    c.ioctl(b, tavci64::no_wait);
};
static_assert(throwing_forms<tavci64::channel> == (TAVCI64_EXCEPTIONS == 1));

// The whole exchange in the form every build has.
int exchange(std::span<const std::byte> request, std::span<std::byte> buffer) noexcept {
    std::error_code ec;
    tavci64::init(ec);
    if (ec)
        return ec.value();
    tavci64::channel ch = tavci64::channel::create(ec);
    if (!ec)
        ch.send(request, ec);
    if (!ec)
        return static_cast<int>(ch.recv(buffer, std::chrono::milliseconds{500}, ec).size());
    return ec == tavci64::status::recv_fifo_empty ? 0 : -ec.value();
}

// Waits: integer milliseconds or whole multiples of them. A finer or a
// floating-point duration would be rounded on the way and is not taken.
template <class D>
concept takes_wait = requires(tavci64::channel &c, std::span<std::byte> b, D d,
                              std::error_code &ec) {
    c.recv(b, d, ec);
    c.ioctl(b, d, ec);
};
static_assert(takes_wait<std::chrono::milliseconds> && takes_wait<std::chrono::seconds> &&
              takes_wait<std::chrono::hours> &&
              takes_wait<std::chrono::duration<unsigned, std::ratio<86400>>>);
static_assert(!takes_wait<std::chrono::microseconds> &&
              !takes_wait<std::chrono::duration<double>> && !takes_wait<int>);
