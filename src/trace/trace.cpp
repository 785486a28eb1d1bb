// SPDX-License-Identifier: MIT
#include "trace/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
// The low byte of kUnloaded is 0, so on() is false until load_setting or the program stores a
// value here.
uint32_t TavCiTestFlag = tavci::trace::kUnloaded;
}

namespace tavci::trace {

namespace {

// %x of an address: its low 32 bits.
unsigned addr32(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }
// %d of a 64-bit value: its low 32 bits, signed.
int low32(uint64_t v) { return static_cast<int>(static_cast<uint32_t>(v)); }

// Tests the level itself, so callers need no guard, though their arguments are worked out even
// when tracing is off.
__attribute__((format(printf, 1, 2))) void record(const char *format, ...) {
    if (!on())
        return;
    va_list ap;
    va_start(ap, format);
    vfprintf(stdout, format, ap);
    va_end(ap);
}

void fixed(const char *text) {
    if (on())
        fwrite(text, 1, strlen(text), stdout);
}

} // namespace

// With a 64-bit long, 4294967298 (2^32 + 2) becomes 2; text with no leading number gives 0.
int32_t parse_decimal(const char *text) {
    return static_cast<int32_t>(static_cast<uint32_t>(strtol(text, nullptr, 10)));
}

void load_setting() {
    if (setting() != kUnloaded)
        return;
    const char *text = getenv("TAVCITESTFLAG");
    // An unset variable stores 0, which replaces kUnloaded, so later calls return at the first
    // test.
    uint32_t value = text ? static_cast<uint32_t>(parse_decimal(text)) : 0;
    uint32_t expected = kUnloaded;
    // Stores only while the flag still holds kUnloaded, so a value the program sets between the
    // first test and this line is kept.
    flag().compare_exchange_strong(expected, value, std::memory_order_relaxed);
}

void no_device_found() { fixed("TavCi: Unable to find Kel device"); }

void initialize_failed() { fixed("TvCiIntialize: Unable to find device "); }

void create_done(const void *key, const void *handle, uint64_t send_packets,
                 uint64_t send_packet_size, uint64_t recv_packets, uint64_t recv_packet_size,
                 int priority, uint64_t wait_time) {
    record("TavCiCreate(Key=%x, Handle=%x, SendPackets=%d, SendPacketSize=%d, RecvPackets=%d, "
           "RecvPacketSize=%d, Priority=%d, WaitTime=%d) = %d\n",
           addr32(key), addr32(handle), low32(send_packets), low32(send_packet_size),
           low32(recv_packets), low32(recv_packet_size), priority, low32(wait_time), 0);
}

void open_done(const void *key, const void *handle, int status) {
    record("TavCiOpen (Key=%x, Handle=%x) = %d\n", addr32(key), addr32(handle), status);
}

void close_done(const void *handle) { record("TavCiClose( Handle=%x) = %d\n", addr32(handle), 0); }

// status is printed twice, as Error and as the result after the equals sign: 4 gives "Error=4,
// ...) = 4".
void transfer_done(const char *operation, const void *handle, int status, uint64_t wait_time) {
    record("TavCi%s( Handle=%x, Error=%d, WaitTime=%d) = %d\n", operation, addr32(handle), status,
           low32(wait_time), status);
}

} // namespace tavci::trace
