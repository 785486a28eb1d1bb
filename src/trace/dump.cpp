// TavCiPrintBuffer: the "Length:" line and the hex and character dump.
//
// Every message sent or received passes through here while tracing is on, so
// each line is formatted into a local buffer and written with one call, under
// one lock of the stream for the whole dump.
#include <cstdio>
#include <cstring>

#include "trace/trace.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Widest line: 8 offset digits, ":\t", the gap, 255 cells of 3, the line end,
// and the fourth byte the last cell copies.
constexpr size_t kLineMax = 8 + 2 + 2 + 255 * 3 + 1 + 1;

void put(FILE *out, const char *text, size_t n) {
#ifdef __GLIBC__
    fwrite_unlocked(text, 1, n, out);
#else
    fwrite(text, 1, n, out);
#endif
}

// %4.4x: lower-case hex, at least four digits.
char *hex_min4(char *p, uint32_t v) {
    int digits = 4;
    while (digits < 8 && (v >> (4 * digits)) != 0)
        ++digits;
    for (int i = digits - 1; i >= 0; --i)
        *p++ = kHex[(v >> (4 * i)) & 0xf];
    return p;
}

// %d of a signed 32-bit value.
char *decimal(char *p, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    if (v < 0) {
        *p++ = '-';
        u = 0u - u;
    }
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    while (n > 0)
        *p++ = digits[--n];
    return p;
}

// The three characters each byte shows as, on the hex line ("41 ") and on the
// character line (" A "), padded to four so a cell is one fixed-size copy.
struct Cells {
    char hex[256][4];
    char text[256][4];
};

constexpr Cells make_cells() {
    Cells c{};
    for (int b = 0; b < 256; ++b) {
        c.hex[b][0] = kHex[b >> 4];
        c.hex[b][1] = kHex[b & 0xf];
        c.hex[b][2] = ' ';
        c.text[b][0] = ' ';
        c.text[b][1] = (b >= 0x20 && b <= 0x7f) ? static_cast<char>(b) : '.';
        c.text[b][2] = ' ';
    }
    return c;
}

constexpr Cells kCells = make_cells();

// One line of a row: offset, then a cell for each byte present, with the
// two-blank gap before position gap whether or not the row reaches it.
size_t format_line(char *line, const char (*cells)[4], uint32_t offset, const unsigned char *row,
                   unsigned present, unsigned gap) {
    char *p = hex_min4(line, offset);
    *p++ = ':';
    *p++ = '\t';
    const unsigned before = present < gap ? present : gap;
    for (unsigned j = 0; j < before; ++j, p += 3)
        std::memcpy(p, cells[row[j]], 4);
    *p++ = ' '; // gap < width: every line has it
    *p++ = ' ';
    for (unsigned j = before; j < present; ++j, p += 3)
        std::memcpy(p, cells[row[j]], 4);
    *p++ = '\n';
    return static_cast<size_t>(p - line);
}

} // namespace

namespace tavci::trace {

void dump(const void *data, uint64_t length) {
    const uint32_t setting = trace::setting();
    if ((setting & 0xffu) == 0)
        return;
    const unsigned limit = (setting >> 8) & 0xffu;
    unsigned width = (setting >> 16) & 0xffu;
    if (width == 0)
        width = 16;
    const unsigned gap = width / 2;

    FILE *out = stdout;
    flockfile(out);
    char line[kLineMax];

    const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(length));
    char *p = line;
    std::memcpy(p, "Length: ", 8);
    p = decimal(p + 8, low);
    *p++ = ' ';
    *p++ = '(';
    p = hex_min4(p, static_cast<uint32_t>(length));
    *p++ = ')';
    *p++ = '\n';
    put(out, line, static_cast<size_t>(p - line));

    if (level() > 1) {
        int64_t count = low;
        if (limit != 0 && length >= limit)
            count = limit;
        // Without data there is nothing to show but the dump's closing line.
        if (data == nullptr)
            count = 0;
        const auto *bytes = static_cast<const unsigned char *>(data);
        for (int64_t o = 0; o < count && level() != 0; o += width) {
            const unsigned present =
                count - o < int64_t(width) ? static_cast<unsigned>(count - o) : width;
            const auto offset = static_cast<uint32_t>(o);
            put(out, line, format_line(line, kCells.hex, offset, bytes + o, present, gap));
            if (level() == 0)
                break;
            put(out, line, format_line(line, kCells.text, offset, bytes + o, present, gap));
        }
        if (level() != 0)
            put(out, "\n", 1);
    }
    funlockfile(out);
}

} // namespace tavci::trace

extern "C" void TavCiPrintBuffer(const void *data, uint64_t length) {
    tavci::trace::dump(data, length);
}
