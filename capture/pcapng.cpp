// SPDX-License-Identifier: MIT
// pcapng blocks of libtavci64 call records: formatting and checked reading.
#include "pcapng.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavci::capture {

namespace {

// Formats pcapng blocks into strings or caller buffers, and reads them back through one checked
// pass over either memory or a file. On the writing side a block is opened with a type and a
// length placeholder and finished by close_block, except for packets and fillers, whose length is
// computed up front. On the reading side the scan functions hand a Source to Reader, whose run
// checks each block's type, length and trailer before a parser sees it and passes results to a
// CaptureSink. Collector is the sink behind the read_capture functions and turns that stream into
// one self-contained Capture.
constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint32_t kByteOrderSwapped = 0x4D3C2B1A;

constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptComment = 1;
constexpr uint16_t kShbOs = 3;
constexpr uint16_t kShbUserAppl = 4;
constexpr uint16_t kIfName = 2;
constexpr uint16_t kIfTsResol = 9;

// Little-endian on disk whatever the host, so the bytes are spelled out.
void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Both bytes promote to int before the shift and the OR, so the high byte is not lost; the cast
// narrows the result back.
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p) {
    uint32_t v = 0;
    // Starts at the highest byte and shifts it up as lower ones arrive, so bytes 2C 01 00 00 give
    // 300 on any host.
    for (int i = 3; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}
uint64_t get64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// Rounds up to the next multiple of four, as pcapng aligns option values and block bodies: 5
// becomes 8, while 8 stays 8 and 0 stays 0.
constexpr size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }

void append32(std::string &out, uint32_t v) {
    uint8_t b[4];
    put32(b, v);
    out.append(reinterpret_cast<const char *>(b), 4);
}
void append16(std::string &out, uint16_t v) {
    uint8_t b[2];
    put16(b, v);
    out.append(reinterpret_cast<const char *>(b), 2);
}

// Option values longer than an option can say are cut, never made invalid.
void append_option(std::string &out, uint16_t code, std::string_view value) {
    // 0xFFFC is the largest multiple of four that fits the 16-bit length field, so a cut value
    // needs no padding.
    if (value.size() > 0xFFFC)
        value = value.substr(0, 0xFFFC);
    append16(out, code);
    // The length field holds the unpadded size; a reader has to round it up itself to find the
    // next option, as Reader::options does.
    append16(out, static_cast<uint16_t>(value.size()));
    out.append(value);
    out.append(padded(value.size()) - value.size(), '\0');
}

// Writes the block's total length at start and as its trailer.
void close_block(std::string &out, size_t start) {
    // The trailer goes in first as a placeholder so that the measured length includes its own four
    // bytes. The caller must already have appended the type and a four-byte slot at start + 4,
    // since that slot is overwritten here.
    append32(out, 0);
    const size_t length = out.size() - start;
    put32(reinterpret_cast<uint8_t *>(out.data() + start + 4), static_cast<uint32_t>(length));
    put32(reinterpret_cast<uint8_t *>(out.data() + out.size() - 4), static_cast<uint32_t>(length));
}

} // namespace

// The table is indexed by the Call value, so its order must follow the enum. Slot 0 is no call and
// shares the "?" given to numbers past the end.
const char *call_name(uint8_t call) {
    static const char *const names[] = {"?",     "Initialize", "Create", "Open",
                                        "Close", "Send",       "Recv",   "Ioctl"};
    return call < sizeof names / sizeof names[0] ? names[call] : "?";
}

size_t append_file_header(std::string &out, std::string_view command_line,
                          std::string_view application, uint32_t snap_length) {
    // Positions are kept as offsets rather than pointers, because out may already hold data and
    // may reallocate while it grows.
    const size_t begin = out.size();
    append32(out, kSectionHeader);
    append32(out, 0);
    append32(out, kByteOrderMagic);
    // Major version 1, minor version 0; Reader::section refuses any other major version.
    append16(out, 1);
    append16(out, 0);
    append32(out, 0xFFFFFFFF); // section length: not known in advance
    append32(out, 0xFFFFFFFF);
    if (!command_line.empty())
        append_option(out, kOptComment, command_line);
    append_option(out, kShbOs, "Linux");
    append_option(out, kShbUserAppl, application);
    append_option(out, kOptEnd, {});
    close_block(out, begin);

    const size_t idb = out.size();
    append32(out, kInterfaceDescription);
    append32(out, 0);
    append16(out, kLinkType);
    append16(out, 0);
    // The snap length given counts message bytes only, but a packet also carries the record
    // header, so that is added: 262016 + 128 = 262144. The sum is done in 64 bits and clamped,
    // because a wrapped value would describe a far smaller limit, or at 0 no limit at all.
    const uint64_t snap = uint64_t{snap_length} + kRecordHeaderSize;
    append32(out, snap > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(snap));
    append_option(out, kIfName, "tavci");
    // Resolution 9 means units of 10^-9 s, which is what lets format_packet store time_ns
    // unconverted. The explicit length of 1 makes this a one-byte value, the only size
    // Reader::interface accepts.
    append_option(out, kIfTsResol, std::string_view("\x09", 1));
    append_option(out, kOptEnd, {});
    close_block(out, idb);
    return out.size() - begin;
}

size_t encode_opens(const OpenRun *runs, size_t n, bool cut, uint8_t *out) {
    // Surplus runs are dropped from the end and the cut flag is forced on, so 20 runs are stored
    // as 16 with the flag set. This also bounds the output to 4 + 16 * 12 = 196 bytes, the room
    // the caller must provide.
    if (n > kMaxOpenRuns) {
        n = kMaxOpenRuns;
        cut = true;
    }
    put16(out, static_cast<uint16_t>(n));
    put16(out + 2, cut ? 1 : 0);
    for (size_t i = 0; i < n; ++i) {
        uint8_t *p = out + kOpensHeaderSize + i * kOpenRunSize;
        // The casts keep the bit pattern, so a negative number comes back unchanged from
        // decode_opens.
        put32(p, static_cast<uint32_t>(runs[i].first));
        put32(p + 4, static_cast<uint32_t>(runs[i].last));
        put32(p + 8, static_cast<uint32_t>(runs[i].error));
    }
    return kOpensHeaderSize + n * kOpenRunSize;
}

std::vector<OpenRun> decode_opens(const Record &r, bool *cut) {
    std::vector<OpenRun> runs;
    *cut = false;
    // Records without open answers arrive here with an empty span and give no runs and a false
    // cut.
    if (r.opens.size() < kOpensHeaderSize)
        return runs;
    const size_t n = get16(r.opens.data());
    *cut = (get16(r.opens.data() + 2) & 1) != 0;
    // The stored count is not enough to go by: the loop also stops at the last run that lies
    // wholly inside the span. With a count of 3 but only 28 bytes present, the 4-byte header and
    // two runs fit, and two are returned.
    for (size_t i = 0; i < n && kOpensHeaderSize + (i + 1) * kOpenRunSize <= r.opens.size(); ++i) {
        const uint8_t *p = r.opens.data() + kOpensHeaderSize + i * kOpenRunSize;
        runs.push_back({static_cast<int32_t>(get32(p)), static_cast<int32_t>(get32(p + 4)),
                        static_cast<int32_t>(get32(p + 8))});
    }
    return runs;
}

// The block has no length field for the text itself. The reader recovers it by stopping at the
// first NUL, which drops the padding but also anything after a NUL inside the text.
void append_note(std::string &out, std::string_view text) {
    const size_t begin = out.size();
    append32(out, kNoteBlockType);
    append32(out, 0);
    out.append(text);
    out.append(padded(text.size()) - text.size(), '\0');
    close_block(out, begin);
}

uint32_t format_packet(const Record &r, uint8_t *head, uint8_t *tail, size_t *tail_size) {
    const uint32_t extra = (r.flags & kNamespacePids) != 0 ? kNamespacePidsSize : 0;
    const uint32_t header_length =
        static_cast<uint32_t>(kRecordHeaderSize + r.opens.size() + extra);
    const size_t captured = header_length + r.data.size();
    const size_t pad = padded(captured) - captured;
    const uint32_t total = static_cast<uint32_t>(kPacketPrefixSize + padded(captured) + 4);
    put32(head, kEnhancedPacket);
    put32(head + 4, total);
    put32(head + 8, 0);
    put32(head + 12, static_cast<uint32_t>(r.time_ns >> 32));
    put32(head + 16, static_cast<uint32_t>(r.time_ns));
    put32(head + 20, static_cast<uint32_t>(captured));
    put32(head + 24, header_length + r.message_length);

    uint8_t *h = head + kPacketPrefixSize;
    put16(h + 0, kRecordVersion);
    put16(h + 2, static_cast<uint16_t>(header_length));
    h[4] = r.call;
    h[5] = r.flags;
    put16(h + 6, 0);
    put32(h + 8, r.pid);
    put32(h + 12, r.tid);
    put32(h + 16, static_cast<uint32_t>(r.channel));
    put32(h + 20, r.status);
    put64(h + 24, r.handle);
    put64(h + 32, static_cast<uint64_t>(r.result));
    put64(h + 40, r.length);
    put64(h + 48, r.wait);
    put64(h + 56, r.duration_ns);
    put64(h + 64, r.monotonic_ns);
    put64(h + 72, static_cast<uint64_t>(r.key_index));
    put64(h + 80, r.send_packets);
    put64(h + 88, r.send_packet_size);
    put64(h + 96, r.recv_packets);
    put64(h + 104, r.recv_packet_size);
    put32(h + 112, static_cast<uint32_t>(r.priority));
    put32(h + 116, static_cast<uint32_t>(r.errno_value));
    put32(h + 120, static_cast<uint32_t>(r.data.size()));
    put32(h + 124, r.message_length);
    if (!r.opens.empty())
        std::memcpy(h + kRecordHeaderSize, r.opens.data(), r.opens.size());
    if (extra != 0) {
        put32(h + header_length - 8, r.ns_pid);
        put32(h + header_length - 4, r.ns_tid);
    }

    std::memset(tail, 0, pad);
    put32(tail + pad, total);
    *tail_size = pad + 4;
    return total;
}

namespace {

// What a packet needs to know about the interface it names: the unit of its timestamps and the
// limit on its size.
struct Interface {
    uint16_t link_type;
    uint8_t tsresol;
    uint32_t snap_length; // 0: none given
};

// Header blocks hold a few options; no writer needs more, and a reader that
// took any length would hold whatever a corrupt length asked for.
constexpr uint32_t kMaxHeaderBlock = 1u << 20;
// Options a packet block may carry after its data.
constexpr uint32_t kMaxPacketOptions = 1u << 16;
// The fixed part of each kind of block the reader looks into.
struct Least {
    uint32_t type, bytes;
    const char *what;
};
constexpr Least kLeast[] = {{kSectionHeader, 28, "section header"},
                            {kInterfaceDescription, 20, "interface block"},
                            {kEnhancedPacket, 32, "packet block"}};
// Interfaces a section may describe: the module describes one, a merge of
// captures one each; a reader that took any number would hold them all.
constexpr size_t kMaxInterfaces = 1024;

// Where the blocks come from: a file, read a piece at a time, or bytes in memory.
class Source {
  public:
    // Must stay constant during a read, since Reader takes it once as the end of the input and
    // checks blocks against it.
    virtual uint64_t size() const = 0;
    // Reads n bytes at offset into p (all of them lie inside size()).
    virtual bool read(uint64_t offset, void *p, size_t n, std::string &error) = 0;

  protected:
    // Protected and non-virtual, so a source cannot be deleted through this base; the scan
    // functions keep theirs on the stack.
    ~Source() = default;
};

class MemorySource final : public Source {
  public:
    explicit MemorySource(std::span<const uint8_t> b) : b_(b) {}
    uint64_t size() const override { return b_.size(); }
    bool read(uint64_t offset, void *p, size_t n, std::string &) override {
        // An empty read may come with null pointers, which memcpy does not allow even for zero
        // bytes.
        if (n > 0)
            std::memcpy(p, b_.data() + offset, n);
        return true;
    }

  private:
    std::span<const uint8_t> b_;
};

// Reads through a window of the file, so that the small reads of each block's
// parts cost one system call a window rather than several a block.
class FileSource final : public Source {
  public:
    FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    uint64_t size() const override { return size_; }
    bool read(uint64_t offset, void *p, size_t n, std::string &error) override {
        auto *to = static_cast<uint8_t *>(p);
        // A request larger than the window could never be served from it, so it goes straight into
        // the caller's buffer and leaves the window as it was.
        if (n > kWindow)
            return direct(offset, to, n, error);
        // Refills when any part of the request lies outside the window, starting the new window at
        // the request itself. As n is at most kWindow and the range lies inside the file, the
        // refilled window covers all of it, even when clipped at the file's end.
        if (offset < start_ || offset + n > start_ + window_.size()) {
            window_.resize(static_cast<size_t>(std::min<uint64_t>(kWindow, size_ - offset)));
            start_ = offset;
            if (!direct(offset, window_.data(), window_.size(), error))
                return false;
        }
        if (n > 0)
            std::memcpy(to, window_.data() + (offset - start_), n);
        return true;
    }

  private:
    static constexpr size_t kWindow = 64 * 1024;

    bool direct(uint64_t offset, uint8_t *to, size_t n, std::string &error) {
        // pread may return fewer bytes than asked for, so it is repeated until n bytes have
        // arrived. A return of 0 counts as failure, because callers only ask for bytes inside the
        // size taken at opening.
        while (n > 0) {
            const ssize_t got = pread(fd_, to, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                // A file that shrank while it was read.
                error = got < 0 ? std::strerror(errno) : "the file got shorter while it was read";
                return false;
            }
            to += got, offset += static_cast<uint64_t>(got), n -= static_cast<size_t>(got);
        }
        return true;
    }

    int fd_;
    uint64_t size_;
    std::vector<uint8_t> window_;
    uint64_t start_ = 0;
};

// One pass over a source, with error and tail as references to the caller's strings. A parser
// returns false only after error has been set, and run passes that straight up. The parsers share
// block_, so views into it last only until the next fetch.
class Reader {
  public:
    Reader(Source &source, CaptureSink &sink, std::string &error, std::string &tail)
        : src_(source), sink_(sink), error_(error), tail_(tail) {}

    bool run();

  private:
    // Returns false so that a check can report and leave in a single return statement.
    bool fail(uint64_t offset, const std::string &what) {
        error_ = "block at offset " + std::to_string(offset) + ": " + what;
        return false;
    }
    // Replaces the whole of block_, so pointers, spans and option values taken from it earlier
    // must no longer be used.
    bool fetch(uint64_t offset, size_t n) {
        block_.resize(n);
        return src_.read(offset, block_.data(), n, error_);
    }
    // Fills tail_ rather than error_, since a file that ends inside its last block still reads as
    // a capture. A length of 0 means the length field itself was cut off, and then only the bytes
    // present are named.
    void cut(uint64_t at, uint64_t length) {
        const uint64_t left = src_.size() - at;
        tail_ = "the last block, at offset " + std::to_string(at) + ", is cut short: " +
                (length > 0 ? std::to_string(left) + " of its " + std::to_string(length)
                            : std::to_string(left)) +
                " bytes are in the file; the " + std::to_string(records_) +
                (records_ == 1 ? " whole record before it is" : " whole records before it are") +
                " read";
    }
    // Walks the options in block_[p, end): calls take(code, value) for each.
    template <class Take> bool options(uint64_t at, size_t p, size_t end, Take take);
    bool section(uint64_t at, size_t length);
    bool interface(uint64_t at, size_t length);
    bool packet(uint64_t at, uint32_t length);

    Source &src_;
    CaptureSink &sink_;
    std::string &error_;
    std::string &tail_;
    std::vector<uint8_t> block_; // the part of the block being read
    // Indexed by the interface id in a packet, and emptied at each section header because pcapng
    // numbers interfaces afresh in every section.
    std::vector<Interface> interfaces_;
    // Counts over the whole file, not per section, which is what makes it usable as
    // Section::first_record.
    size_t records_ = 0;
};

template <class Take> bool Reader::options(uint64_t at, size_t p, size_t end, Take take) {
    const std::vector<uint8_t> &b = block_;
    // Ends at the end mark, or without one when fewer than four bytes remain. The caller must have
    // block_ filled up to end.
    while (p + 4 <= end) {
        const uint16_t code = get16(&b[p]);
        const uint16_t len = get16(&b[p + 2]);
        if (code == kOptEnd)
            return true;
        // Checked before the value is touched, with the padding included, so the step below cannot
        // pass end. The subtraction cannot wrap because the loop condition leaves at least four
        // bytes. A 5-byte value takes 4 + 8 = 12 bytes in all.
        if (padded(len) > end - p - 4)
            return fail(at, "option " + std::to_string(code) + " runs past its block");
        take(code, std::string_view(reinterpret_cast<const char *>(&b[p + 4]), len));
        p += 4 + padded(len);
    }
    return true;
}

bool Reader::section(uint64_t at, size_t length) {
    if (get16(&block_[12]) != 1)
        return fail(at,
                    "pcapng major version " + std::to_string(get16(&block_[12])) + " is not known");
    interfaces_.clear();
    Section s;
    s.first_record = records_;
    if (!options(at, 24, length - 4, [&](uint16_t code, std::string_view v) {
            if (code == kOptComment)
                s.command_line = v;
            else if (code == kShbUserAppl)
                s.application = v;
        }))
        return false;
    sink_.section(s);
    return true;
}

bool Reader::interface(uint64_t at, size_t length) {
    Interface i{get16(&block_[8]), 6, get32(&block_[12])};
    if (i.link_type != kLinkType)
        return fail(at, "link type " + std::to_string(i.link_type) + ", not " +
                            std::to_string(kLinkType) + " (not a libtavci64 capture)");
    if (!options(at, 16, length - 4, [&](uint16_t code, std::string_view v) {
            if (code == kIfTsResol && v.size() == 1)
                i.tsresol = static_cast<uint8_t>(v[0]);
        }))
        return false;
    if (interfaces_.size() == kMaxInterfaces)
        return fail(at, "more than " + std::to_string(kMaxInterfaces) +
                            " interfaces in one section, not a libtavci64 capture");
    interfaces_.push_back(i);
    return true;
}

// Converts a timestamp in units of the interface's resolution to ns; values
// that do not fit saturate rather than wrap.
uint64_t to_ns(uint64_t ts, uint8_t tsresol) {
    // The top bit picks the base and the low seven bits the negative exponent: 6 means 10^-6 s,
    // while 0x8A means 2^-10 s.
    const unsigned v = tsresol & 0x7F;
    unsigned __int128 ns;
    if (tsresol & 0x80) {
        // The product needs more than 64 bits, hence the 128-bit type. With 0x8A, 1536 units give
        // 1536 * 10^9 >> 10 = 1500000000 ns.
        ns = v >= 64 ? 0 : (static_cast<unsigned __int128>(ts) * 1000000000u) >> v;
    } else {
        ns = ts;
        // Coarser units than ns are scaled up, one factor of ten for each step to 9: 1500000
        // microseconds is multiplied three times and gives 1500000000 ns. Finer units are divided
        // down below, dropping the fraction.
        for (unsigned k = v; k < 9; ++k)
            ns *= 10;
        for (unsigned k = 9; k < v && ns != 0; ++k)
            ns /= 10;
    }
    return ns > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ns);
}

// block_ holds the block's first kPacketPrefixSize + kRecordHeaderSize bytes
// (or all of it when shorter); the data is read after the header checks out.
bool Reader::packet(uint64_t at, uint32_t length) {
    const std::vector<uint8_t> &b = block_;
    const uint32_t id = get32(&b[8]);
    const uint32_t captured = get32(&b[20]);
    if (captured > length - 32)
        return fail(at, "captured length " + std::to_string(captured) + " runs past its block");
    if (captured < kRecordHeaderSize)
        return fail(at,
                    "record of " + std::to_string(captured) + " bytes is shorter than its header");
    const uint8_t *h = &b[kPacketPrefixSize];
    Record r;
    r.time_ns = to_ns(uint64_t{get32(&b[12])} << 32 | get32(&b[16]), interfaces_[id].tsresol);
    r.version = get16(h);
    if (r.version != kRecordVersion)
        return fail(at, "record version " + std::to_string(r.version) + " is not known");
    const uint16_t header_length = get16(h + 2);
    if (header_length < kRecordHeaderSize || header_length > captured)
        return fail(at, "record header length " + std::to_string(header_length) + " is not valid");
    // The snap length bounds the fixed header and the data; a failed Create's
    // open answers come on top of it.
    if (const uint32_t snap = interfaces_[id].snap_length;
        snap != 0 && captured - (header_length - kRecordHeaderSize) > snap)
        return fail(at, "captured length " + std::to_string(captured) +
                            " is more than its interface's snap length " + std::to_string(snap));
    r.call = h[4];
    r.flags = h[5];
    r.pid = get32(h + 8);
    r.tid = get32(h + 12);
    r.channel = static_cast<int32_t>(get32(h + 16));
    r.status = get32(h + 20);
    r.handle = get64(h + 24);
    r.result = static_cast<int64_t>(get64(h + 32));
    r.length = get64(h + 40);
    r.wait = get64(h + 48);
    r.duration_ns = get64(h + 56);
    r.monotonic_ns = get64(h + 64);
    r.key_index = static_cast<int64_t>(get64(h + 72));
    r.send_packets = get64(h + 80);
    r.send_packet_size = get64(h + 88);
    r.recv_packets = get64(h + 96);
    r.recv_packet_size = get64(h + 104);
    r.priority = static_cast<int32_t>(get32(h + 112));
    r.errno_value = static_cast<int32_t>(get32(h + 116));
    const uint32_t data_length = get32(h + 120);
    r.message_length = get32(h + 124);
    if (data_length != captured - header_length)
        return fail(at, "record data length " + std::to_string(data_length) + " disagrees with " +
                            std::to_string(captured - header_length) + " bytes captured");
    if (r.message_length < data_length)
        return fail(at, "message length " + std::to_string(r.message_length) +
                            " is less than the data captured");
    // The opens after the fixed header and the data come in one piece, so
    // that both stay valid as long as the sink's call.
    if (!fetch(at + kPacketPrefixSize + kRecordHeaderSize,
               (header_length - kRecordHeaderSize) + size_t{data_length}))
        return false;
    // The pids in the process's own namespace end the header.
    uint32_t extra = 0;
    if ((r.flags & kNamespacePids) != 0) {
        if (header_length < kRecordHeaderSize + kNamespacePidsSize)
            return fail(at, "record header length " + std::to_string(header_length) +
                                " has no room for its namespace pids");
        extra = kNamespacePidsSize;
        r.ns_pid = get32(&block_[header_length - kRecordHeaderSize - 8]);
        r.ns_tid = get32(&block_[header_length - kRecordHeaderSize - 4]);
    }
    // Create and Open may carry the open answers after the fixed header.
    if ((r.call == static_cast<uint8_t>(Call::Create) ||
         r.call == static_cast<uint8_t>(Call::Open)) &&
        header_length >= kRecordHeaderSize + kOpensHeaderSize + extra) {
        const size_t n = get16(&block_[0]);
        if (n > kMaxOpenRuns)
            return fail(at, "open answers of " + std::to_string(n) + " runs, more than " +
                                std::to_string(kMaxOpenRuns));
        if (kOpensHeaderSize + n * kOpenRunSize > header_length - kRecordHeaderSize - extra)
            return fail(at, "open answers of " + std::to_string(n) + " runs run past the header");
        r.opens = {block_.data(), kOpensHeaderSize + n * kOpenRunSize};
    }
    r.data = {block_.data() + (header_length - kRecordHeaderSize), data_length};
    ++records_;
    sink_.record(r);
    return true;
}

bool Reader::run() {
    const uint64_t size = src_.size();
    if (size == 0) {
        error_ = "empty file";
        return false;
    }
    if (!fetch(0, size < 4 ? size : 4))
        return false;
    if (size < 4 || get32(&block_[0]) != kSectionHeader) {
        const uint32_t m = size >= 4 ? get32(&block_[0]) : 0;
        if (m == 0xA1B2C3D4 || m == 0xD4C3B2A1 || m == 0xA1B23C4D || m == 0x4D3CB2A1)
            error_ = "a classic pcap file, not pcapng (not a libtavci64 capture)";
        else
            error_ = "not a pcapng file";
        return false;
    }
    uint64_t at = 0;
    while (at < size) {
        const uint64_t left = size - at;
        // The fixed part of the biggest block this code looks into.
        const size_t head = static_cast<size_t>(std::min<uint64_t>(left, 32));
        if (!fetch(at, head))
            return false;
        if (head < 8) {
            cut(at, 0);
            return true;
        }
        const uint32_t type = get32(&block_[0]);
        const uint32_t length = get32(&block_[4]);
        // The byte order decides how the length reads, so it is judged first.
        if (type == kSectionHeader && head >= 12) {
            const uint32_t magic = get32(&block_[8]);
            if (magic == kByteOrderSwapped)
                return fail(at, "big-endian section, not a libtavci64 capture");
            if (magic != kByteOrderMagic)
                return fail(at, "bad byte-order magic, not a pcapng file");
        }
        if (length < 12 || length % 4 != 0)
            return fail(at, "length " + std::to_string(length) + " is not valid");
        // A block cut before its length is judged against the most its kind can
        // be, so that only one that could be whole is taken as a cut tail: a
        // packet block against its interface's, or, cut before the interface
        // is named, the largest any interface allows. Blocks of other kinds,
        // known or not, hold a few options at most, as header blocks do.
        uint64_t limit = kMaxHeaderBlock;
        if (type == kEnhancedPacket) {
            const auto largest = [](const Interface &i) {
                return 32 + padded(i.snap_length != 0 ? i.snap_length : UINT32_MAX) +
                       uint64_t{kMaxPacketOptions};
            };
            if (head >= 12) {
                const uint32_t id = get32(&block_[8]);
                if (id >= interfaces_.size())
                    return fail(at, "packet on interface " + std::to_string(id) +
                                        ", which is not described");
                limit = largest(interfaces_[id]);
            } else if (interfaces_.empty()) {
                return fail(at, "packet before any interface is described");
            } else {
                limit = 0;
                for (const Interface &i : interfaces_)
                    limit = std::max(limit, largest(i));
            }
        }
        if (length > limit)
            return fail(at, "length " + std::to_string(length) + " is more than such a block " +
                                "can be (at most " + std::to_string(limit) +
                                "), not a libtavci64 capture");
        // Nor is one shorter than its kind's fixed part.
        for (const Least &l : kLeast)
            if (type == l.type && length < l.bytes)
                return fail(at, std::string(l.what) + " of " + std::to_string(length) +
                                    " bytes is too short");
        if (length > left) {
            cut(at, length);
            return true;
        }
        uint8_t trailer[4];
        if (!src_.read(at + length - 4, trailer, 4, error_))
            return false;
        if (get32(trailer) != length)
            return fail(at, "trailing length differs from the leading length " +
                                std::to_string(length));
        bool ok = true;
        if (type == kSectionHeader || type == kInterfaceDescription) {
            ok = fetch(at, length) &&
                 (type == kSectionHeader ? section(at, length) : interface(at, length));
        } else if (type == kEnhancedPacket) {
            ok = fetch(at, std::min<size_t>(length, kPacketPrefixSize + kRecordHeaderSize)) &&
                 packet(at, length);
        } else if (type == kNoteBlockType) {
            ok = fetch(at + 8, length - 12);
            if (ok)
                sink_.note({reinterpret_cast<const char *>(block_.data()),
                            strnlen(reinterpret_cast<const char *>(block_.data()), length - 12)});
        }
        if (!ok)
            return false;
        at += length;
    }
    return true;
}

// Keeps what a reader finds, the records' data and opens in one buffer.
class Collector final : public CaptureSink {
  public:
    void section(const Section &s) override { sections.push_back(s); }
    void record(const Record &r) override {
        // The copied record still has spans into the reader's buffer, which the next block
        // overwrites. Only the pieces kept alongside it are used later, so records and kept must
        // grow in step.
        records.push_back(r);
        kept.push_back({keep(r.opens), keep(r.data)});
    }
    void note(std::string_view text) override { notes.emplace_back(text); }
    // Points the records into out.bytes, which now holds their data and opens.
    void into(Capture &out) {
        out.bytes = std::move(bytes);
        out.sections = std::move(sections);
        out.records = std::move(records);
        out.notes = std::move(notes);
        // The spans are made only now because bytes could reallocate with each record added. Its
        // contents have been moved out by this point, so this can be called only once.
        for (size_t i = 0; i < out.records.size(); ++i) {
            out.records[i].opens = kept[i].opens.in(out.bytes);
            out.records[i].data = kept[i].data.in(out.bytes);
        }
    }

  private:
    struct Piece {
        size_t offset = 0, size = 0;
        std::span<const uint8_t> in(const std::vector<uint8_t> &b) const {
            // An empty piece gives a plain empty span, with no pointer into the buffer.
            return size > 0 ? std::span<const uint8_t>(b.data() + offset, size)
                            : std::span<const uint8_t>();
        }
    };
    // Notes an offset instead of an address, which stays right however often bytes grows.
    Piece keep(std::span<const uint8_t> s) {
        const Piece p{bytes.size(), s.size()};
        bytes.insert(bytes.end(), s.begin(), s.end());
        return p;
    }
    std::vector<uint8_t> bytes;
    std::vector<Section> sections;
    std::vector<Record> records;
    std::vector<std::string> notes;
    struct Kept {
        Piece opens, data;
    };
    std::vector<Kept> kept;
};

// Opens path for reading as a capture: a regular file, and no wait on a FIFO.
int open_capture(const char *path, uint64_t *size, std::string &error) {
    // Non-blocking, so a FIFO without a writer is refused instead of hanging.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    struct stat st;
    // The type is checked on the open descriptor, not on the path, so the file tested is the one
    // that will be read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        close(fd);
        return -1;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

} // namespace

uint32_t filler_size(uint64_t end, uint32_t size) {
    const uint64_t in_page = end % kFillerPage;
    // A block larger than a page would cross a boundary wherever it started, so moving it gains
    // nothing. One that ends exactly on the boundary fits.
    if (size > kFillerPage || in_page + size <= kFillerPage)
        return 0;
    // At end 4000 a block of 200 bytes would cross, so the filler is 96 bytes. At end 4092 only 4
    // bytes are left, too few for a block, so the filler is 4100 and the record starts at 8192.
    auto filler = static_cast<uint32_t>(kFillerPage - in_page);
    // Blocks are at least 12 bytes: a smaller gap is filled to the page after.
    return filler < 12 ? filler + kFillerPage : filler;
}

void format_filler(uint8_t *p, uint32_t size) {
    put32(p, kFillerBlockType);
    put32(p + 4, size);
    // Needs a size of at least 12, or the count would wrap; the nonzero results of filler_size
    // meet that.
    std::memset(p + 8, 0, size - 12);
    put32(p + size - 4, size);
}

bool scan_capture(std::span<const uint8_t> bytes, CaptureSink &sink, std::string &error,
                  std::string &tail) {
    tail.clear();
    MemorySource source(bytes);
    return Reader(source, sink, error, tail).run();
}

bool scan_capture_file(const char *path, CaptureSink &sink, std::string &error, std::string &tail) {
    tail.clear();
    uint64_t size = 0;
    const int fd = open_capture(path, &size, error);
    if (fd < 0)
        return false;
    // Uses the size seen at opening, so blocks appended to the file during the read are not looked
    // at.
    FileSource source(fd, size);
    const bool ok = Reader(source, sink, error, tail).run();
    close(fd);
    return ok;
}

bool read_capture(std::span<const uint8_t> bytes, Capture &out, std::string &error) {
    Collector kept;
    std::string tail;
    // Cleared before the scan and filled only after it succeeds, so a refused capture leaves out
    // empty; the records found before the fault go away with kept.
    out = Capture{};
    if (!scan_capture(bytes, kept, error, tail))
        return false;
    kept.into(out);
    out.tail = std::move(tail);
    return true;
}

bool read_capture_file(const char *path, Capture &out, std::string &error) {
    Collector kept;
    std::string tail;
    // Emptied first for the same reason as in read_capture: a file that cannot be opened must not
    // leave earlier contents behind.
    out = Capture{};
    if (!scan_capture_file(path, kept, error, tail))
        return false;
    kept.into(out);
    out.tail = std::move(tail);
    return true;
}

namespace {

// Whether a record of another process than pid is read: then the file is not
// the one the module wrote for pid (a capture of its own, named like one).
class OtherProcess final : public CaptureSink {
  public:
    explicit OtherProcess(uint64_t pid) : pid_(pid) {}
    void section(const Section &) override {}
    void record(const Record &r) override { found = found || r.pid != pid_; }
    bool found = false;

  private:
    uint64_t pid_;
};

// The pid in a name as the module writes it (no leading zero, no more than a
// pid_t holds), or 0.
uint64_t pid_of(std::string_view digits) {
    if (digits.empty() || digits.size() > 10 || digits[0] == '0')
        return 0;
    uint64_t pid = 0;
    for (const char c : digits)
        if (c < '0' || c > '9' || (pid = pid * 10 + static_cast<uint64_t>(c - '0')) > INT32_MAX)
            return 0;
    return pid;
}

} // namespace

std::vector<std::string> process_files(const std::string &path) {
    std::vector<std::string> found;
    struct stat own;
    if (stat(path.c_str(), &own) != 0)
        return found;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return found;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        // Only a regular file of the capture's owner, never one another user
        // put beside it in a shared directory, nor a link to elsewhere; and
        // one whose records are all of the process it is named after (one
        // that does not read is left to its reader to refuse).
        const uint64_t pid = pid_of(std::string_view(name).substr(prefix.size()));
        struct stat st;
        if (pid == 0 || fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != own.st_uid)
            continue;
        const std::string file = slash == std::string::npos ? name : dir + name;
        OtherProcess other(pid);
        std::string error, tail;
        scan_capture_file(file.c_str(), other, error, tail);
        if (!other.found)
            found.push_back(file);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    return found;
}

bool read_capture_run(const char *path, Capture &out, std::string &error) {
    Collector kept;
    out = Capture{};
    std::string tail;
    if (!scan_capture_file(path, kept, error, tail))
        return false;
    std::string tails = tail;
    for (const std::string &file : process_files(path)) {
        // Left by a process that stopped before it wrote the file's header.
        if (struct stat st; stat(file.c_str(), &st) == 0 && st.st_size == 0)
            continue;
        if (!scan_capture_file(file.c_str(), kept, error, tail)) {
            error = file + ": " + error;
            return false;
        }
        if (!tail.empty())
            tails += (tails.empty() ? "" : "; ") + file + ": " + tail;
    }
    kept.into(out);
    out.tail = std::move(tails);
    return true;
}

} // namespace tavci::capture
