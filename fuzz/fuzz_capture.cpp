// SPDX-License-Identifier: MIT
// The capture reader on any bytes: it accepts or refuses with one line, and
// what it accepts writes back to the same records.
#include <cstdlib>
#include <cstring>
#include <string>

#include "pcapng.h"

using namespace tavci::capture;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    Capture c;
    std::string error;
    if (!read_capture({input, size}, c, error)) {
        if (error.empty() || error.find('\n') != std::string::npos)
            abort();
        return 0;
    }
    // Every record's data lies in the capture's own buffer, and formatting it
    // again gives a block the reader takes back with the same fields.
    std::string again;
    // Any snap length the input had: the records keep their data.
    append_file_header(again, "", "fuzz", UINT32_MAX);
    for (const Record &r : c.records) {
        if (!r.data.empty() && (r.data.data() < c.bytes.data() ||
                                r.data.data() + r.data.size() > c.bytes.data() + c.bytes.size()))
            abort();
        // A failed Create or Open may carry its channel opens after the header.
        uint8_t head[kPacketPrefixSize + kMaxRecordHeaderSize];
        uint8_t tail[kPacketMaxSuffixSize];
        size_t tail_size;
        format_packet(r, head, tail, &tail_size);
        again.append(reinterpret_cast<const char *>(head),
                     kPacketPrefixSize + kRecordHeaderSize + r.opens.size());
        again.append(reinterpret_cast<const char *>(r.data.data()), r.data.size());
        again.append(reinterpret_cast<const char *>(tail), tail_size);
    }
    Capture back;
    if (!read_capture({reinterpret_cast<const uint8_t *>(again.data()), again.size()}, back,
                      error) ||
        back.records.size() != c.records.size())
        abort();
    for (size_t i = 0; i < c.records.size(); ++i) {
        const Record &a = c.records[i], &b = back.records[i];
        if (a.call != b.call || a.channel != b.channel || a.status != b.status ||
            a.result != b.result || a.data.size() != b.data.size() ||
            a.opens.size() != b.opens.size() ||
            (a.opens.size() > 0 && memcmp(a.opens.data(), b.opens.data(), a.opens.size()) != 0) ||
            (a.data.size() > 0 && memcmp(a.data.data(), b.data.data(), a.data.size()) != 0))
            abort();
    }
    return 0;
}
