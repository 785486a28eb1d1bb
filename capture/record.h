// SPDX-License-Identifier: MIT
// The record of one call, as both ways of capturing make it: the preload
// module (module.cpp, inside the program) and attach (tools/attach.cpp, eBPF
// probes from outside). Each backend learns the arguments and results its own
// way; the fields they fill, the snap length, which bytes a call keeps and the
// open answers are decided here, and pcapng.h formats the blocks.
//
// Nothing here allocates or takes a lock: the module uses it in signal
// handlers and after fork.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "pcapng.h"

namespace tavci::capture {

// A clock's time in nanoseconds (clock_gettime is safe in a signal handler).
inline uint64_t clock_ns(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The message bytes a call keeps, as a count in the caller's buffer: Send the
// bytes sent (Length), Ioctl the buffer after the call (Length), Recv the bytes
// received (the count returned, when it is within Length); else none.
inline uint64_t kept_message_length(Call call, int64_t result, uint64_t length) {
    switch (call) {
    case Call::Send:
    case Call::Ioctl: return length;
    case Call::Recv:
        return result > 0 && static_cast<uint64_t>(result) <= length ? static_cast<uint64_t>(result)
                                                                     : 0;
    default: return 0;
    }
}

// Sets the message length of a record whose message is length bytes and
// returns how many of them it keeps under the snap length (the flag says a cut).
inline size_t keep_message(Record &r, uint64_t length, uint32_t snap_length) {
    if (length == 0)
        return 0;
    const uint64_t message = length > UINT32_MAX ? UINT32_MAX : length;
    const uint64_t kept = message > snap_length ? snap_length : message;
    r.message_length = static_cast<uint32_t>(message);
    if (kept < length)
        r.flags |= kTruncated;
    return static_cast<size_t>(kept);
}

// The data kept stops short of what was asked (the memory could not be read).
inline void cut_unreadable(Record &r) { r.flags |= kUnreadable | kTruncated; }

// A lifecycle call's answer (Initialize, Create, Open, Close).
inline void set_lifecycle(Record &r, int status) {
    r.status = static_cast<uint32_t>(status);
    r.result = status;
}

// Create's arguments beyond the key and handle.
inline void set_create(Record &r, uint64_t send_packets, uint64_t send_packet_size,
                       uint64_t recv_packets, uint64_t recv_packet_size, int priority) {
    r.send_packets = send_packets;
    r.send_packet_size = send_packet_size;
    r.recv_packets = recv_packets;
    r.recv_packet_size = recv_packet_size;
    r.priority = priority;
}

// A transfer's answer: status is *Error after the call (0 without an Error).
inline void set_transfer(Record &r, uint64_t handle, uint64_t length, int64_t result,
                         bool error_given, int status) {
    if (error_given)
        r.flags |= kErrorGiven;
    r.status = static_cast<uint32_t>(status);
    r.result = result;
    r.handle = handle;
    r.length = length;
}

// A WaitTime that was given, and the value it held.
inline void set_wait(Record &r, uint64_t wait) {
    r.flags |= kWaitGiven;
    r.wait = wait;
}

// A Key that was given, and its ChannelIndex after the call.
inline void set_key(Record &r, int64_t channel_index) {
    r.flags |= kKeyGiven;
    r.key_index = channel_index;
}

// The opens of channel device files made by the library during one Create or
// Open, as runs of the same answer.
struct OpenLog {
    OpenRun runs[kMaxOpenRuns];
    size_t n = 0;
    bool cut = false;
    void add(int channel, int error) {
        if (n > 0 && runs[n - 1].error == error && runs[n - 1].last - 1 == channel) {
            runs[n - 1].last = channel;
        } else if (n < kMaxOpenRuns) {
            runs[n++] = {channel, channel, error};
        } else {
            cut = true;
        }
    }
};

// Storage for a record's encoded open answers.
using EncodedOpens = uint8_t[kMaxRecordHeaderSize - kRecordHeaderSize];

// A failed Create or Open carries what each channel's open answered; a
// successful one, or one that opened nothing, carries none.
inline void set_opens(Record &r, const OpenLog &log, int status, EncodedOpens &out) {
    if (status == 0 || log.n == 0)
        return;
    r.opens = {out, encode_opens(log.runs, log.n, log.cut, out)};
}

// The channel number at the end of a channel device path (a stem and the
// number, as the library forms it: "-1" included), or false for another path.
inline bool channel_of_file(const char *path, const char *const *stems, size_t n_stems,
                            int *channel) {
    for (size_t s = 0; s < n_stems; ++s) {
        const char *stem = stems[s];
        const char *p = path;
        while (*stem != '\0' && *p == *stem)
            ++p, ++stem;
        if (*stem != '\0')
            continue;
        const bool negative = *p == '-';
        p += negative ? 1 : 0;
        long long v = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9' && digits < 11; ++p, ++digits)
            v = v * 10 + (*p - '0');
        if (digits == 0 || *p != '\0')
            return false;
        v = negative ? -v : v;
        if (v < INT32_MIN || v > INT32_MAX)
            return false;
        *channel = static_cast<int>(v);
        return true;
    }
    return false;
}

} // namespace tavci::capture
