// SPDX-License-Identifier: MIT
// TavCiPrintBuffer: the "Length:" line and the hex and character dump.
//
// Every message sent or received passes through here while tracing is on, and
// a dump is about seven times larger than the message, so the text is built in
// a buffer and handed to the stream in large chunks, under one lock of the
// stream for the whole dump. Full rows of the usual width 16 are
// formatted with SIMD where the processor has it, two rows at a time with AVX2
// or one with SSSE3; every other row goes through the portable cell-by-cell
// path, which is also the whole dump where neither is there (and in the test
// builds that force it).
#include <atomic>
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
// the stream, the system calls behind it and the file system vanish beside the
// formatting. The buffer is the library's own; a dump that finds it in use (by
// another stream's dump, or from within a stream's own write) gathers smaller
// chunks on its stack instead.
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kStackChunk = 16 * 1024;

// Room for a chunk, then for the lines of the rows that cross it.
template <size_t chunk> struct alignas(64) Buffer {
    static constexpr size_t kChunk = chunk;
    char text[chunk + 4 * kLineMax + kSlack];
};

#ifndef TAVCI_DUMP_ON_STACK
Buffer<kChunk> shared_buffer;
std::atomic<bool> shared_buffer_taken{false};
#endif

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
    Rows(FILE *out, char *buffer, size_t chunk)
        : out_(out), start_(buffer), p_(buffer), chunk_(chunk) {}

    char *&cursor() { return p_; }

    // Hands what has gathered to the stream once it reaches a chunk.
    void maybe_flush() {
        if (size_t(p_ - start_) >= chunk_)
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
    size_t chunk_;
};

#ifdef TAVCI_DUMP_SSSE3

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

// "%4.4x:\t" of an offset, left-aligned in sixteen bytes, and the count of its
// digits (4 to 8).
struct Offset {
    uint64_t low, high;
    unsigned digits;
};

Offset offset_text(uint32_t offset) {
    const unsigned digits = offset > 0xffff ? (std::bit_width(offset) + 3) / 4 : 4;
    const uint64_t all8 = uint64_t{kDigitPairs.of[offset >> 24]} |
                          uint64_t{kDigitPairs.of[(offset >> 16) & 0xff]} << 16 |
                          uint64_t{kDigitPairs.of[(offset >> 8) & 0xff]} << 32 |
                          uint64_t{kDigitPairs.of[offset & 0xff]} << 48;
    unsigned __int128 text = all8 >> (8 * (8 - digits));
    text |= static_cast<unsigned __int128>(':' | '\t' << 8) << (8 * digits);
    return {static_cast<uint64_t>(text), static_cast<uint64_t>(text >> 64), digits};
}

// Offsets of rows of 16 from 0: the last digit is 0 and the one before it
// counts the rows; the others change every sixteenth row.
class RowOffsets {
  public:
    explicit RowOffsets(int64_t first) { rebase(first); }

    Offset at(int64_t o) {
        if ((o & 0xff) == 0)
            rebase(o);
        Offset row = base_;
        row.low |= uint64_t(uint8_t(kHex[(o >> 4) & 0xf])) << shift_;
        return row;
    }

  private:
    void rebase(int64_t o) {
        base_ = offset_text(static_cast<uint32_t>(o));
        shift_ = 8 * (base_.digits - 2);
        base_.low &= ~(uint64_t{0xff} << shift_);
    }

    Offset base_{};
    unsigned shift_ = 0;
};

// A full line of a row of width 16 is its offset (6 to 10 bytes with the
// colon and the tab), 8 cells, the gap, 8 cells and the line end: 57 to 61
// bytes, four 16-byte blocks. Each block is gathered from the row's digit
// pairs (or characters) by shuffles; the lanes they leave zero hold the
// offset, the blanks and the line end, or'ed in after. One set of masks for
// each length of the offset.
struct LineMasks {
    unsigned char from_low[4][16];  // hex line: from the digit pairs of bytes 0..7
    unsigned char from_high[4][16]; // hex line: from the digit pairs of bytes 8..15
    unsigned char from_text[4][16]; // character line: from the 16 characters
    unsigned char fill[4][16];      // blanks and the line end of the hex line
    unsigned char text_fill[4][16]; // and of the character line
};

constexpr size_t kFullLine = 51; // a full line after its offset

constexpr LineMasks make_line_masks(int prefix) {
    LineMasks m{};
    for (int at = 0; at < 64; ++at) {
        const int v = at / 16, i = at % 16, pos = at - prefix;
        m.from_low[v][i] = m.from_high[v][i] = m.from_text[v][i] = 0x80;
        if (pos < 0 || pos >= int(kFullLine))
            continue;
        if (pos == int(kFullLine) - 1) {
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

// By the count of the offset's digits, 4 to 8.
constexpr LineMasks kLineMasks[5] = {make_line_masks(6), make_line_masks(7), make_line_masks(8),
                                     make_line_masks(9), make_line_masks(10)};

inline __m128i mask(const unsigned char (&m)[16]) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(m));
}

// The line ends of the rows formatted at once, hex and character line in turn.
struct Ends {
    char *line[4];
};

// One line at p from its four blocks; returns its end. Stores up to 7 bytes
// past it, so lines are written in order.
inline char *put_line(char *p, const __m128i (&blocks)[4], unsigned digits) {
    for (int i = 0; i < 4; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16 * i), blocks[i]);
    return p + digits + 2 + kFullLine;
}

// Both lines of one full row of 16 at p.
__attribute__((target("ssse3"), always_inline)) inline void
row16_ssse3(char *p, const unsigned char *row, Offset o, Ends &ends) {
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
    const __m128i offset =
        _mm_set_epi64x(static_cast<long long>(o.high), static_cast<long long>(o.low));
    const LineMasks &m = kLineMasks[o.digits - 4];
    __m128i hex[4], text[4];
    for (int i = 0; i < 4; ++i) {
        hex[i] = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(pairs_low, mask(m.from_low[i])),
                                           _mm_shuffle_epi8(pairs_high, mask(m.from_high[i]))),
                              mask(m.fill[i]));
        text[i] = _mm_or_si128(_mm_shuffle_epi8(chars, mask(m.from_text[i])), mask(m.text_fill[i]));
    }
    hex[0] = _mm_or_si128(hex[0], offset);
    text[0] = _mm_or_si128(text[0], offset);
    ends.line[0] = put_line(p, hex, o.digits);
    ends.line[1] = put_line(ends.line[0], text, o.digits);
}

__attribute__((target("avx2"), always_inline)) inline __m256i
both(const unsigned char (&half)[16]) {
    return _mm256_broadcastsi128_si256(mask(half));
}

// Both lines of two full rows of 16 at p, whose offsets have as many digits:
// the same steps as row16_ssse3, the first row in the low half of each
// register and the second in the high half.
__attribute__((target("avx2"), always_inline)) inline void
rows16x2_avx2(char *p, const unsigned char *rows, Offset o0, Offset o1, Ends &ends) {
    const __m256i digits = _mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a',
                                            'b', 'c', 'd', 'e', 'f', '0', '1', '2', '3', '4', '5',
                                            '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f');
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows));
    const __m256i high =
        _mm256_shuffle_epi8(digits, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    const __m256i low = _mm256_shuffle_epi8(digits, _mm256_and_si256(v, nibble));
    const __m256i pairs_low = _mm256_unpacklo_epi8(high, low);
    const __m256i pairs_high = _mm256_unpackhi_epi8(high, low);
    const __m256i shown = _mm256_cmpgt_epi8(v, _mm256_set1_epi8(0x1f));
    const __m256i chars = _mm256_blendv_epi8(_mm256_set1_epi8('.'), v, shown);
    const __m256i offsets =
        _mm256_set_epi64x(static_cast<long long>(o1.high), static_cast<long long>(o1.low),
                          static_cast<long long>(o0.high), static_cast<long long>(o0.low));
    const LineMasks &m = kLineMasks[o0.digits - 4];
    __m256i hex[4], text[4];
    for (int i = 0; i < 4; ++i) {
        hex[i] =
            _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(pairs_low, both(m.from_low[i])),
                                            _mm256_shuffle_epi8(pairs_high, both(m.from_high[i]))),
                            both(m.fill[i]));
        text[i] =
            _mm256_or_si256(_mm256_shuffle_epi8(chars, both(m.from_text[i])), both(m.text_fill[i]));
    }
    hex[0] = _mm256_or_si256(hex[0], offsets);
    text[0] = _mm256_or_si256(text[0], offsets);
    // Each line whole in two registers, stored with two wide stores.
    const __m256i lines[4][2] = {{_mm256_permute2x128_si256(hex[0], hex[1], 0x20),
                                  _mm256_permute2x128_si256(hex[2], hex[3], 0x20)},
                                 {_mm256_permute2x128_si256(text[0], text[1], 0x20),
                                  _mm256_permute2x128_si256(text[2], text[3], 0x20)},
                                 {_mm256_permute2x128_si256(hex[0], hex[1], 0x31),
                                  _mm256_permute2x128_si256(hex[2], hex[3], 0x31)},
                                 {_mm256_permute2x128_si256(text[0], text[1], 0x31),
                                  _mm256_permute2x128_si256(text[2], text[3], 0x31)}};
    const unsigned line_size = o0.digits + 2 + kFullLine;
    for (int i = 0; i < 4; ++i) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), lines[i][0]);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + 32), lines[i][1]);
        p += line_size;
        ends.line[i] = p;
    }
}

// Keeps the lines formatted up to the first level test that reads 0; tests
// the level between each two of them. False once it read 0.
bool keep(char *&p, const Ends &ends, int lines) {
    for (int i = 0; i < lines - 1; ++i)
        if (tavci::trace::level() == 0) {
            p = ends.line[i];
            return false;
        }
    p = ends.line[lines - 1];
    return true;
}

// The full rows of 16 from offset o on, while the level holds: where they
// end, or -1 when the level read 0.
__attribute__((target("ssse3"))) int64_t full_rows_ssse3(Rows &rows, const unsigned char *bytes,
                                                         int64_t o, int64_t count) {
    char *&p = rows.cursor();
    RowOffsets offsets(o);
    Ends ends;
    for (; o + 16 <= count; o += 16) {
        if (tavci::trace::level() == 0)
            return -1;
        row16_ssse3(p, bytes + o, offsets.at(o), ends);
        if (!keep(p, ends, 2))
            return -1;
        rows.maybe_flush();
    }
    return o;
}

// The same two rows at a time from the first, for as long as there are two.
__attribute__((target("avx2"))) int64_t full_rows_avx2(Rows &rows, const unsigned char *bytes,
                                                       int64_t count) {
    char *&p = rows.cursor();
    RowOffsets offsets(0);
    Ends ends;
    int64_t o = 0;
    for (; o + 32 <= count; o += 32) {
        if (tavci::trace::level() == 0)
            return -1;
        // The count of digits grows at a power of 16 from 0x10000 on, which
        // is the offset of a pair's first row: both rows have as many.
        const Offset first = offsets.at(o);
        rows16x2_avx2(p, bytes + o, first, offsets.at(o + 16), ends);
        if (!keep(p, ends, 4))
            return -1;
        rows.maybe_flush();
    }
    return o;
}

// Asked of the processor itself the first time a dump needs it: the C
// runtime's feature check would run at load time in every process that loads
// the library, and its CPUID instructions are slow under a hypervisor. AVX2
// also needs the system to save the wide registers (OSXSAVE, XCR0).
int simd_of_this_processor() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_SSSE3) == 0)
        return 0;
#ifndef TAVCI_DUMP_NO_AVX2
    unsigned xcr0 = 0, xcr0_high;
    if ((ecx & bit_OSXSAVE) != 0)
        __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    const bool saves_ymm = (ecx & bit_AVX) != 0 && (xcr0 & 6) == 6;
    unsigned eax7, ebx7, ecx7, edx7;
    if (saves_ymm && __get_cpuid_count(7, 0, &eax7, &ebx7, &ecx7, &edx7) && (ebx7 & bit_AVX2) != 0)
        return 2;
#endif
    return 1;
}

#endif

} // namespace

namespace tavci::trace {

int dump_simd() {
#ifdef TAVCI_DUMP_SSSE3
    // Asked once; a race only asks twice. (No guarded static: that would tie
    // the library to the C++ runtime.)
    static std::atomic<int> known{-1};
    int simd = known.load(std::memory_order_relaxed);
    if (simd < 0) {
        simd = simd_of_this_processor();
        known.store(simd, std::memory_order_relaxed);
    }
    return simd;
#else
    return 0;
#endif
}

} // namespace tavci::trace

namespace {

// The dump once the setting is read, into out, gathered in buffer.
void dump_to(FILE *out, char *buffer, size_t chunk, uint32_t setting, const void *data,
             uint64_t length) {
    using tavci::trace::level;
    const unsigned limit = (setting >> 8) & 0xffu;
    unsigned width = (setting >> 16) & 0xffu;
    if (width == 0)
        width = 16;
    const unsigned gap = width / 2;
    Rows rows(out, buffer, chunk);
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
        if (width == 16) {
            const int simd = tavci::trace::dump_simd();
            if (simd == 2)
                o = full_rows_avx2(rows, bytes, count);
            if (simd >= 1 && o >= 0)
                o = full_rows_ssse3(rows, bytes, o, count);
        }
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
}

[[gnu::noinline]] void dump_on_stack(FILE *out, uint32_t setting, const void *data,
                                     uint64_t length) {
    Buffer<kStackChunk> buffer;
    dump_to(out, buffer.text, buffer.kChunk, setting, data, length);
}

} // namespace

namespace tavci::trace {

void dump(const void *data, uint64_t length) {
    const uint32_t setting = trace::setting();
    if ((setting & 0xffu) == 0)
        return;
    FILE *out = stdout;
    flockfile(out);
#ifndef TAVCI_DUMP_ON_STACK
    if (!shared_buffer_taken.exchange(true, std::memory_order_acquire)) {
        dump_to(out, shared_buffer.text, shared_buffer.kChunk, setting, data, length);
        shared_buffer_taken.store(false, std::memory_order_release);
        funlockfile(out);
        return;
    }
#endif
    dump_on_stack(out, setting, data, length);
    funlockfile(out);
}

} // namespace tavci::trace

extern "C" void TavCiPrintBuffer(const void *data, uint64_t length) {
    tavci::trace::dump(data, length);
}
