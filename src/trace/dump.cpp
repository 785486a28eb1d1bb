// SPDX-License-Identifier: MIT
// TavCiPrintBuffer: the "Length:" line and the hex and character dump.
//
// Every message sent or received passes through here while tracing is on, and
// a dump is about seven times larger than the message, so the text is built in
// a buffer and handed to the stream in large chunks, under one lock of the
// stream for the whole dump. Full rows of the usual width 16 are
// formatted with SIMD where the processor has it, AVX2 or SSSE3, a row at a
// time by one loop made for each count of the offset's digits (4 to 8), so that
// its masks are constants and its cursor stays in a register; it looks at the
// chunk once every 16 rows. Every other row goes through the portable
// cell-by-cell path, which is also the whole dump where neither is there (and
// in the test builds that force it).
#include <algorithm>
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
// A full line of width 16 after its offset, colon and tab; the SIMD row loop
// looks at the chunk once every kRowsBetweenChecks such rows.
constexpr size_t kFullLine = 51;
constexpr size_t kRowsBetweenChecks = 16;
// Room past a chunk for the rows formatted before the next look at it.
constexpr size_t kPastChunk = std::max(2 * kLineMax, kRowsBetweenChecks * 2 * (10 + kFullLine));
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
    char text[chunk + kPastChunk + kSlack];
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

    // Hands what has gathered up to p to the stream once it reaches a chunk;
    // where the text goes on.
    char *drained(char *p) {
        if (size_t(p - start_) < chunk_)
            return p;
        put(out_, start_, size_t(p - start_));
        return start_;
    }
    void maybe_flush() { p_ = drained(p_); }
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

// "%4.4x:\t" of an offset of as many digits, left-aligned in sixteen bytes.
struct Offset {
    uint64_t low, high;
};

Offset offset_text(uint32_t offset, unsigned digits) {
    const uint64_t all8 = uint64_t{kDigitPairs.of[offset >> 24]} |
                          uint64_t{kDigitPairs.of[(offset >> 16) & 0xff]} << 16 |
                          uint64_t{kDigitPairs.of[(offset >> 8) & 0xff]} << 32 |
                          uint64_t{kDigitPairs.of[offset & 0xff]} << 48;
    unsigned __int128 text = all8 >> (8 * (8 - digits));
    text |= static_cast<unsigned __int128>(':' | '\t' << 8) << (8 * digits);
    return {static_cast<uint64_t>(text), static_cast<uint64_t>(text >> 64)};
}

// A full line of a row of width 16 is its offset (6 to 10 bytes with the
// colon and the tab), 8 cells, the gap, 8 cells and the line end: 57 to 61
// bytes, written as 64 (two AVX2 registers, four SSSE3 ones). Each 16-byte
// block of them is gathered from the row's digit pairs (or characters) by
// shuffles within the block; the lanes they leave zero hold the offset, the
// blanks and the line end, or'ed in after. One set of masks for each count of
// the offset's digits, so that the row loop has them as constants.
struct alignas(64) LineMasks {
    unsigned char from_low[64];  // hex line: from the digit pairs of bytes 0..7
    unsigned char from_high[64]; // hex line: from the digit pairs of bytes 8..15
    unsigned char from_text[64]; // character line: from the 16 characters
    unsigned char fill[64];      // blanks and the line end of the hex line
    unsigned char text_fill[64]; // and of the character line
};

constexpr LineMasks make_line_masks(int prefix) {
    LineMasks m{};
    for (int at = 0; at < 64; ++at) {
        const int pos = at - prefix;
        m.from_low[at] = m.from_high[at] = m.from_text[at] = 0x80;
        if (pos < 0 || pos >= int(kFullLine))
            continue;
        if (pos == int(kFullLine) - 1) {
            m.fill[at] = m.text_fill[at] = '\n';
            continue;
        }
        if (pos == 24 || pos == 25) {
            m.fill[at] = m.text_fill[at] = ' ';
            continue;
        }
        const int cell = pos < 24 ? pos / 3 : 8 + (pos - 26) / 3;
        const int part = pos < 24 ? pos % 3 : (pos - 26) % 3;
        if (part == 2) {
            m.fill[at] = m.text_fill[at] = ' ';
            continue;
        }
        if (cell < 8)
            m.from_low[at] = static_cast<unsigned char>(2 * cell + part);
        else
            m.from_high[at] = static_cast<unsigned char>(2 * (cell - 8) + part);
        if (part == 1)
            m.from_text[at] = static_cast<unsigned char>(cell);
        else
            m.text_fill[at] = ' ';
    }
    return m;
}

template <unsigned digits> constexpr LineMasks kLineMasks = make_line_masks(digits + 2);

// Whether the n bytes of a mask from at take anything from their source: the
// shuffles that would take nothing are left out.
constexpr bool takes(const unsigned char (&mask)[64], int at, int n) {
    for (int i = at; i < at + n; ++i)
        if (mask[i] != 0x80)
            return true;
    return false;
}

// The step from a row's offset text to the next one's: the digit before the
// last counts the rows of a block of 16, and goes from 9 to a.
constexpr long long next_row_step(int64_t o, unsigned digits) {
    return static_cast<long long>(((o >> 4) & 0xf) == 9 ? 'a' - '9' : 1) << (8 * (digits - 2));
}

// The two lines of full rows of 16 whose offsets have as many digits, a row
// at a time from a row at a multiple of 256, with AVX2: the row's bytes in
// both halves of each register, and each half of a line a register half.
template <unsigned digits> class Avx2Lines {
  public:
    static constexpr size_t kLine = digits + 2 + kFullLine;

    __attribute__((target("avx2"))) explicit Avx2Lines(uint32_t offset) {
        const Offset o = offset_text(offset, digits);
        const __m256i text =
            _mm256_set_epi64x(0, 0, static_cast<long long>(o.high), static_cast<long long>(o.low));
        hex_first_ = _mm256_or_si256(load(m.fill, 0), text);
        text_first_ = _mm256_or_si256(load(m.text_fill, 0), text);
        nibble_ = _mm256_set1_epi8(0x0f);
        below_shown_ = _mm256_set1_epi8(0x1f);
        dot_ = _mm256_set1_epi8('.');
        // Made once a block: left to itself the compiler would make them
        // again from immediates in every row.
        __asm__("" : "+x"(nibble_), "+x"(below_shown_), "+x"(dot_));
    }

    // Both lines at p, storing up to 3 bytes past them.
    __attribute__((target("avx2"))) void put(char *p, const unsigned char *row) const {
        const __m256i digit = _mm256_broadcastsi128_si256(_mm_setr_epi8(
            '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'));
        const __m256i nibble = nibble_;
        const __m256i v =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row)));
        const __m256i high =
            _mm256_shuffle_epi8(digit, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
        const __m256i low = _mm256_shuffle_epi8(digit, _mm256_and_si256(v, nibble));
        const __m256i pairs[2] = {_mm256_unpacklo_epi8(high, low), _mm256_unpackhi_epi8(high, low)};
        // 0x20..0x7f are exactly the bytes above 0x1f when read as signed.
        const __m256i shown = _mm256_cmpgt_epi8(v, below_shown_);
        const __m256i chars = _mm256_blendv_epi8(dot_, v, shown);
        const __m256i hex[2] = {hex_half<0>(pairs, hex_first_),
                                hex_half<32>(pairs, load(m.fill, 32))};
        const __m256i text[2] = {
            _mm256_or_si256(_mm256_shuffle_epi8(chars, load(m.from_text, 0)), text_first_),
            _mm256_or_si256(_mm256_shuffle_epi8(chars, load(m.from_text, 32)),
                            load(m.text_fill, 32))};
        for (int i = 0; i < 2; ++i)
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + 32 * i), hex[i]);
        for (int i = 0; i < 2; ++i)
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + kLine + 32 * i), text[i]);
    }

    // On from the row at offset o to the next.
    __attribute__((target("avx2"))) void next(int64_t o) {
        const __m256i step = _mm256_set_epi64x(0, 0, 0, next_row_step(o, digits));
        hex_first_ = _mm256_add_epi8(hex_first_, step);
        text_first_ = _mm256_add_epi8(text_first_, step);
    }

  private:
    static constexpr const LineMasks &m = kLineMasks<digits>;

    __attribute__((target("avx2"), always_inline)) static __m256i
    load(const unsigned char (&mask)[64], int at) {
        return _mm256_load_si256(reinterpret_cast<const __m256i *>(mask + at));
    }

    template <int at>
    __attribute__((target("avx2"), always_inline)) static __m256i
    hex_half(const __m256i (&pairs)[2], __m256i half) {
        if constexpr (takes(m.from_low, at, 32))
            half = _mm256_or_si256(half, _mm256_shuffle_epi8(pairs[0], load(m.from_low, at)));
        if constexpr (takes(m.from_high, at, 32))
            half = _mm256_or_si256(half, _mm256_shuffle_epi8(pairs[1], load(m.from_high, at)));
        return half;
    }

    // The first register of each line: its offset, and the fill.
    __m256i hex_first_, text_first_;
    // 0x0f, 0x1f (the last byte not shown, read as signed) and '.'.
    __m256i nibble_, below_shown_, dot_;
};

// The same with SSSE3, each line in four registers.
template <unsigned digits> class Ssse3Lines {
  public:
    static constexpr size_t kLine = digits + 2 + kFullLine;

    __attribute__((target("ssse3"))) explicit Ssse3Lines(uint32_t offset) {
        const Offset o = offset_text(offset, digits);
        const __m128i text =
            _mm_set_epi64x(static_cast<long long>(o.high), static_cast<long long>(o.low));
        hex_first_ = _mm_or_si128(load(m.fill, 0), text);
        text_first_ = _mm_or_si128(load(m.text_fill, 0), text);
        nibble_ = _mm_set1_epi8(0x0f);
        below_shown_ = _mm_set1_epi8(0x1f);
        dot_ = _mm_set1_epi8('.');
        __asm__("" : "+x"(nibble_), "+x"(below_shown_), "+x"(dot_));
    }

    __attribute__((target("ssse3"))) void put(char *p, const unsigned char *row) const {
        const __m128i digit = _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a',
                                            'b', 'c', 'd', 'e', 'f');
        const __m128i nibble = nibble_;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row));
        const __m128i high = _mm_shuffle_epi8(digit, _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
        const __m128i low = _mm_shuffle_epi8(digit, _mm_and_si128(v, nibble));
        const __m128i pairs[2] = {_mm_unpacklo_epi8(high, low), _mm_unpackhi_epi8(high, low)};
        const __m128i shown = _mm_cmpgt_epi8(v, below_shown_);
        const __m128i chars = _mm_or_si128(_mm_and_si128(shown, v), _mm_andnot_si128(shown, dot_));
        const __m128i hex[4] = {
            hex_block<0>(pairs, hex_first_), hex_block<16>(pairs, load(m.fill, 16)),
            hex_block<32>(pairs, load(m.fill, 32)), hex_block<48>(pairs, load(m.fill, 48))};
        __m128i text[4];
        for (int i = 0; i < 4; ++i)
            text[i] = _mm_or_si128(_mm_shuffle_epi8(chars, load(m.from_text, 16 * i)),
                                   i == 0 ? text_first_ : load(m.text_fill, 16 * i));
        for (int i = 0; i < 4; ++i)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16 * i), hex[i]);
        for (int i = 0; i < 4; ++i)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p + kLine + 16 * i), text[i]);
    }

    __attribute__((target("ssse3"))) void next(int64_t o) {
        const __m128i step = _mm_set_epi64x(0, next_row_step(o, digits));
        hex_first_ = _mm_add_epi8(hex_first_, step);
        text_first_ = _mm_add_epi8(text_first_, step);
    }

  private:
    static constexpr const LineMasks &m = kLineMasks<digits>;

    __attribute__((target("ssse3"), always_inline)) static __m128i
    load(const unsigned char (&mask)[64], int at) {
        return _mm_load_si128(reinterpret_cast<const __m128i *>(mask + at));
    }

    template <int at>
    __attribute__((target("ssse3"), always_inline)) static __m128i
    hex_block(const __m128i (&pairs)[2], __m128i block) {
        if constexpr (takes(m.from_low, at, 16))
            block = _mm_or_si128(block, _mm_shuffle_epi8(pairs[0], load(m.from_low, at)));
        if constexpr (takes(m.from_high, at, 16))
            block = _mm_or_si128(block, _mm_shuffle_epi8(pairs[1], load(m.from_high, at)));
        return block;
    }

    __m128i hex_first_, text_first_;
    __m128i nibble_, below_shown_, dot_;
};

// How far the full rows went: the cursor, and the offset of the first row not
// written, or -1 once the level read 0.
struct Reached {
    char *p;
    int64_t o;
};

// The full rows from r.o, a multiple of 256, up to end, whose offsets have as
// many digits, formatted by Lines. The level is tested before each row and
// between its lines; the chunk once every kRowsBetweenChecks rows, which the
// buffer has room for past the chunk.
template <class Lines>
Reached full_rows(Rows &rows, Reached r, const unsigned char *bytes, int64_t end) {
    char *p = r.p;
    int64_t o = r.o;
    while (o >= 0 && o < end) {
        Lines lines(static_cast<uint32_t>(o));
        const int64_t block_end = std::min(o + int64_t{16 * kRowsBetweenChecks}, end);
        for (; o < block_end; o += 16) {
            if (tavci::trace::level() == 0)
                return {p, -1};
            lines.put(p, bytes + o);
            if (tavci::trace::level() == 0)
                return {p + Lines::kLine, -1};
            p += 2 * Lines::kLine;
            lines.next(o);
        }
        p = rows.drained(p);
    }
    return {p, o};
}

// The full rows of 16 of count bytes from the first, while the level holds:
// where they end, or -1 when the level read 0. The offset gains a digit at
// each power of 16 from 0x10000 on, a multiple of 256.
template <template <unsigned> class Lines>
int64_t all_full_rows(Rows &rows, const unsigned char *bytes, int64_t count) {
    const int64_t end = count - count % 16;
    Reached r{rows.cursor(), 0};
    r = full_rows<Lines<4>>(rows, r, bytes, std::min<int64_t>(end, 0x10000));
    r = full_rows<Lines<5>>(rows, r, bytes, std::min<int64_t>(end, 0x100000));
    r = full_rows<Lines<6>>(rows, r, bytes, std::min<int64_t>(end, 0x1000000));
    r = full_rows<Lines<7>>(rows, r, bytes, std::min<int64_t>(end, 0x10000000));
    r = full_rows<Lines<8>>(rows, r, bytes, end);
    rows.cursor() = r.p;
    return r.o;
}

// The row loop is not bound to an instruction set, so each of these takes all
// it calls into itself.
__attribute__((target("avx2"), flatten)) int64_t
full_rows_avx2(Rows &rows, const unsigned char *bytes, int64_t count) {
    return all_full_rows<Avx2Lines>(rows, bytes, count);
}

__attribute__((target("ssse3"), flatten)) int64_t
full_rows_ssse3(Rows &rows, const unsigned char *bytes, int64_t count) {
    return all_full_rows<Ssse3Lines>(rows, bytes, count);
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
            else if (simd == 1)
                o = full_rows_ssse3(rows, bytes, count);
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
