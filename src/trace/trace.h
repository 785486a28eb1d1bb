// SPDX-License-Identifier: MIT
// The trace facility: the trace setting, the one-line call records and the
// fixed messages. Buffer dumps are TavCiPrintBuffer (dump.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "tavci64.h"

namespace tavci::trace {

// TavCiTestFlag before anyone loaded or set it.
constexpr uint32_t kUnloaded = 0x80000000u;

// The exported setting is plain data; every access goes through one atomic view
// so threads may set it while others trace.
inline std::atomic_ref<uint32_t> flag() { return std::atomic_ref<uint32_t>(TavCiTestFlag); }
inline uint32_t setting() { return flag().load(std::memory_order_relaxed); }
inline unsigned level() { return setting() & 0xffu; }
inline bool on() { return level() != 0; }

// Decimal text read the way strtol(text, NULL, 10) reads it, keeping the low 32 bits.
int32_t parse_decimal(const char *text);

// Loads TavCiTestFlag from TAVCITESTFLAG when it still holds kUnloaded.
void load_setting();

// The buffer dump behind TavCiPrintBuffer.
void dump(const void *data, uint64_t length);
// How the dump formats full rows of 16 in this process: 0 byte by byte,
// 1 with SSSE3, 2 with AVX2.
int dump_simd();

// Call records; each writes nothing while the level is 0.
void no_device_found();   // by dev_file_probe
void initialize_failed(); // by TavCiInitialize
void create_done(const void *key, const void *handle, uint64_t send_packets,
                 uint64_t send_packet_size, uint64_t recv_packets, uint64_t recv_packet_size,
                 int priority, uint64_t wait_time);
void open_done(const void *key, const void *handle, int status);
void close_done(const void *handle);
// operation is "Send" or "Recv".
void transfer_done(const char *operation, const void *handle, int status, uint64_t wait_time);

} // namespace tavci::trace
