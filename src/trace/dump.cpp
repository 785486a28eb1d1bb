// TavCiPrintBuffer: the "Length:" line and the hex and character dump.
//
// Every message sent or received passes through here while tracing is on, and
// a dump is about seven times larger than the message, so the text is built in
// a local buffer and handed to the stream in chunks of about 64 KiB, under one
// lock of the stream for the whole dump. Full rows of the usual width 16 are
// formatted sixteen bytes at a time with SSSE3 where the processor has it; every
// other row goes through the portable cell-by-cell path, which is also the
// whole dump where SSSE3 is missing (and in the test build that forces it).
#include <bit>
#include <cstdio>
#include <cstring>

#include "trace/trace.h"

#if (defined(__x86_64__) || defined(__i386__)) && !defined(TAVCI_DUMP_PORTABLE)
#define TAVCI_DUMP_SSSE3 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Widest line: 8 offset digits, ":\t", the gap, 255 cells of 3 and the line
// end. The formatters may store up to kSlack bytes past the text they write.
constexpr size_t kLineMax = 8 + 2 + 2 + 255 * 3 + 1;
constexpr size_t kSlack = 16;
// Text is handed to the stream once this much has gathered: large enough that
// the stream's own cost and the system calls behind it vanish beside the
// formatting, small enough for the stack of any thread that traces.
constexpr size_t kChunk = 64 * 1024;

void put(FILE *out, const char *text, size_t n) {
#ifdef __GLIBC__
    fwrite_unlocked(text, 1, n, out);
#else
    fwrite(text, 1, n, out);
#endif
}

// %4.4x: lower-case hex, at least four digits.
char *hex_min4(char *p, uint32_t v) {
    const int digits = v > 0xffff ? (std::bit_width(v) + 3) / 4 : 4;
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
char *format_line(char *p, const char (*cells)[4], uint32_t offset, const unsigned char *row,
                  unsigned present, unsigned gap) {
    p = hex_min4(p, offset);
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
    return p;
}

// The row lines; false once the level was found 0 between lines (the dump then
// ends without its closing line).
class Rows {
  public:
    Rows(FILE *out, char *buffer) : out_(out), start_(buffer), p_(buffer) {}

    char *&cursor() { return p_; }

    // Hands what has gathered to the stream once it reaches a chunk.
    void maybe_flush() {
        if (size_t(p_ - start_) >= kChunk)
            flush();
    }
    void flush() {
        put(out_, start_, size_t(p_ - start_));
        p_ = start_;
    }

    bool row(uint32_t offset, const unsigned char *row, unsigned present, unsigned gap) {
        p_ = format_line(p_, kCells.hex, offset, row, present, gap);
        if (tavci::trace::level() == 0)
            return false;
        p_ = format_line(p_, kCells.text, offset, row, present, gap);
        return true;
    }

  private:
    FILE *out_;
    char *start_;
    char *p_;
};

#ifdef TAVCI_DUMP_SSSE3

// "%4.4x:\t" of an offset as eight bytes, the digits left-aligned, and their
// count: each line of a row stores it with one copy.
struct Offset {
    uint64_t text;
    unsigned size;
};

// Two hex digits of each byte value, the first in the low byte.
constexpr auto make_digit_pairs() {
    struct {
        uint16_t of[256];
    } t{};
    for (int b = 0; b < 256; ++b)
        t.of[b] = static_cast<uint16_t>(kHex[b >> 4] | kHex[b & 0xf] << 8);
    return t;
}

constexpr auto kDigitPairs = make_digit_pairs();

Offset offset_text(uint32_t offset) {
    const unsigned digits = offset > 0xffff ? (std::bit_width(offset) + 3) / 4 : 4;
    const uint64_t all8 = uint64_t{kDigitPairs.of[offset >> 24]} |
                          uint64_t{kDigitPairs.of[(offset >> 16) & 0xff]} << 16 |
                          uint64_t{kDigitPairs.of[(offset >> 8) & 0xff]} << 32 |
                          uint64_t{kDigitPairs.of[offset & 0xff]} << 48;
    return {all8 >> (8 * (8 - digits)), digits};
}

void store_offset(char *p, Offset o) {
    std::memcpy(p, &o.text, 8);
    p[o.size] = ':';
    p[o.size + 1] = '\t';
}

// A full row of width 16 after its offset: 8 cells, the gap, 8 cells and the
// line end, 51 bytes on each line. Each 16-byte block of a line is gathered
// from the row's digits (or characters) by one or two shuffles; the lanes
// a shuffle leaves zero are the blanks and the line end, or'ed in after.
struct RowMasks {
    unsigned char from_low[4][16];  // hex line: from the digit pairs of bytes 0..7
    unsigned char from_high[4][16]; // hex line: from the digit pairs of bytes 8..15
    unsigned char from_text[4][16]; // character line: from the 16 characters
    unsigned char fill[4][16];      // blanks and the line end, both lines
    unsigned char text_fill[4][16];
};

constexpr RowMasks make_row_masks() {
    RowMasks m{};
    for (int pos = 0; pos < 64; ++pos) {
        const int v = pos / 16, i = pos % 16;
        m.from_low[v][i] = m.from_high[v][i] = m.from_text[v][i] = 0x80;
        if (pos >= 51)
            continue;
        if (pos == 50) {
            m.fill[v][i] = m.text_fill[v][i] = '\n';
            continue;
        }
        if (pos == 24 || pos == 25) {
            m.fill[v][i] = m.text_fill[v][i] = ' ';
            continue;
        }
        const int cell = pos < 24 ? pos / 3 : 8 + (pos - 26) / 3;
        const int part = pos < 24 ? pos % 3 : (pos - 26) % 3;
        if (part == 2) {
            m.fill[v][i] = m.text_fill[v][i] = ' ';
            continue;
        }
        if (cell < 8)
            m.from_low[v][i] = static_cast<unsigned char>(2 * cell + part);
        else
            m.from_high[v][i] = static_cast<unsigned char>(2 * (cell - 8) + part);
        if (part == 1)
            m.from_text[v][i] = static_cast<unsigned char>(cell);
        else
            m.text_fill[v][i] = ' ';
    }
    return m;
}

constexpr RowMasks kRowMasks = make_row_masks();

inline __m128i mask(const unsigned char (&m)[16]) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(m));
}

// Both lines of a full row of 16 at p, offsets included; returns their end.
// Stores up to 13 bytes past it. The hex line's last store reaches into the
// character line, so that line is written after it.
__attribute__((target("ssse3"), always_inline)) inline char *
row16_ssse3(char *p, const unsigned char *row, Offset o) {
    const __m128i digits = _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b',
                                         'c', 'd', 'e', 'f');
    const __m128i nibble = _mm_set1_epi8(0x0f);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row));
    const __m128i high = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
    const __m128i low = _mm_shuffle_epi8(digits, _mm_and_si128(v, nibble));
    const __m128i pairs_low = _mm_unpacklo_epi8(high, low);
    const __m128i pairs_high = _mm_unpackhi_epi8(high, low);
    // 0x20..0x7f are exactly the bytes above 0x1f when read as signed.
    const __m128i shown = _mm_cmpgt_epi8(v, _mm_set1_epi8(0x1f));
    const __m128i chars =
        _mm_or_si128(_mm_and_si128(shown, v), _mm_andnot_si128(shown, _mm_set1_epi8('.')));

    store_offset(p, o);
    char *cells = p + o.size + 2;
    for (int i = 0; i < 4; ++i) {
        const __m128i h =
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(pairs_low, mask(kRowMasks.from_low[i])),
                                      _mm_shuffle_epi8(pairs_high, mask(kRowMasks.from_high[i]))),
                         mask(kRowMasks.fill[i]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(cells + 16 * i), h);
    }
    p = cells + 51;
    store_offset(p, o);
    cells = p + o.size + 2;
    for (int i = 0; i < 4; ++i) {
        const __m128i t = _mm_or_si128(_mm_shuffle_epi8(chars, mask(kRowMasks.from_text[i])),
                                       mask(kRowMasks.text_fill[i]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(cells + 16 * i), t);
    }
    return cells + 51;
}

// The full rows of 16 from the first while the level holds: where they end,
// or -1 when the level read 0.
__attribute__((target("ssse3"))) int64_t full_rows_ssse3(Rows &rows, const unsigned char *bytes,
                                                         int64_t count) {
    char *&p = rows.cursor();
    int64_t o = 0;
    for (; o + 16 <= count; o += 16) {
        if (tavci::trace::level() == 0)
            return -1;
        char *end = row16_ssse3(p, bytes + o, offset_text(static_cast<uint32_t>(o)));
        if (tavci::trace::level() == 0) {
            p += (end - p) / 2; // the hex line stays, the character line goes
            return -1;
        }
        p = end;
        rows.maybe_flush();
    }
    return o;
}

// Asked of the processor itself the first time a dump needs it: the C
// runtime's feature check would run at load time in every process that loads
// the library, and its CPUID instructions are slow under a hypervisor.
bool has_ssse3() {
    unsigned eax, ebx, ecx, edx;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_SSSE3) != 0;
}

#endif

} // namespace

namespace tavci::trace {

bool dump_uses_simd() {
#ifdef TAVCI_DUMP_SSSE3
    // Asked once; a race only asks twice. (No guarded static: that would tie
    // the library to the C++ runtime.)
    static std::atomic<int> known{-1};
    int simd = known.load(std::memory_order_relaxed);
    if (simd < 0) {
        simd = has_ssse3() ? 1 : 0;
        known.store(simd, std::memory_order_relaxed);
    }
    return simd == 1;
#else
    return false;
#endif
}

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
    // Room for a chunk, then for the two lines of the row that crosses it.
    char buffer[kChunk + 2 * kLineMax + kSlack];
    Rows rows(out, buffer);
    char *&p = rows.cursor();

    const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(length));
    std::memcpy(p, "Length: ", 8);
    p = decimal(p + 8, low);
    *p++ = ' ';
    *p++ = '(';
    p = hex_min4(p, static_cast<uint32_t>(length));
    *p++ = ')';
    *p++ = '\n';

    if (level() > 1) {
        int64_t count = low;
        if (limit != 0 && length >= limit)
            count = limit;
        // Without data there is nothing to show but the dump's closing line.
        if (data == nullptr)
            count = 0;
        const auto *bytes = static_cast<const unsigned char *>(data);
        int64_t o = 0;
#ifdef TAVCI_DUMP_SSSE3
        if (width == 16 && dump_uses_simd())
            o = full_rows_ssse3(rows, bytes, count);
#endif
        // The level is tested before each row and between its two lines;
        // once it reads 0 the rows stop.
        for (; o >= 0 && o < count; o += width) {
            const unsigned present =
                count - o < int64_t(width) ? static_cast<unsigned>(count - o) : width;
            if (level() == 0 || !rows.row(static_cast<uint32_t>(o), bytes + o, present, gap))
                break;
            rows.maybe_flush();
        }
        if (level() != 0)
            *p++ = '\n';
    }
    rows.flush();
    funlockfile(out);
}

} // namespace tavci::trace

extern "C" void TavCiPrintBuffer(const void *data, uint64_t length) {
    tavci::trace::dump(data, length);
}
