// SPDX-License-Identifier: MIT
// pcapng blocks of libtavci64 call records: formatting and checked reading.
#include "pcapng.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavci::capture {

namespace {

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
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p) {
    uint32_t v = 0;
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
    if (value.size() > 0xFFFC)
        value = value.substr(0, 0xFFFC);
    append16(out, code);
    append16(out, static_cast<uint16_t>(value.size()));
    out.append(value);
    out.append(padded(value.size()) - value.size(), '\0');
}

// Writes the block's total length at start and as its trailer.
void close_block(std::string &out, size_t start) {
    append32(out, 0);
    const size_t length = out.size() - start;
    put32(reinterpret_cast<uint8_t *>(out.data() + start + 4), static_cast<uint32_t>(length));
    put32(reinterpret_cast<uint8_t *>(out.data() + out.size() - 4), static_cast<uint32_t>(length));
}

} // namespace

const char *call_name(uint8_t call) {
    static const char *const names[] = {"?",     "Initialize", "Create", "Open",
                                        "Close", "Send",       "Recv",   "Ioctl"};
    return call < sizeof names / sizeof names[0] ? names[call] : "?";
}

size_t append_file_header(std::string &out, std::string_view command_line,
                          std::string_view application, uint32_t snap_length) {
    const size_t begin = out.size();
    append32(out, kSectionHeader);
    append32(out, 0);
    append32(out, kByteOrderMagic);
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
    const uint64_t snap = uint64_t{snap_length} + kRecordHeaderSize;
    append32(out, snap > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(snap));
    append_option(out, kIfName, "tavci");
    append_option(out, kIfTsResol, std::string_view("\x09", 1));
    append_option(out, kOptEnd, {});
    close_block(out, idb);
    return out.size() - begin;
}

size_t encode_opens(const OpenRun *runs, size_t n, bool cut, uint8_t *out) {
    if (n > kMaxOpenRuns) {
        n = kMaxOpenRuns;
        cut = true;
    }
    put16(out, static_cast<uint16_t>(n));
    put16(out + 2, cut ? 1 : 0);
    for (size_t i = 0; i < n; ++i) {
        uint8_t *p = out + kOpensHeaderSize + i * kOpenRunSize;
        put32(p, static_cast<uint32_t>(runs[i].first));
        put32(p + 4, static_cast<uint32_t>(runs[i].last));
        put32(p + 8, static_cast<uint32_t>(runs[i].error));
    }
    return kOpensHeaderSize + n * kOpenRunSize;
}

std::vector<OpenRun> decode_opens(const Record &r, bool *cut) {
    std::vector<OpenRun> runs;
    *cut = false;
    if (r.opens.size() < kOpensHeaderSize)
        return runs;
    const size_t n = get16(r.opens.data());
    *cut = (get16(r.opens.data() + 2) & 1) != 0;
    for (size_t i = 0; i < n && kOpensHeaderSize + (i + 1) * kOpenRunSize <= r.opens.size(); ++i) {
        const uint8_t *p = r.opens.data() + kOpensHeaderSize + i * kOpenRunSize;
        runs.push_back({static_cast<int32_t>(get32(p)), static_cast<int32_t>(get32(p + 4)),
                        static_cast<int32_t>(get32(p + 8))});
    }
    return runs;
}

void append_note(std::string &out, std::string_view text) {
    const size_t begin = out.size();
    append32(out, kNoteBlockType);
    append32(out, 0);
    out.append(text);
    out.append(padded(text.size()) - text.size(), '\0');
    close_block(out, begin);
}

uint32_t format_packet(const Record &r, uint8_t *head, uint8_t *tail, size_t *tail_size) {
    const uint32_t header_length = static_cast<uint32_t>(kRecordHeaderSize + r.opens.size());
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

    std::memset(tail, 0, pad);
    put32(tail + pad, total);
    *tail_size = pad + 4;
    return total;
}

namespace {

struct Interface {
    uint16_t link_type;
    uint8_t tsresol;
};

class Reader {
  public:
    Reader(std::span<const uint8_t> bytes, Capture &out, std::string &error)
        : b_(bytes), out_(out), error_(error) {}

    bool run();

  private:
    bool fail(size_t offset, const std::string &what) {
        error_ = "block at offset " + std::to_string(offset) + ": " + what;
        return false;
    }
    // Walks the options in [p, end): calls take(code, value) for each.
    template <class Take> bool options(size_t at, size_t p, size_t end, Take take);
    bool section(size_t at, size_t length);
    bool interface(size_t at, size_t length);
    bool packet(size_t at, size_t length);

    std::span<const uint8_t> b_;
    Capture &out_;
    std::string &error_;
    std::vector<Interface> interfaces_;
};

template <class Take> bool Reader::options(size_t at, size_t p, size_t end, Take take) {
    while (p + 4 <= end) {
        const uint16_t code = get16(&b_[p]);
        const uint16_t len = get16(&b_[p + 2]);
        if (code == kOptEnd)
            return true;
        if (padded(len) > end - p - 4)
            return fail(at, "option " + std::to_string(code) + " runs past its block");
        take(code, std::string_view(reinterpret_cast<const char *>(&b_[p + 4]), len));
        p += 4 + padded(len);
    }
    return true;
}

bool Reader::section(size_t at, size_t length) {
    if (length < 28)
        return fail(at, "section header of " + std::to_string(length) + " bytes is too short");
    const uint32_t magic = get32(&b_[at + 8]);
    if (magic == kByteOrderSwapped)
        return fail(at, "big-endian section, not a libtavci64 capture");
    if (magic != kByteOrderMagic)
        return fail(at, "bad byte-order magic, not a pcapng file");
    if (get16(&b_[at + 12]) != 1)
        return fail(at, "pcapng major version " + std::to_string(get16(&b_[at + 12])) +
                            " is not known");
    interfaces_.clear();
    Section s;
    s.first_record = out_.records.size();
    if (!options(at, at + 24, at + length - 4, [&](uint16_t code, std::string_view v) {
            if (code == kOptComment)
                s.command_line = v;
            else if (code == kShbUserAppl)
                s.application = v;
        }))
        return false;
    out_.sections.push_back(std::move(s));
    return true;
}

bool Reader::interface(size_t at, size_t length) {
    if (length < 20)
        return fail(at, "interface block of " + std::to_string(length) + " bytes is too short");
    Interface i{get16(&b_[at + 8]), 6};
    if (i.link_type != kLinkType)
        return fail(at, "link type " + std::to_string(i.link_type) + ", not " +
                            std::to_string(kLinkType) + " (not a libtavci64 capture)");
    if (!options(at, at + 16, at + length - 4, [&](uint16_t code, std::string_view v) {
            if (code == kIfTsResol && v.size() == 1)
                i.tsresol = static_cast<uint8_t>(v[0]);
        }))
        return false;
    interfaces_.push_back(i);
    return true;
}

// Converts a timestamp in units of the interface's resolution to ns; values
// that do not fit saturate rather than wrap.
uint64_t to_ns(uint64_t ts, uint8_t tsresol) {
    const unsigned v = tsresol & 0x7F;
    unsigned __int128 ns;
    if (tsresol & 0x80) {
        ns = v >= 64 ? 0 : (static_cast<unsigned __int128>(ts) * 1000000000u) >> v;
    } else {
        ns = ts;
        for (unsigned k = v; k < 9; ++k)
            ns *= 10;
        for (unsigned k = 9; k < v && ns != 0; ++k)
            ns /= 10;
    }
    return ns > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ns);
}

bool Reader::packet(size_t at, size_t length) {
    if (length < 32)
        return fail(at, "packet block of " + std::to_string(length) + " bytes is too short");
    const uint32_t id = get32(&b_[at + 8]);
    if (id >= interfaces_.size())
        return fail(at, "packet on interface " + std::to_string(id) + ", which is not described");
    const uint32_t captured = get32(&b_[at + 20]);
    if (captured > length - 32)
        return fail(at, "captured length " + std::to_string(captured) + " runs past its block");
    if (captured < kRecordHeaderSize)
        return fail(at,
                    "record of " + std::to_string(captured) + " bytes is shorter than its header");
    const uint8_t *h = &b_[at + kPacketPrefixSize];
    Record r;
    r.time_ns =
        to_ns(uint64_t{get32(&b_[at + 12])} << 32 | get32(&b_[at + 16]), interfaces_[id].tsresol);
    r.version = get16(h);
    if (r.version != kRecordVersion)
        return fail(at, "record version " + std::to_string(r.version) + " is not known");
    const uint16_t header_length = get16(h + 2);
    if (header_length < kRecordHeaderSize || header_length > captured)
        return fail(at, "record header length " + std::to_string(header_length) + " is not valid");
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
    // Create and Open may carry the open answers after the fixed header.
    if ((r.call == static_cast<uint8_t>(Call::Create) ||
         r.call == static_cast<uint8_t>(Call::Open)) &&
        header_length >= kRecordHeaderSize + kOpensHeaderSize) {
        const size_t n = get16(h + kRecordHeaderSize);
        if (n > kMaxOpenRuns)
            return fail(at, "open answers of " + std::to_string(n) + " runs, more than " +
                                std::to_string(kMaxOpenRuns));
        if (kOpensHeaderSize + n * kOpenRunSize > header_length - kRecordHeaderSize)
            return fail(at, "open answers of " + std::to_string(n) + " runs run past the header");
        r.opens = b_.subspan(at + kPacketPrefixSize + kRecordHeaderSize,
                             kOpensHeaderSize + n * kOpenRunSize);
    }
    r.data = b_.subspan(at + kPacketPrefixSize + header_length, data_length);
    out_.records.push_back(r);
    return true;
}

bool Reader::run() {
    if (b_.empty()) {
        error_ = "empty file";
        return false;
    }
    if (b_.size() < 4 || get32(&b_[0]) != kSectionHeader) {
        const uint32_t m = b_.size() >= 4 ? get32(&b_[0]) : 0;
        if (m == 0xA1B2C3D4 || m == 0xD4C3B2A1 || m == 0xA1B23C4D || m == 0x4D3CB2A1)
            error_ = "a classic pcap file, not pcapng (not a libtavci64 capture)";
        else
            error_ = "not a pcapng file";
        return false;
    }
    size_t at = 0;
    while (at < b_.size()) {
        if (b_.size() - at < 12)
            return fail(at, "truncated: " + std::to_string(b_.size() - at) + " bytes left");
        const uint32_t type = get32(&b_[at]);
        const uint32_t length = get32(&b_[at + 4]);
        if (length < 12 || length % 4 != 0)
            return fail(at, "length " + std::to_string(length) + " is not valid");
        if (length > b_.size() - at)
            return fail(at, "length " + std::to_string(length) +
                                " runs past the end of the file (" +
                                std::to_string(b_.size() - at) + " bytes left)");
        if (get32(&b_[at + length - 4]) != length)
            return fail(at, "trailing length differs from the leading length " +
                                std::to_string(length));
        bool ok = true;
        if (type == kSectionHeader)
            ok = section(at, length);
        else if (type == kInterfaceDescription)
            ok = interface(at, length);
        else if (type == kEnhancedPacket)
            ok = packet(at, length);
        else if (type == kNoteBlockType)
            out_.notes.emplace_back(
                reinterpret_cast<const char *>(&b_[at + 8]),
                strnlen(reinterpret_cast<const char *>(&b_[at + 8]), length - 12));
        if (!ok)
            return false;
        at += length;
    }
    return true;
}

} // namespace

uint32_t filler_size(uint64_t end, uint32_t size) {
    const uint64_t in_page = end % kFillerPage;
    if (size > kFillerPage || in_page + size <= kFillerPage)
        return 0;
    auto filler = static_cast<uint32_t>(kFillerPage - in_page);
    // Blocks are at least 12 bytes: a smaller gap is filled to the page after.
    return filler < 12 ? filler + kFillerPage : filler;
}

void format_filler(uint8_t *p, uint32_t size) {
    put32(p, kFillerBlockType);
    put32(p + 4, size);
    std::memset(p + 8, 0, size - 12);
    put32(p + size - 4, size);
}

bool read_capture(std::span<const uint8_t> bytes, Capture &out, std::string &error) {
    out.sections.clear();
    out.records.clear();
    out.notes.clear();
    Capture parsed;
    if (!Reader(bytes, parsed, error).run())
        return false;
    out.sections = std::move(parsed.sections);
    out.records = std::move(parsed.records);
    out.notes = std::move(parsed.notes);
    return true;
}

bool read_capture_file(const char *path, Capture &out, std::string &error) {
    // Non-blocking, so a FIFO without a writer reads as empty instead of hanging.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        close(fd);
        return false;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    bytes.resize(got);
    // Records point into the buffer, so it moves into out before parsing.
    out.bytes = std::move(bytes);
    return read_capture(out.bytes, out, error);
}

} // namespace tavci::capture
