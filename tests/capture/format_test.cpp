// SPDX-License-Identifier: MIT
// The capture format: what the writer formats reads back field for field, and
// every kind of bad file is refused with its reason.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "pcapng.h"

namespace {

using namespace tavci::capture;

// Returns the whole packet block of one record: the fixed prefix, the record header with its
// channel answers, the data, then the padding and the trailing length. A record of six data bytes
// gives 28 + 128 + 6 + 2 + 4 = 168 bytes, and one without data gives 160.
std::string packet(const Record &r) {
    uint8_t head[kPacketPrefixSize + kMaxRecordHeaderSize];
    uint8_t tail[kPacketMaxSuffixSize];
    size_t tail_size;
    // format_packet fills the two ends of the block and returns its full length. The data is not
    // copied into either buffer, so it has to be appended between them here, as a writer of a real
    // file would do.
    const uint32_t total = format_packet(r, head, tail, &tail_size);
    std::string out(reinterpret_cast<const char *>(head),
                    kPacketPrefixSize + kRecordHeaderSize + r.opens.size());
    out.append(reinterpret_cast<const char *>(r.data.data()), r.data.size());
    out.append(reinterpret_cast<const char *>(tail), tail_size);
    // The returned total has to match the assembled bytes, and pcapng keeps blocks on 4-byte
    // boundaries. If the padding were wrong, the reader would look for the next block at a wrong
    // offset.
    EXPECT_EQ(out.size(), total);
    EXPECT_EQ(out.size() % 4, 0u);
    return out;
}

// The record holds a view of data and not a copy, so the caller's bytes must stay alive until the
// record has been formatted or compared. The fields mostly get different values, so that two
// swapped fields show up, and the signed ones get negative values to catch a lost sign.
Record send_record(std::span<const uint8_t> data) {
    Record r;
    r.time_ns = 1797963379990247470ull;
    r.call = static_cast<uint8_t>(Call::Send);
    r.flags = kErrorGiven | kWaitGiven;
    r.pid = 4299;
    r.tid = 4300;
    r.channel = 15;
    r.status = 20;
    r.handle = 0x55aa781ce4b0;
    r.result = -1;
    // Both lengths come from the same span. The reader refuses a message length below the number
    // of data bytes kept, so a test that changes one of them has to keep that relation.
    r.length = data.size();
    r.wait = 1000;
    r.duration_ns = 1077150;
    r.monotonic_ns = 863576080383;
    r.key_index = -7;
    r.send_packets = 1;
    r.send_packet_size = 2;
    r.recv_packets = 3;
    r.recv_packet_size = 4;
    r.priority = -5;
    r.errno_value = 16;
    r.message_length = static_cast<uint32_t>(data.size());
    r.data = data;
    return r;
}

// Six bytes, so a record needs two bytes of padding. The zero and the 0xff catch code that treats
// the data as text or as signed characters.
const uint8_t kMessage[] = {'p', 'i', 'n', 'g', 0x00, 0xff};

// A file with one section and two records.
std::string good_file() {
    // The sizes matter to tests that spell out offsets: a section header of 92 bytes, an interface
    // block of 44, a Send record of 168 and a Close record of 160. The records therefore start at
    // 136 and 304 and the file ends at 464. A longer command line or message here moves the
    // offsets in the expected error texts.
    std::string f;
    append_file_header(f, "client key-share", "libtavci64-capture 3.0.0", 65536);
    f += packet(send_record(kMessage));
    Record close;
    // Call and time are the two fields set, so reading this record back also checks the defaults
    // of Record, such as channel -1 and no data.
    close.call = static_cast<uint8_t>(Call::Close);
    close.time_ns = 1797963379990247470ull + 5;
    f += packet(close);
    return f;
}

bool read(const std::string &file, Capture &c, std::string &error) {
    return read_capture({reinterpret_cast<const uint8_t *>(file.data()), file.size()}, c, error);
}

// Overwrites four bytes with v in little-endian order, whatever the host's order is. The string
// must already hold at least at + 4 bytes, because nothing is appended.
void put32(std::string &f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        f[at + i] = static_cast<char>(v >> (8 * i));
}

size_t get_shb_length(const std::string &f) {
    // The block length is the second word of a section header. Its low two bytes are enough for
    // the short headers built here, and the casts keep a byte above 0x7f from being sign-extended.
    // As the interface block follows directly, the result is also that block's offset.
    return static_cast<uint8_t>(f[4]) | static_cast<uint8_t>(f[5]) << 8;
}

// Finds the first packet block by its type word, 6 in little-endian. The explicit length 4 is
// needed because the pattern holds zero bytes. The search takes the first match, so the header
// strings in good_file must not produce these four bytes earlier.
size_t first_packet() { return good_file().find(std::string("\x06\x00\x00\x00", 4)); }

// good_file with n interfaces described in its section, the records on the first.
std::string with_interfaces(size_t n) {
    const std::string f = good_file();
    const size_t idb = get_shb_length(f);
    std::string out = f.substr(0, first_packet());
    // The loop starts at 1 because the section already has one interface block. The span from idb
    // to the first packet is exactly that 44-byte block, so n interfaces add (n - 1) * 44 bytes.
    for (size_t i = 1; i < n; ++i)
        out += f.substr(idb, first_packet() - idb);
    return out + f.substr(first_packet());
}

TEST(CaptureFormat, RecordsReadBackFieldForField) {
    // The records point into the file's bytes, which must outlive them.
    const std::string file = good_file();
    Capture c;
    std::string error;
    ASSERT_TRUE(read(file, c, error)) << error;
    ASSERT_EQ(c.sections.size(), 1u);
    EXPECT_EQ(c.sections[0].command_line, "client key-share");
    EXPECT_EQ(c.sections[0].application, "libtavci64-capture 3.0.0");
    ASSERT_EQ(c.records.size(), 2u);
    const Record &r = c.records[0];
    const Record w = send_record(kMessage);
    EXPECT_EQ(r.time_ns, w.time_ns);
    EXPECT_EQ(r.call, w.call);
    EXPECT_EQ(r.flags, w.flags);
    EXPECT_EQ(r.pid, w.pid);
    EXPECT_EQ(r.tid, w.tid);
    EXPECT_EQ(r.channel, w.channel);
    EXPECT_EQ(r.status, w.status);
    EXPECT_EQ(r.handle, w.handle);
    EXPECT_EQ(r.result, w.result);
    EXPECT_EQ(r.length, w.length);
    EXPECT_EQ(r.wait, w.wait);
    EXPECT_EQ(r.duration_ns, w.duration_ns);
    EXPECT_EQ(r.monotonic_ns, w.monotonic_ns);
    EXPECT_EQ(r.key_index, w.key_index);
    EXPECT_EQ(r.send_packets, w.send_packets);
    EXPECT_EQ(r.send_packet_size, w.send_packet_size);
    EXPECT_EQ(r.recv_packets, w.recv_packets);
    EXPECT_EQ(r.recv_packet_size, w.recv_packet_size);
    EXPECT_EQ(r.priority, w.priority);
    EXPECT_EQ(r.errno_value, w.errno_value);
    EXPECT_EQ(r.message_length, w.message_length);
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.end()),
              std::vector<uint8_t>(std::begin(kMessage), std::end(kMessage)));
    // The Close record set neither channel nor data, so these checks pin down how absent values
    // come back: -1 and an empty span.
    EXPECT_EQ(c.records[1].call, static_cast<uint8_t>(Call::Close));
    EXPECT_TRUE(c.records[1].data.empty());
    EXPECT_EQ(c.records[1].channel, -1);
}

// The header's offsets are the documented ones (docs/capture-format.md).
TEST(CaptureFormat, RecordHeaderOffsets) {
    const std::string p = packet(send_record(kMessage));
    // Reads a little-endian field of the record header by walking from its highest byte down, so
    // the test does not rest on the host's byte order or on a struct layout.
    const auto at = [&](size_t offset, size_t size) {
        uint64_t v = 0;
        for (size_t i = size; i-- > 0;)
            v = v << 8 | static_cast<uint8_t>(p[kPacketPrefixSize + offset + i]);
        return v;
    };
    // The first word holds the version, 1, in its low half and the header length, 128, in its high
    // half. A record with channel answers or namespace pids has a larger header length.
    EXPECT_EQ(at(0, 2), 1u);
    EXPECT_EQ(at(2, 2), 128u);
    EXPECT_EQ(at(4, 1), 5u);
    EXPECT_EQ(at(8, 4), 4299u);
    EXPECT_EQ(at(16, 4), 15u);
    EXPECT_EQ(at(20, 4), 20u);
    // A result of -1 must fill all eight bytes with ones. Had it been written as a 32-bit value,
    // the upper half would read as zero.
    EXPECT_EQ(at(32, 8), ~uint64_t{0});
    EXPECT_EQ(at(48, 8), 1000u);
    EXPECT_EQ(at(112, 4), static_cast<uint32_t>(-5));
    // Offset 120 is the number of data bytes kept in the record and 124 the length of the message
    // itself. They are equal here because the message was not shortened.
    EXPECT_EQ(at(120, 4), sizeof kMessage);
    EXPECT_EQ(at(124, 4), sizeof kMessage);
    // Timestamp in the block: high word, then low word.
    uint32_t high, low;
    // These offsets count from the start of the block, not from the record header: after the type,
    // length and interface words come the two halves of the time.
    std::memcpy(&high, p.data() + 12, 4);
    std::memcpy(&low, p.data() + 16, 4);
    EXPECT_EQ(uint64_t{high} << 32 | low, 1797963379990247470ull);
}

TEST(CaptureFormat, SeveralSectionsAndForeignBlocksRead) {
    std::string f = good_file();
    // A name resolution block (type 4) is skipped.
    std::string nrb(16, '\0');
    // The smallest form of such a block: type, length 16, one zero word as body, and the length
    // again as trailer. Both lengths must agree or the reader refuses the file.
    put32(nrb, 0, 4);
    put32(nrb, 4, 16);
    put32(nrb, 12, 16);
    f += nrb;
    f += good_file();
    // As many interfaces as a section may describe, in each of two sections.
    f += with_interfaces(1024) + with_interfaces(1024);
    Capture c;
    std::string error;
    ASSERT_TRUE(read(f, c, error)) << error;
    // Two plain files and two with many interfaces make four sections of two records each, hence
    // eight records. The second section's first_record is 2 because record indexes run on across
    // sections.
    ASSERT_EQ(c.sections.size(), 4u);
    EXPECT_EQ(c.sections[1].first_record, 2u);
    EXPECT_EQ(c.records.size(), 8u);
}

// Records written the way the capture module writes them, fillers included,
// each lie within one 4 KiB page of the file and all read back.
TEST(CaptureFormat, FillersKeepEachRecordWithinAPage) {
    // end is the file's size before the record, size is the record's block length, and filler is
    // the number of bytes expected between them.
    struct Case {
        uint64_t end;
        uint32_t size;
        uint32_t filler;
    };
    // A record ending exactly on the page boundary needs no filler: 100 + 3996 = 4096. One more
    // byte does, and gets 4096 - 100 = 3996. A block takes at least 12 bytes, so a gap of 8 at
    // 4088 cannot hold one, and the filler runs on through the next page: 8 + 4096 = 4104. A
    // record of 4097 bytes fits in no page and gets none.
    for (const Case c :
         {Case{0, 4096, 0}, Case{100, 3996, 0}, Case{100, 3997, 3996}, Case{4084, 16, 12},
          Case{4088, 16, 4104}, Case{4092, 8, 4100}, Case{8000, 4097, 0}, Case{8192, 200, 0}})
        EXPECT_EQ(filler_size(c.end, c.size), c.filler) << c.end << " " << c.size;

    std::string f;
    append_file_header(f, "fillers", "libtavci64-capture 3.0.0", 65536);
    const std::vector<uint8_t> data(300, 0x5a);
    size_t records = 0;
    while (f.size() < 5 * 4096) {
        // The data length cycles through 0, 50 and so on up to 300, so blocks of 160 to 460 bytes
        // meet the page boundaries at changing distances.
        const std::string p = packet(send_record({data.data(), records % 7 * 50}));
        const uint32_t fill = filler_size(f.size(), static_cast<uint32_t>(p.size()));
        if (fill > 0) {
            // Body bytes that format_filler does not write stay 0xee, so the reader has to step
            // over the block by its length and not by finding zeros.
            std::string filler(fill, '\xee');
            format_filler(reinterpret_cast<uint8_t *>(filler.data()), fill);
            f += filler;
        }
        // Compares the pages of the record's first and last byte. The -1 matters: without it a
        // record that ends right on a boundary would count as reaching into the next page.
        EXPECT_EQ(f.size() / 4096, (f.size() + p.size() - 1) / 4096) << "record " << records;
        f += p;
        ++records;
    }
    Capture c;
    std::string error;
    ASSERT_TRUE(read(f, c, error)) << error;
    // Fillers must not turn up as records, so the count has to equal the packets written.
    EXPECT_EQ(c.records.size(), records);
}

TEST(CaptureFormat, MicrosecondInterfacesConvertToNanoseconds) {
    std::string f;
    append_file_header(f, "", "test", 65536);
    Record r = send_record(kMessage);
    r.time_ns = 1797963379990247; // read as microseconds below
    f += packet(r);
    r.time_ns = ~uint64_t{0}; // too late for nanoseconds: saturates
    f += packet(r);
    // if_tsresol is the last option of the interface block: 9 -> 6.
    const size_t tsresol = f.find(std::string("\x09\x00\x01\x00\x09", 5));
    ASSERT_NE(tsresol, std::string::npos);
    f[tsresol + 4] = 6;
    Capture c;
    std::string error;
    ASSERT_TRUE(read(f, c, error)) << error;
    // The stored 1797963379990247 times 1000 gives the expected value. The second record's product
    // does not fit in 64 bits and must stop at the largest value instead of wrapping round to an
    // early time.
    EXPECT_EQ(c.records[0].time_ns, 1797963379990247000ull);
    EXPECT_EQ(c.records[1].time_ns, ~uint64_t{0});
}

struct BadFile {
    const char *name;
    // Builds the file when the test runs, not when the table is initialised, so the checks inside
    // the helpers run within a test.
    std::function<std::string()> make;
    const char *reason; // a part of the error text
};

std::string with_packet_field(size_t offset, uint32_t v) {
    std::string f = good_file();
    // The offset counts from the start of the first record's header, the same way as in
    // RecordHeaderOffsets, so 0 is the version and header length word and 120 the data length.
    put32(f, first_packet() + kPacketPrefixSize + offset, v);
    return f;
}

const BadFile kBadFiles[] = {
    {"empty", [] { return std::string(); }, "empty file"},
    {"text", [] { return std::string("hello, this is text\n"); }, "not a pcapng file"},
    {"three bytes", [] { return std::string("\x0a\x0d\x0d", 3); }, "not a pcapng file"},
    {"classic pcap", [] { return std::string("\xd4\xc3\xb2\xa1\x02\x00\x04\x00", 8); },
     "classic pcap"},
    {"big-endian section",
     [] {
         std::string f = good_file();
         // Writes the byte-order magic as a big-endian machine would, and leaves the lengths
         // little-endian. The magic alone must be enough for the refusal.
         f[8] = 0x1a, f[9] = 0x2b, f[10] = 0x3c, f[11] = 0x4d;
         return f;
     },
     "big-endian"},
    {"other link type",
     [] {
         std::string f = good_file();
         // The link type is the 16-bit field right after the interface block's type and length, so
         // both of its bytes are set.
         const size_t idb = get_shb_length(f);
         f[idb + 8] = 1; // Ethernet
         f[idb + 9] = 0;
         return f;
     },
     "link type 1, not 147"},
    {"length not a multiple of 4",
     [] {
         std::string f = good_file();
         // The block is really 168 bytes long. 157 is well within the size limit, so the refusal
         // comes from the alignment rule alone.
         put32(f, first_packet() + 4, 157);
         return f;
     },
     "length 157 is not valid"},
    {"length that lies past the file",
     [] {
         std::string f = good_file();
         // This value is a multiple of 4, so it passes the alignment rule and must be refused for
         // its size. It must not be taken for a block cut off by the end of the file.
         put32(f, first_packet() + 4, 0x7FFFFFF0);
         return f;
     },
     "is more than such a block can be"},
    {"big-endian section header, lengths and all",
     [] {
         std::string f = good_file();
         // The length has to be read before the loop reverses it, since it also locates the
         // trailing length at n - 4.
         const size_t n = get_shb_length(f);
         // Reverses the type, the length, the magic and the trailing length. The type reads the
         // same both ways, so the block is still known as a section header. Its length now looks
         // enormous, so the reader must look at the magic before it judges the length.
         for (const size_t at : {size_t{0}, size_t{4}, size_t{8}, n - 4})
             std::reverse(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at) + 4);
         return f;
     },
     "big-endian section, not a libtavci64 capture"},
    {"section header longer than a header block can be",
     [] {
         std::string f = good_file();
         put32(f, 4, (1u << 20) + 4);
         // The added zeros put the whole claimed block inside the file, so the refusal can only be
         // for the size and not for a cut end.
         return f + std::string((1u << 20) + 4, '\0');
     },
     "is more than such a block can be"},
    {"record longer than its interface's snap length",
     [] {
         std::string f;
         // A snap length of 16 is stored as 16 + 128 = 144, as it covers the fixed record header
         // too. The record of 600 bytes has a captured length of 728. Its block is still short
         // enough to pass the block size check, so the interface's own limit is what refuses it.
         append_file_header(f, "", "test", 16);
         std::vector<uint8_t> data(600, 1);
         Record r = send_record({data.data(), data.size()});
         return f + packet(r);
     },
     "captured length 728 is more than its interface's snap length 144"},
    {"trailer that differs",
     [] {
         std::string f = good_file();
         // The last word of the file is the trailing length of the Close record, which is 160.
         put32(f, f.size() - 4, 12);
         return f;
     },
     "trailing length"},
    {"captured length beyond its block",
     [] {
         std::string f = good_file();
         // The captured length is at offset 20 of the block. 4096 is under the interface's snap
         // length but more than the 168-byte block can hold, so the check against the block is the
         // one that answers.
         put32(f, first_packet() + 20, 4096);
         return f;
     },
     "runs past its block"},
    {"record shorter than its header",
     [] {
         std::string f = good_file();
         put32(f, first_packet() + 20, 64);
         return f;
     },
     "shorter than its header"},
    {"record version 2", [] { return with_packet_field(0, 0x00800002); }, "version 2"},
    {"data length that disagrees", [] { return with_packet_field(120, 5); }, "disagrees"},
    {"message shorter than its data", [] { return with_packet_field(124, 1); }, "less than"},
    {"packet before any interface",
     [] {
         std::string f = good_file();
         std::string shb = f.substr(0, get_shb_length(f));
         // Leaves out the interface block, so the first packet refers to interface 0 of a section
         // that has none.
         return shb + f.substr(first_packet());
     },
     "not described"},
    {"more interfaces in one section than a reader keeps", [] { return with_interfaces(1025); },
     "block at offset 45148: more than 1024 interfaces in one section"},
    {"option running past its block",
     [] {
         std::string f = good_file();
         // The section header's options start at 24 with a two-byte code, and the length follows
         // at 26. 0xF0 is 240, more than the whole 92-byte block.
         f[26] = static_cast<char>(0xF0); // the comment's length
         return f;
     },
     "option"},
};

} // namespace

TEST(CaptureFormat, BadFilesAreRefusedWithTheirReason) {
    for (const BadFile &bad : kBadFiles) {
        SCOPED_TRACE(bad.name);
        Capture c;
        std::string error;
        // The text is matched in part, so that offsets and sizes in it can change without touching
        // the table. That it is one line is checked for all cases, as callers can print it as
        // such.
        EXPECT_FALSE(read(bad.make(), c, error));
        EXPECT_NE(error.find(bad.reason), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
    }
}

TEST(CaptureFormat, FilesThatAreNotRegularAreRefused) {
    Capture c;
    std::string error;
    // A directory exists, so the refusal must come from the kind of file. The path below does not
    // exist, and there the system's own error text is passed on.
    EXPECT_FALSE(read_capture_file("/", c, error));
    EXPECT_EQ(error, "not a regular file");
    EXPECT_FALSE(read_capture_file("/nonexistent/capture.pcapng", c, error));
    EXPECT_EQ(error, "No such file or directory");
}

// A failed Create or Open carries what each channel's open answered after the
// 128-byte header; a reader of the first files skips it, so they still read.
TEST(CaptureFormat, ChannelOpensOfAFailedCreateReadBack) {
    // A run is a first channel, a last channel and the error they all gave, counted downwards:
    // channels 15 and 14 gave 13, and channels 13 to 0 gave 2.
    const OpenRun runs[] = {{15, 14, 13}, {13, 0, 2}};
    uint8_t encoded[kMaxRecordHeaderSize - kRecordHeaderSize];
    Record create;
    create.call = static_cast<uint8_t>(Call::Create);
    create.status = 1;
    create.result = 1;
    // encode_opens writes into the buffer and returns the number of bytes used, here 4 + 2 * 12 =
    // 28. The record only views the buffer, which must therefore outlive it.
    create.opens = {encoded, encode_opens(runs, 2, false, encoded)};
    std::string file;
    append_file_header(file, "tavci send 41", "test", kDefaultSnapLength);
    const std::string p = packet(create);
    // Looks at the low byte of the header length, which is enough for 156. The header grows by the
    // answers, so a reader that goes by this length finds the data behind them.
    EXPECT_EQ(static_cast<uint8_t>(p[kPacketPrefixSize + 2]), 128 + 4 + 2 * 12);
    file += p;
    Capture c;
    std::string error;
    ASSERT_TRUE(read(file, c, error)) << error;
    ASSERT_EQ(c.records.size(), 1u);
    // Starts as true so that the check below proves decode_opens sets it.
    bool cut = true;
    const std::vector<OpenRun> back = decode_opens(c.records[0], &cut);
    EXPECT_FALSE(cut);
    ASSERT_EQ(back.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(back[i].first, runs[i].first);
        EXPECT_EQ(back[i].last, runs[i].last);
        EXPECT_EQ(back[i].error, runs[i].error);
    }
    EXPECT_TRUE(c.records[0].data.empty());

    // A file of before: no open answers, nothing else changes.
    ASSERT_TRUE(read(good_file(), c, error)) << error;
    EXPECT_TRUE(c.records[0].opens.empty());
    EXPECT_TRUE(decode_opens(c.records[0], &cut).empty());
}

TEST(CaptureFormat, ChannelOpensBeyondWhatARecordKeepsAreMarkedCut) {
    // Three runs more than a record keeps. The alternating errors and separate channels leave no
    // neighbours that could be joined into one run.
    OpenRun runs[kMaxOpenRuns + 3];
    for (size_t i = 0; i < std::size(runs); ++i)
        runs[i] = {static_cast<int32_t>(40 - i), static_cast<int32_t>(40 - i), i % 2 ? 13 : 2};
    uint8_t encoded[kMaxRecordHeaderSize - kRecordHeaderSize];
    Record open;
    open.call = static_cast<uint8_t>(Call::Open);
    open.opens = {encoded, encode_opens(runs, std::size(runs), false, encoded)};
    // With 16 runs kept, the encoding fills the buffer exactly: 4 + 16 * 12 = 196 bytes. The three
    // runs beyond that must be dropped and not written past its end.
    EXPECT_EQ(open.opens.size(), sizeof encoded);
    std::string file;
    append_file_header(file, "", "test", kDefaultSnapLength);
    file += packet(open);
    Capture c;
    std::string error;
    ASSERT_TRUE(read(file, c, error)) << error;
    bool cut = false;
    EXPECT_EQ(decode_opens(c.records[0], &cut).size(), kMaxOpenRuns);
    EXPECT_TRUE(cut);

    // A count of runs beyond what a record keeps, or than its header holds, is a lie.
    const size_t count_at = file.size() - packet(open).size() + kPacketPrefixSize + 128;
    file[count_at] = static_cast<char>(kMaxOpenRuns + 1);
    EXPECT_FALSE(read(file, c, error));
    EXPECT_NE(error.find("open answers of 17 runs, more than 16"), std::string::npos) << error;
    open.opens = {encoded, encode_opens(runs, 2, false, encoded)};
    std::string short_header;
    append_file_header(short_header, "", "test", kDefaultSnapLength);
    short_header += packet(open);
    // The header holds two runs, 28 bytes of answers, while a count of 3 needs 4 + 3 * 12 = 40. As
    // 3 is below the limit of 16, the check against the header's length has to catch it.
    short_header[short_header.size() - packet(open).size() + kPacketPrefixSize + 128] = 3;
    EXPECT_FALSE(read(short_header, c, error));
    EXPECT_NE(error.find("open answers of 3 runs run past the header"), std::string::npos) << error;
}

// The module's note on why it stopped is kept; the records around it read.
// A record with the pids of its process's own namespace, as attach writes it.
std::string packet_with_pids(const Record &r) {
    uint8_t head[kPacketPrefixSize + kMaxRecordHeaderSizeWithPids];
    uint8_t tail[kPacketMaxSuffixSize];
    size_t tail_size;
    const uint32_t total = format_packet(r, head, tail, &tail_size);
    // The header's length is what remains of the total after the data and the tail. packet() adds
    // it up from the opens instead and would leave out the eight bytes of the pids.
    std::string out(reinterpret_cast<const char *>(head), total - r.data.size() - tail_size);
    out.append(reinterpret_cast<const char *>(r.data.data()), r.data.size());
    out.append(reinterpret_cast<const char *>(tail), tail_size);
    EXPECT_EQ(out.size(), total);
    return out;
}

TEST(CaptureFormat, NamespacePidsReadBackBesideChannelOpens) {
    const OpenRun runs[] = {{15, 0, 2}};
    uint8_t encoded[kMaxRecordHeaderSize - kRecordHeaderSize];
    Record create;
    create.call = static_cast<uint8_t>(Call::Create);
    create.status = 1;
    create.flags = kNamespacePids;
    create.pid = 4299;
    create.ns_pid = 1;
    create.ns_tid = 2;
    create.opens = {encoded, encode_opens(runs, 1, false, encoded)};
    Record send = send_record(kMessage);
    // Adds the flag to those send_record set. The flag tells that the header carries pids, so
    // setting ns_pid and ns_tid goes together with it.
    send.flags |= kNamespacePids;
    send.ns_pid = 7;
    send.ns_tid = 8;
    Record open; // no opens: the header is the 128 bytes and the pids
    open.call = static_cast<uint8_t>(Call::Open);
    open.flags = kNamespacePids;
    open.ns_pid = 9;
    open.ns_tid = 10;
    std::string file;
    append_file_header(file, "", "test", kDefaultSnapLength);
    const std::string p = packet_with_pids(create);
    // The fixed header, the run count, one run and the two pids make 152 bytes.
    EXPECT_EQ(static_cast<uint8_t>(p[kPacketPrefixSize + 2]), 128 + 4 + 12 + 8);
    file += p + packet_with_pids(send) + packet_with_pids(open);
    Capture c;
    std::string error;
    ASSERT_TRUE(read(file, c, error)) << error;
    ASSERT_EQ(c.records.size(), 3u);
    bool cut = true;
    ASSERT_EQ(decode_opens(c.records[0], &cut).size(), 1u);
    EXPECT_EQ(decode_opens(c.records[0], &cut)[0].last, 0);
    EXPECT_EQ(c.records[0].ns_pid, 1u);
    EXPECT_EQ(c.records[0].ns_tid, 2u);
    EXPECT_EQ(c.records[1].ns_pid, 7u);
    EXPECT_EQ(c.records[1].ns_tid, 8u);
    EXPECT_EQ(std::string(c.records[1].data.begin(), c.records[1].data.end()),
              std::string(std::begin(kMessage), std::end(kMessage)));
    // The eight extra header bytes of this record are pids. A reader that took whatever follows
    // the fixed header for channel answers would fail here.
    EXPECT_TRUE(c.records[2].opens.empty());
    EXPECT_EQ(c.records[2].ns_pid, 9u);

    // Files of before carry no namespace pids.
    ASSERT_TRUE(read(good_file(), c, error)) << error;
    EXPECT_EQ(c.records[0].flags & kNamespacePids, 0);
    EXPECT_EQ(c.records[0].ns_pid, 0u);
}

TEST(CaptureFormat, NoteBlocksAreKeptAndSkipped) {
    std::string file = good_file();
    append_note(file, "recording stopped: the program closed the capture file's descriptor 900");
    Record close;
    close.call = static_cast<uint8_t>(Call::Close);
    // A record after the note shows that reading goes on behind it. With the two of good_file that
    // makes three, and the note is not counted as a record.
    file += packet(close);
    Capture c;
    std::string error;
    ASSERT_TRUE(read(file, c, error)) << error;
    EXPECT_EQ(c.records.size(), 3u);
    ASSERT_EQ(c.notes.size(), 1u);
    EXPECT_EQ(c.notes[0],
              "recording stopped: the program closed the capture file's descriptor 900");
}

// Read a block at a time, a record's opens are valid in the sink's call beside
// its data, and notes reach the sink; at snap length 0 the opens still fit, as
// the snap length bounds the fixed header and the data only.
TEST(CaptureFormat, ChannelOpensAndNotesReachAStreamingSink) {
    const OpenRun runs[] = {{15, 14, 13}, {13, 0, 2}};
    uint8_t encoded[kMaxRecordHeaderSize - kRecordHeaderSize];
    Record create;
    create.call = static_cast<uint8_t>(Call::Create);
    create.status = 1;
    create.opens = {encoded, encode_opens(runs, 2, false, encoded)};
    Record open = send_record(kMessage);
    open.call = static_cast<uint8_t>(Call::Open);
    // Both encodings share one buffer, the second placed behind the first. This line does the
    // writing and keeps the length, and the next one points the span at the place written to, as
    // the pointer given here is still that of the first encoding.
    open.opens = {encoded, encode_opens(runs, 1, true, encoded + create.opens.size())};
    open.opens = {encoded + create.opens.size(), open.opens.size()};
    for (const uint32_t snap : {kDefaultSnapLength, 0u}) {
        SCOPED_TRACE(snap);
        std::string file;
        append_file_header(file, "", "test", snap);
        file += packet(create);
        append_note(file, "first note");
        // At snap length 0 a record may have its fixed header and no data, so the one with six
        // data bytes would be refused and is left out.
        if (snap > 0)
            file += packet(open);
        // The explicit length carries the NUL and the text after it into the note. The note must
        // read back as far as the NUL.
        append_note(file, std::string("second\0after a NUL", 19));
        struct Sink final : CaptureSink {
            void section(const Section &) override {}
            void record(const Record &r) override {
                // Copies the bytes, because the spans handed to the sink are valid during the call
                // and may be reused for the next block.
                opens.emplace_back(r.opens.begin(), r.opens.end());
                data.emplace_back(r.data.begin(), r.data.end());
            }
            void note(std::string_view text) override { notes.emplace_back(text); }
            std::vector<std::vector<uint8_t>> opens, data;
            std::vector<std::string> notes;
        } sink;
        std::string error, tail;
        ASSERT_TRUE(scan_capture({reinterpret_cast<const uint8_t *>(file.data()), file.size()},
                                 sink, error, tail))
            << error;
        ASSERT_EQ(sink.opens.size(), snap > 0 ? 2u : 1u);
        EXPECT_EQ(sink.opens[0], std::vector<uint8_t>(create.opens.begin(), create.opens.end()));
        EXPECT_TRUE(sink.data[0].empty());
        if (snap > 0) {
            EXPECT_EQ(sink.opens[1], std::vector<uint8_t>(open.opens.begin(), open.opens.end()));
            EXPECT_EQ(sink.data[1], std::vector<uint8_t>(std::begin(kMessage), std::end(kMessage)));
        }
        EXPECT_EQ(sink.notes, (std::vector<std::string>{"first note", "second"}));

        // read_capture keeps both in the Capture, apart from the file's bytes.
        Capture c;
        {
            // The file's bytes are gone when this scope ends, so the comparisons below hold only
            // if the Capture owns what its records point to.
            const std::string copy = file;
            ASSERT_TRUE(read(copy, c, error)) << error;
        }
        ASSERT_EQ(c.records.size(), sink.opens.size());
        for (size_t i = 0; i < c.records.size(); ++i) {
            EXPECT_EQ(std::vector<uint8_t>(c.records[i].opens.begin(), c.records[i].opens.end()),
                      sink.opens[i]);
            EXPECT_EQ(std::vector<uint8_t>(c.records[i].data.begin(), c.records[i].data.end()),
                      sink.data[i]);
        }
        EXPECT_EQ(c.notes, sink.notes);
    }
}

// tshark and capinfos refuse packets over 262144 bytes: no record may be longer.
TEST(CaptureFormat, RecordsStayWithinWhatCommonReadersTake) {
    // The record header counts towards the limit, so the largest snap length is 262144 - 128 =
    // 262016.
    EXPECT_EQ(kRecordHeaderSize + kMaxSnapLength, 262144u);
    EXPECT_LE(kDefaultSnapLength, kMaxSnapLength);
    std::string file;
    append_file_header(file, "", "test", kDefaultSnapLength);
    const auto get32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = v << 8 | static_cast<uint8_t>(file[at + i]);
        return v;
    };
    // The interface block follows the section header; its snap length is at 12.
    EXPECT_EQ(get32(get32(4) + 12), 262144u);
}
namespace {

// Cut at the end: every whole record before the cut reads, and the tail says
// where the cut block was, in one line.
TEST(CaptureFormat, ACutLastBlockKeepsTheWholeRecordsBeforeIt) {
    const std::string f = good_file();
    // 464 - 160 = 304, the offset that the first two cases expect in their text.
    const size_t last = f.size() - 160; // the Close record
    const struct {
        const char *name;
        std::string file;
        const char *tail;
    } cases[] = {
        {"cut in its data", f.substr(0, f.size() - 10),
         "the last block, at offset 304, is cut short: 150 of its 160 bytes are in the file; "
         "the 1 whole record before it is read"},
        {"only its type", f.substr(0, last + 4),
         "the last block, at offset 304, is cut short: 4 bytes are in the file; "
         "the 1 whole record before it is read"},
        {"a few bytes after the last block", f + std::string("\0\0\0", 3),
         "the last block, at offset 464, is cut short: 3 bytes are in the file; "
         "the 2 whole records before it are read"},
        {"the section header cut", f.substr(0, 20),
         "the last block, at offset 0, is cut short: 20 of its 92 bytes are in the file; "
         "the 0 whole records before it are read"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        std::string error;
        ASSERT_TRUE(read(c.file, capture, error)) << error;
        EXPECT_EQ(capture.tail, c.tail);
        // The expected count is chosen by the case's name, and a name not listed here expects one
        // record. Renaming a case means changing it here as well.
        EXPECT_EQ(capture.records.size(), std::string(c.name) == "a few bytes after the last block"
                                              ? 2u
                                          : std::string(c.name) == "the section header cut" ? 0u
                                                                                            : 1u);
    }
    Capture whole;
    std::string error;
    ASSERT_TRUE(read(f, whole, error));
    EXPECT_EQ(whole.tail, "");
}

// A length is judged against the most its block's kind can be before the end
// of the file can make the block a cut tail: a lying length is refused however
// few of its bytes the file holds; one its kind can have, cut, is a cut tail.
// good_file's interface takes records of up to 32 + 65664 + 65536 bytes.
TEST(CaptureFormat, ALyingLengthIsRefusedEvenWhereTheFileEndsInsideItsBlock) {
    const std::string f = good_file();
    // Builds the start of a block from little-endian words. The four zero bytes are appended first
    // because put32 overwrites and does not extend.
    const auto words = [](std::initializer_list<uint32_t> values) {
        std::string out;
        for (const uint32_t v : values) {
            out.append(4, '\0');
            put32(out, out.size() - 4, v);
        }
        return out;
    };
    const auto block = [&](uint32_t type, uint32_t length) {
        // The body is the length less 12 bytes for the type, the length and the trailer. The
        // length must therefore be at least 12, or the subtraction wraps round.
        return words({type, length}) + std::string(length - 12, '\0') + words({length});
    };
    constexpr uint32_t kPacket = 6, kOther = 0x77, kMost = 131232, kHeaderMost = 1u << 20;
    const std::string before = "the 2 whole records before it are read";
    // The limits are tested from both sides. With eight bytes of the block in the file, a record
    // claiming 131232 is a cut tail and one claiming 131236 is an error. Lengths too small for the
    // kind of block are refused in the same way, even though the file ends before the block does.
    const struct {
        const char *name;
        std::string file;
        const char *error; // or nullptr: the file reads, with this tail
        std::string tail;
    } cases[] = {
        {"a record's lying length, cut after it", f + words({kPacket, 0x7FFFFFF0}),
         "block at offset 464: length 2147483632 is more than such a block can be (at most "
         "131232), not a libtavci64 capture",
         ""},
        {"a record's lying length, cut after its interface", f + words({kPacket, 0x7FFFFFF0, 0}),
         "block at offset 464: length 2147483632 is more than such a block can be (at most "
         "131232), not a libtavci64 capture",
         ""},
        {"a record's lying length before any interface, cut",
         f.substr(0, get_shb_length(f)) + words({kPacket, 0x7FFFFFF0}),
         "block at offset 92: packet before any interface is described", ""},
        {"another kind's lying length, cut", f + words({kOther, 0x7FFFFFF0, 0}),
         "block at offset 464: length 2147483632 is more than such a block can be (at most "
         "1048576), not a libtavci64 capture",
         ""},
        {"a record one word longer than its interface takes, cut", f + words({kPacket, kMost + 4}),
         "block at offset 464: length 131236 is more than such a block can be (at most 131232), "
         "not a libtavci64 capture",
         ""},
        {"another kind one word over 1 MiB, whole", f + block(kOther, kHeaderMost + 4),
         "block at offset 464: length 1048580 is more than such a block can be (at most "
         "1048576), not a libtavci64 capture",
         ""},
        {"a record shorter than a packet block's fixed part, cut", f + words({kPacket, 28}),
         "block at offset 464: packet block of 28 bytes is too short", ""},
        {"an interface shorter than its fixed part, cut", f + words({1, 16}),
         "block at offset 464: interface block of 16 bytes is too short", ""},
        {"a section header shorter than its fixed part, cut",
         f + words({0x0A0D0D0A, 24, 0x1A2B3C4D}),
         "block at offset 464: section header of 24 bytes is too short", ""},
        {"a record as long as a packet block's fixed part, cut", f + words({kPacket, 32}), nullptr,
         "the last block, at offset 464, is cut short: 8 of its 32 bytes are in the file; " +
             before},
        {"a record as long as its interface takes, cut", f + words({kPacket, kMost}), nullptr,
         "the last block, at offset 464, is cut short: 8 of its 131232 bytes are in the file; " +
             before},
        {"another kind of 1 MiB, cut", f + block(kOther, kHeaderMost).substr(0, 16), nullptr,
         "the last block, at offset 464, is cut short: 16 of its 1048576 bytes are in the file; " +
             before},
        {"another kind of 1 MiB, whole", f + block(kOther, kHeaderMost), nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        std::string error;
        const bool ok = read(c.file, capture, error);
        if (c.error != nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error);
            // After a refusal the Capture's contents are not looked at, so the checks below are
            // for files that read.
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(capture.tail, c.tail);
        EXPECT_EQ(capture.records.size(), 2u);
    }
}

// A file far larger than memory, mostly a hole, is refused after reading a few
// blocks of it: in a child whose address space is too small to hold it.
TEST(CaptureFormat, HugeFilesAreReadWithBoundedMemory) {
    const std::string path = ::testing::TempDir() + "huge-" + std::to_string(getpid());
    // 2 GiB no longer fits a signed 32-bit size, and 64 GiB does not fit an unsigned one either,
    // so a size kept in too few bits would show as well.
    for (const uint64_t size : {uint64_t{2} << 30, uint64_t{64} << 30}) {
        for (const bool with_header : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (with_header ? " with a header" : ""));
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            const std::string head = good_file();
            if (with_header) {
                ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
            }
            // Extending the file this way leaves a hole that reads as zeros and takes up no disk
            // space. Some file systems refuse such a size. The skip returns from the test, so the
            // file has to be closed and removed first.
            if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
                close(fd);
                unlink(path.c_str());
                GTEST_SKIP() << "no sparse file of " << size << " bytes here";
            }
            close(fd);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
                // The limit is set in the child because it would otherwise stay in force for the
                // tests that follow. Sanitizers reserve far more address space than this, so their
                // builds run without it.
                const rlimit small = {512u << 20, 512u << 20};
                setrlimit(RLIMIT_AS, &small);
#endif
                Capture c;
                std::string error;
                const bool ok = read_capture_file(path.c_str(), c, error);
                // After the 464 bytes of a good file come zeros, which read as a block of length
                // 0. Without the header the zeros stand at the very start, where no section header
                // is found.
                const char *want = with_header ? "block at offset 464: length 0 is not valid"
                                               : "not a pcapng file";
                // _exit ends the child without running the exit handlers and buffers copied from
                // the parent. The exit status is the child's one way to report, as a failed check
                // inside it would not reach the parent's results.
                _exit(!ok && error == want ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            // A child that died of a signal, for example after running out of address space,
            // counts as a failure too.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }
    unlink(path.c_str());
}

} // namespace
