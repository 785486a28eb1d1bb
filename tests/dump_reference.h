// SPDX-License-Identifier: MIT
// The dump as it reads, written one printf at a time and kept plain on purpose:
// the tests and the dump's fuzz target compare TavCiPrintBuffer with it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace dump_reference {

inline std::string format(const char *fmt, long long v) {
    char text[64];
    snprintf(text, sizeof text, fmt, v);
    return text;
}

// What TavCiPrintBuffer(data, length) writes while TavCiTestFlag holds flag.
inline std::string dump(uint32_t flag, const unsigned char *data, uint64_t length) {
    std::string out;
    const unsigned level = flag & 0xff;
    if (level == 0)
        return out;
    out += "Length: " + format("%d", static_cast<int32_t>(length)) + " (" +
           format("%4.4x", static_cast<uint32_t>(length)) + ")\n";
    if (level == 1)
        return out;
    const unsigned limit = (flag >> 8) & 0xff;
    const unsigned width = ((flag >> 16) & 0xff) ? (flag >> 16) & 0xff : 16;
    long long count = static_cast<int32_t>(length);
    if (limit != 0 && length >= limit)
        count = limit;
    if (data == nullptr)
        count = 0;
    for (long long o = 0; o < count; o += width) {
        for (int pass = 0; pass < 2; ++pass) {
            out += format("%4.4x", o) + ":\t";
            for (unsigned j = 0; j < width; ++j) {
                if (j == width / 2)
                    out += "  ";
                if (o + j < count) {
                    const unsigned char b = data[o + j];
                    if (pass == 0)
                        out += format("%2.2x ", b);
                    else
                        out += format("%2c ", (b >= 0x20 && b <= 0x7f) ? b : '.');
                }
            }
            out += "\n";
        }
    }
    return out + "\n";
}

} // namespace dump_reference
