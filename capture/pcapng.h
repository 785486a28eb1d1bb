// SPDX-License-Identifier: MIT
// Capture files of libtavci64 calls: pcapng with one Enhanced Packet Block per
// call, on the user link type 147. docs/capture-format.md describes the bytes.
//
// The writer half only formats blocks into caller storage, so the preload
// module can build a record without allocating; the reader half checks a file
// a block at a time and hands back its records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavci::capture {

// The link type of every interface in a capture (LINKTYPE_USER0).
inline constexpr uint16_t kLinkType = 147;
// The version of the record header this code writes and reads.
inline constexpr uint16_t kRecordVersion = 1;
// Bytes of the version 1 record header that starts each packet.
inline constexpr uint32_t kRecordHeaderSize = 128;
// The largest packet tshark, capinfos and editcap read (cap_len) on link type 147.
inline constexpr uint32_t kMaxReadablePacket = 262144;
// Message bytes kept per record unless a snap length is given, and the most any
// record keeps: the header and the data within what the common readers take.
inline constexpr uint32_t kDefaultSnapLength = kMaxReadablePacket - kRecordHeaderSize;
inline constexpr uint32_t kMaxSnapLength = kDefaultSnapLength;

// The recorded function.
enum class Call : uint8_t {
    Initialize = 1,
    Create = 2,
    Open = 3,
    Close = 4,
    Send = 5,
    Recv = 6,
    Ioctl = 7,
};

// Name of a call ("Send"), or "?" for a number outside the enum.
const char *call_name(uint8_t call);

// Bits of Record::flags.
enum : uint8_t {
    kWaitGiven = 0x01,     // WaitTime was not NULL (wait holds *WaitTime)
    kKeyGiven = 0x02,      // Key was not NULL (key_index holds its ChannelIndex after the call)
    kErrorGiven = 0x04,    // a transfer's Error was not NULL (status holds *Error)
    kTruncated = 0x08,     // the data was cut at the snap length
    kHandleGiven = 0x10,   // Create/Open: the Handle out-pointer was not NULL
    kUnreadable = 0x20,    // the data stops where the program's memory could not be read
    kNamespacePids = 0x40, // ns_pid and ns_tid end the header (attach's records)
};

// What the library's open of a run of channels answered during a Create or
// Open: channels first, first - 1, ..., last (in the order tried), each with
// the same errno (0: it opened).
struct OpenRun {
    int32_t first = 0;
    int32_t last = 0;
    int32_t error = 0;
};
// Runs a record keeps; further opens are counted as cut.
inline constexpr size_t kMaxOpenRuns = 16;
// Bytes of the open answers after the 128-byte header: a count, a flag word
// and 12 bytes a run.
inline constexpr uint32_t kOpensHeaderSize = 4;
inline constexpr uint32_t kOpenRunSize = 12;
// Bytes of the pids in the process's own pid namespace, at the header's end.
inline constexpr uint32_t kNamespacePidsSize = 8;
// The largest header without and with the namespace pids.
inline constexpr uint32_t kMaxRecordHeaderSize =
    kRecordHeaderSize + kOpensHeaderSize + kMaxOpenRuns * kOpenRunSize;
inline constexpr uint32_t kMaxRecordHeaderSizeWithPids = kMaxRecordHeaderSize + kNamespacePidsSize;

// One call, as recorded. Integers are in host order here; on disk they are
// little-endian at the offsets given in docs/capture-format.md.
struct Record {
    uint64_t time_ns = 0; // CLOCK_REALTIME at entry, ns since the epoch (the block's timestamp)
    uint16_t version = kRecordVersion;
    uint8_t call = 0;  // a Call
    uint8_t flags = 0; // k* bits above
    uint32_t pid = 0;
    uint32_t tid = 0;
    int32_t channel = -1;      // channel number, -1 when not known
    uint32_t status = 0;       // lifecycle: the code returned; transfers: *Error after the call
    uint64_t handle = 0;       // handle passed in; Create/Open: the handle made (0 on failure);
                               // Initialize: the context pointer
    int64_t result = 0;        // the function's return value
    uint64_t length = 0;       // the Length argument of a transfer
    uint64_t wait = 0;         // *WaitTime (0 when NULL)
    uint64_t duration_ns = 0;  // time spent in the library's function
    uint64_t monotonic_ns = 0; // CLOCK_MONOTONIC at entry
    int64_t key_index = 0;     // the key's ChannelIndex after the call (when kKeyGiven)
    uint64_t send_packets = 0, send_packet_size = 0, recv_packets = 0, recv_packet_size = 0;
    int32_t priority = 0;            // Create's packet fields and priority
    int32_t errno_value = 0;         // errno after the call
    uint32_t message_length = 0;     // bytes of the message before the snap length cut
    uint32_t ns_pid = 0, ns_tid = 0; // with kNamespacePids: pid and tid in the process's own
                                     // pid namespace (pid and tid are the host's)
    std::span<const uint8_t> opens;  // Create/Open: the open answers as on disk (from
                                     // encode_opens), or empty. Reader: as data.
    std::span<const uint8_t> data;   // Send: bytes sent; Recv: bytes received (the count returned);
                                     // Ioctl: the buffer after the call, Length bytes;
                                     // Create/Open: the channel's device path; else empty.
                                     // Reader: valid during the sink's call, or
                                     // points into Capture::bytes.
};

// ---- Writer -------------------------------------------------------------

// Bytes the fixed part of an Enhanced Packet Block takes before the record
// header, and the padding and trailer after the data.
inline constexpr size_t kPacketPrefixSize = 28;
inline constexpr size_t kPacketMaxSuffixSize = 3 + 4;

// Writes a Section Header Block with the command line (opt_comment) and the
// writer's name and library version (shb_userappl), followed by the one
// Interface Description Block (link type 147, if_tsresol 9, snaplen). Returns
// the bytes appended to out.
size_t append_file_header(std::string &out, std::string_view command_line,
                          std::string_view application, uint32_t snap_length);

// Encodes n runs (at most kMaxOpenRuns) and whether opens were left out into
// out (kMaxRecordHeaderSize - kRecordHeaderSize bytes); returns the bytes used.
size_t encode_opens(const OpenRun *runs, size_t n, bool cut, uint8_t *out);

// The runs of a record's open answers; *cut tells whether opens were left out.
std::vector<OpenRun> decode_opens(const Record &r, bool *cut);

// Formats the block prefix and record header of r into head (kPacketPrefixSize
// + kRecordHeaderSize + r.opens.size() bytes, and kNamespacePidsSize more with
// kNamespacePids; at most kPacketPrefixSize + kMaxRecordHeaderSizeWithPids)
// and the padding and trailer into tail; r.data is the data to follow the
// header (already cut to the snap length by the caller). The block is head +
// r.data + tail[0..*tail_size). Returns the block's length.
uint32_t format_packet(const Record &r, uint8_t *head, uint8_t *tail, size_t *tail_size);

// A note block (a block type for local use, which readers skip) written by
// the module when it stops recording for a reason the program caused, such as
// the program closing the capture file's descriptor: UTF-8 text, padded.
inline constexpr uint32_t kNoteBlockType = 0x80000002u;

// Appends a note block with text to out.
void append_note(std::string &out, std::string_view text);

// A filler block (a block type for local use, which readers skip) moves a
// record that would cross a page boundary of the file to the start of the
// next page. A program killed during a write can leave only whole pages of it
// behind, so a record within one page is either in the file whole or not at
// all. Pages are taken as 4 KiB, which also lines records up within any larger
// page. The largest filler is a page and a minimal block.
inline constexpr uint32_t kFillerBlockType = 0x80000001u;
inline constexpr uint32_t kFillerPage = 4096;
inline constexpr uint32_t kMaxFillerSize = kFillerPage + 12;

// The filler to write at file offset end before a block of size bytes: 0 when
// the block fits in the rest of the page, or does not fit in any one page.
uint32_t filler_size(uint64_t end, uint32_t size);

// Formats a filler block of size bytes (from filler_size) at p.
void format_filler(uint8_t *p, uint32_t size);

// ---- Reader -------------------------------------------------------------

struct Section {
    std::string command_line; // opt_comment of the Section Header Block
    std::string application;  // shb_userappl
    size_t first_record = 0;  // index into Capture::records of its first record
};

struct Capture {
    std::vector<uint8_t> bytes;     // the data and opens of every record, which they point into
    std::vector<Section> sections;  // one per Section Header Block, in file order
    std::vector<Record> records;    // every call, in file order (completion order)
    std::vector<std::string> notes; // the texts of note blocks, in file order
    std::string tail;               // a cut last block: one line saying so; else empty
};

// Receives what a reader finds, in file order. A record's data and opens are
// valid only during the call.
class CaptureSink {
  public:
    virtual void section(const Section &s) = 0;
    virtual void record(const Record &r) = 0;
    // The text of a note block (up to its first NUL); a sink may ignore notes.
    virtual void note(std::string_view text) { (void)text; }

  protected:
    ~CaptureSink() = default;
};

// Reads a capture a block at a time, handing each section, record and note to sink:
// memory holds one block, and no block is taken longer than its kind can be
// (a record its interface's snap length, a block of any other kind 1 MiB), nor
// more than 1024 interfaces in a section, so a file of
// any size is read or refused without holding it. Returns true when the file
// reads as a capture, or false with a one-line reason in error ("block at
// offset 96: length 7 is not a multiple of 4"): a file that is empty, not
// pcapng, big-endian, of another link type, with a record version this code
// does not know, or any length that points outside its block or past what its
// block can be, is refused. The records before a fault have reached sink
// then; a caller that must refuse a file as a whole reads it twice. A last
// block cut short by the end of the file is no fault when its length is one its
// kind can have: the reading ends before it, and tail says so in one line (it
// is empty otherwise). Unknown block
// types and options are skipped. Always finishes.
bool scan_capture(std::span<const uint8_t> bytes, CaptureSink &sink, std::string &error,
                  std::string &tail);

// As scan_capture, on the file at path. Refuses what is not a regular file (a
// FIFO does not block). The reason names no path.
bool scan_capture_file(const char *path, CaptureSink &sink, std::string &error, std::string &tail);

// Reads a whole capture into out (the records' data copied into out.bytes),
// or refuses it as scan_capture does, leaving out empty.
bool read_capture(std::span<const uint8_t> bytes, Capture &out, std::string &error);
bool read_capture_file(const char *path, Capture &out, std::string &error);

// The files a capture's other processes wrote beside path: path.<pid>, in name
// order (as the shell's path.* lists them). Only regular files of path's owner
// count, whose <pid> is written as the module writes it and whose records are
// all of that process (path.0123, a capture of its own named path.1, a link or
// another user's file do not).
std::vector<std::string> process_files(const std::string &path);

// Reads the capture at path and each of its process_files after it as one
// capture, in that order, or refuses it as read_capture_file does (a fault in
// a process's file is named with it; an empty one holds no call). Each cut
// last block is said in tail, a process's file named with it.
bool read_capture_run(const char *path, Capture &out, std::string &error);

} // namespace tavci::capture
