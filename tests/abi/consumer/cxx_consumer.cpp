// SPDX-License-Identifier: MIT
// A C++ program built against the installed C++ layer (tavci64::cxx): the
// statuses read as the library's, and a host without the driver answers
// device_not_found.
#include <cstdio>
#include <cstring>
#include <system_error>

#include <tavci64.hpp>

int main() {
    const std::error_code ok = tavci64::status::success;
    if (ok || std::strcmp(tavci64::status_category().name(), "tavci64") != 0 ||
        std::error_code(tavci64::status::unsupported_code).message() != errormessages[40])
        return 1;
    tavci64::trace({});
    std::error_code ec;
    tavci64::init(ec);
    std::printf("cxx consumer: tavci64::init gives %d: %s\n", ec.value(), ec.message().c_str());
    return 0;
}
