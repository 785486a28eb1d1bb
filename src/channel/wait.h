// SPDX-License-Identifier: MIT
// How much of an interrupted wait remains.
#pragma once

#include <cstdint>

namespace tavci {

// What remains of a wait of timeout_ms (positive) that began when the wait
// clock read start_us, now that the precise clock reads now_us. The start may
// lag the precise clock by up to lag_us, so the time waited is taken as at
// least that much shorter than it seems: the wait never ends before its time,
// and runs over by at most the lag and the rounding up to whole milliseconds.
// Never more than the whole wait.
constexpr int remaining_wait_ms(int timeout_ms, int64_t start_us, int64_t now_us, int64_t lag_us) {
    int64_t waited = now_us - start_us - lag_us;
    if (waited < 0)
        waited = 0;
    const int64_t left = timeout_ms * int64_t{1000} - waited;
    return left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
}

} // namespace tavci
