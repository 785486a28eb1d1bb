// SPDX-License-Identifier: MIT
// libtavci64-capture.so: preloaded in front of libtavci64.so.3, it defines the
// channel calls, passes each one to the real library and records it in a
// capture file (docs/capture-format.md).
//
// Environment:
//   TAVCI_CAPTURE          the capture file; nothing is recorded without it
//   TAVCI_CAPTURE_SNAPLEN  message bytes kept per record (default 262144)
//   TAVCI_CAPTURE_APPEND   1: add a section to the file instead of replacing it
//   TAVCI_CAPTURE_PID      the process that writes TAVCI_CAPTURE itself; set by
//                          the first process that loads the module when unset.
//                          Any other process (a forked or executed child)
//                          writes TAVCI_CAPTURE.<pid> instead.
//
// The program must see no difference: results, errno and its own output are
// left as the library made them, and a capture file that cannot be written is
// reported once on standard error and then left alone.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

// The handle is opaque to callers, but its layout has been the same in every
// build of the library, and the descriptor in it is the one way to learn which
// channel an exclusive Create picked without repeating the library's search.
// So the module reads it (once per Create/Open, and for each transfer's channel)
// through the library's own definition.
#include "channel/state.h"
#include "pcapng.h"
#include "tavci64.h"

#ifndef TAVCI_VERSION
#define TAVCI_VERSION "unknown"
#endif

namespace {

using tavci::capture::Call;
using tavci::capture::Record;

uint64_t clock_ns(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// ---- the capture file ---------------------------------------------------

struct Capture {
    bool enabled = false;
    std::string path; // TAVCI_CAPTURE
    uint32_t snap_length = tavci::capture::kDefaultSnapLength;
    bool append = false;
    std::atomic<int> fd{-1};
    std::atomic<bool> given_up{false};
    std::mutex opening;             // the lazy open of a child's file
    std::mutex writing;             // a record's place in the file, and its write
    uint64_t end = 0;               // the file's size after this process's last write
    std::atomic<int> generation{0}; // counts forks, so cached thread ids are renewed
    pid_t pid = 0;                  // this process
    bool owner = false;             // writes path itself rather than path.<pid>
};

Capture capture;

void give_up(const char *what, const std::string &path, int error) {
    if (capture.given_up.exchange(true))
        return;
    fprintf(stderr, "libtavci64-capture: %s %s: %s; the program goes on without capture\n", what,
            path.c_str(), strerror(error));
}

std::string command_line() {
    std::string text;
    const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    for (char &c : text)
        if (c == '\0')
            c = ' ';
    return text;
}

// The library file the calls go to, for the section header ("libtavci64.so.3.0").
std::string library_name() {
    Dl_info info;
    void *create = dlsym(RTLD_NEXT, "TavCiCreate");
    if (create == nullptr || dladdr(create, &info) == 0 || info.dli_fname == nullptr)
        return "libtavci64 (not loaded)";
    char resolved[PATH_MAX];
    return realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
}

// Opens the file of this process and writes its section and interface blocks.
// Called with capture.opening held, or before any thread can race it.
int open_file() {
    const std::string path =
        capture.owner ? capture.path : capture.path + "." + std::to_string(capture.pid);
    const int flags =
        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (capture.owner && capture.append ? 0 : O_TRUNC);
    int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) {
        give_up("cannot open", path, errno);
        return -1;
    }
    // Out of the way of the low numbers the program would get without the module.
    if (const int high = fcntl(fd, F_DUPFD_CLOEXEC, 900); high >= 0) {
        close(fd);
        fd = high;
    }
    std::string header;
    tavci::capture::append_file_header(
        header, command_line(), "libtavci64-capture " TAVCI_VERSION " over " + library_name(),
        capture.snap_length);
    if (write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
        give_up("cannot write", path, errno);
        close(fd);
        return -1;
    }
    // This process is the file's one writer from here on (a child writes its own).
    const off_t end = lseek(fd, 0, SEEK_END);
    capture.end = end > 0 ? static_cast<uint64_t>(end) : 0;
    return fd;
}

int file_of_this_process() {
    const int fd = capture.fd.load(std::memory_order_acquire);
    if (fd >= 0 || capture.given_up.load(std::memory_order_relaxed))
        return fd;
    std::lock_guard lock(capture.opening);
    if (capture.fd.load() < 0 && !capture.given_up.load())
        capture.fd.store(open_file(), std::memory_order_release);
    return capture.fd.load();
}

// A forked child must not add to its parent's file: it gets a file of its own,
// opened when it first records a call.
void after_fork_in_child() {
    const int fd = capture.fd.exchange(-1);
    if (fd >= 0)
        close(fd);
    new (&capture.opening) std::mutex();
    new (&capture.writing) std::mutex();
    capture.pid = getpid();
    capture.owner = false;
    capture.generation.fetch_add(1);
}

uint32_t parse_snap_length(const char *text) {
    if (text == nullptr || *text == '\0')
        return tavci::capture::kDefaultSnapLength;
    char *end;
    errno = 0;
    const unsigned long long v = strtoull(text, &end, 10);
    if (*end != '\0' || errno != 0 || v > 0x7FFFFFFF) {
        fprintf(stderr,
                "libtavci64-capture: TAVCI_CAPTURE_SNAPLEN=%s is not a byte count; "
                "using %u\n",
                text, tavci::capture::kDefaultSnapLength);
        return tavci::capture::kDefaultSnapLength;
    }
    return static_cast<uint32_t>(v);
}

void start_capture() {
    const int saved = errno;
    const char *path = getenv("TAVCI_CAPTURE");
    if (path == nullptr || *path == '\0')
        return;
    capture.path = path;
    // A child that records after the program changed directory still finds it.
    // Made absolute for the processes it runs, too. Constructors run before
    // the program's threads, so setenv is safe here.
    if (char cwd[PATH_MAX]; path[0] != '/' && getcwd(cwd, sizeof cwd) != nullptr) {
        capture.path = std::string(cwd) + "/" + path;
        setenv("TAVCI_CAPTURE", capture.path.c_str(), 1);
    }
    capture.snap_length = parse_snap_length(getenv("TAVCI_CAPTURE_SNAPLEN"));
    const char *append = getenv("TAVCI_CAPTURE_APPEND");
    capture.append = append != nullptr && strcmp(append, "1") == 0;
    capture.pid = getpid();
    const std::string me = std::to_string(capture.pid);
    const char *owner = getenv("TAVCI_CAPTURE_PID");
    if (owner == nullptr || *owner == '\0') {
        setenv("TAVCI_CAPTURE_PID", me.c_str(), 1);
        capture.owner = true;
    } else {
        capture.owner = me == owner;
    }
    pthread_atfork(nullptr, nullptr, after_fork_in_child);
    capture.enabled = true;
    if (capture.owner) {
        capture.fd.store(open_file());
        // The same process executing a new image adds its own section.
        setenv("TAVCI_CAPTURE_APPEND", "1", 1);
    }
    errno = saved;
}

// Started by a static object rather than a constructor function, so it runs
// after the objects above it are initialised (both run at load, in this order).
struct Start {
    Start() { start_capture(); }
} start;

// ---- which channel a handle is on ---------------------------------------

// Channel numbers by descriptor, stored as channel + 1 so 0 means unknown:
// a transfer finds its channel from the handle's descriptor without a lock or
// an allocation. Descriptors past the table just leave the channel unknown.
constexpr size_t kDescriptors = 1 << 16;
std::atomic<int> channel_by_fd[kDescriptors];

int descriptor_of(const TavCiHandle *h) { return h->Descriptor; }

void remember_channel(const TavCiHandle *h, int channel) {
    const int fd = descriptor_of(h);
    if (fd >= 0 && static_cast<size_t>(fd) < kDescriptors)
        channel_by_fd[fd].store(channel + 1, std::memory_order_relaxed);
}

int channel_of(const TavCiHandle *h) {
    const int fd = descriptor_of(h);
    if (fd < 0 || static_cast<size_t>(fd) >= kDescriptors)
        return -1;
    return channel_by_fd[fd].load(std::memory_order_relaxed) - 1;
}

// The simulated adapter's descriptors are not the process's: when it is what
// the calls reach (preloaded in front of the library), it names the channel.
using SimChannel = int (*)(int);
SimChannel simulated_channel() {
    static const auto f =
        reinterpret_cast<SimChannel>(dlsym(RTLD_DEFAULT, "tavci_sim_descriptor_channel"));
    return f;
}

// The channel number at the end of a channel device path ("/dev/zukel/d0ccb15",
// ".../zukel-d0ccb15"), or -1 for any other path.
int channel_in_path(const char *path, size_t n) {
    static constexpr char kStem[] = "d0ccb";
    size_t digits = n;
    while (digits > 0 && path[digits - 1] >= '0' && path[digits - 1] <= '9')
        --digits;
    if (digits == n || n - digits > 9 || digits < sizeof kStem - 1 ||
        memcmp(path + digits - (sizeof kStem - 1), kStem, sizeof kStem - 1) != 0)
        return -1;
    // readlink leaves no terminating NUL: the digits are read within n.
    int channel = 0;
    for (size_t i = digits; i < n; ++i)
        channel = channel * 10 + (path[i] - '0');
    return channel;
}

// The device path behind a new handle and the channel number it ends in.
int channel_of_new_handle(TavCiHandle *h, const TavCiKey *key, char *path, size_t size,
                          size_t *path_length) {
    *path_length = 0;
    const int fd = descriptor_of(h);
    int channel = -1;
    if (const SimChannel sim = simulated_channel(); sim != nullptr) {
        channel = sim(fd);
        // Its descriptors have no /proc/self/fd entry: the path is the one its
        // library opened, the stem of the host it found and the number.
        const auto *esxi = static_cast<const int *>(dlsym(RTLD_DEFAULT, "isVmware"));
        const int n = channel < 0 ? -1
                                  : snprintf(path, size, "%s%d",
                                             esxi != nullptr && *esxi != 0
                                                 ? "/vmfs/devices/char/vmkdriver/zukel-d0ccb"
                                                 : "/dev/zukel/d0ccb",
                                             channel);
        if (n > 0 && static_cast<size_t>(n) < size)
            *path_length = static_cast<size_t>(n);
    } else {
        char link[32];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, path, size);
        if (n > 0 && static_cast<size_t>(n) < size) {
            *path_length = static_cast<size_t>(n);
            channel = channel_in_path(path, *path_length);
        }
    }
    if (channel < 0 && key != nullptr)
        channel = static_cast<int>(key->ChannelIndex);
    return channel;
}

// ---- one call -----------------------------------------------------------

uint32_t thread_id() {
    thread_local int generation = -1;
    thread_local uint32_t tid = 0;
    const int now = capture.generation.load(std::memory_order_relaxed);
    if (generation != now) {
        tid = static_cast<uint32_t>(syscall(SYS_gettid));
        generation = now;
    }
    return tid;
}

// Message bytes up to which a record is copied together before it is written.
constexpr size_t kSmallData = 4096;

// Times a call and writes its record; keeps the errno the library left.
class Recording {
  public:
    explicit Recording(Call call) {
        r_.call = static_cast<uint8_t>(call);
        r_.time_ns = clock_ns(CLOCK_REALTIME);
        r_.monotonic_ns = clock_ns(CLOCK_MONOTONIC);
    }
    Record &record() { return r_; }
    // Right after the library returned.
    void returned() {
        errno_ = errno;
        r_.duration_ns = clock_ns(CLOCK_MONOTONIC) - r_.monotonic_ns;
        r_.errno_value = errno_;
    }
    // Create/Open: the key, the handle made, its channel and device path.
    void new_handle(TavCiHandle **handle, const TavCiKey *key, int status) {
        if (key != nullptr) {
            r_.flags |= tavci::capture::kKeyGiven;
            r_.key_index = key->ChannelIndex;
        }
        if (handle == nullptr)
            return;
        r_.flags |= tavci::capture::kHandleGiven;
        if (status != TAVCI_SUCCESS || *handle == nullptr)
            return;
        size_t n;
        r_.handle = reinterpret_cast<uintptr_t>(*handle);
        r_.channel = channel_of_new_handle(*handle, key, path_, sizeof path_, &n);
        data(path_, n);
        remember_channel(*handle, r_.channel);
    }
    void data(const void *p, uint64_t length) {
        if (p == nullptr || length == 0)
            return;
        const uint64_t message = length > UINT32_MAX ? UINT32_MAX : length;
        const uint64_t kept = message > capture.snap_length ? capture.snap_length : message;
        r_.message_length = static_cast<uint32_t>(message);
        if (kept < length)
            r_.flags |= tavci::capture::kTruncated;
        r_.data = {static_cast<const uint8_t *>(p), static_cast<size_t>(kept)};
    }
    ~Recording() {
        write_record();
        errno = errno_;
    }

  private:
    void write_record() {
        const int fd = file_of_this_process();
        if (fd < 0)
            return;
        r_.pid = static_cast<uint32_t>(capture.pid);
        r_.tid = thread_id();
        // One system call per record on an O_APPEND descriptor, so records of
        // several threads never interleave; a filler in front of a record that
        // would cross a page of the file keeps it whole if the program is
        // killed while writing. Small records are put together in a per-thread
        // buffer and written with write(), which costs less than writev();
        // larger ones go out in pieces rather than copying the message.
        constexpr size_t kHead =
            tavci::capture::kPacketPrefixSize + tavci::capture::kRecordHeaderSize;
        constexpr size_t kFill = tavci::capture::kMaxFillerSize;
        thread_local uint8_t
            small[kFill + kHead + kSmallData + tavci::capture::kPacketMaxSuffixSize];
        uint8_t *const head = small + kFill;
        uint8_t *tail = head + kHead + r_.data.size();
        uint8_t big_tail[tavci::capture::kPacketMaxSuffixSize];
        const bool is_small = r_.data.size() <= kSmallData;
        size_t tail_size;
        const uint32_t total =
            tavci::capture::format_packet(r_, head, is_small ? tail : big_tail, &tail_size);
        if (is_small && !r_.data.empty())
            memcpy(head + kHead, r_.data.data(), r_.data.size());
        std::lock_guard lock(capture.writing);
        const uint32_t fill = tavci::capture::filler_size(capture.end, total);
        if (fill > 0)
            tavci::capture::format_filler(head - fill, fill);
        ssize_t n;
        do {
            if (is_small) {
                n = write(fd, head - fill, fill + total);
            } else {
                iovec parts[3] = {{head - fill, fill + kHead},
                                  {const_cast<uint8_t *>(r_.data.data()), r_.data.size()},
                                  {big_tail, tail_size}};
                n = writev(fd, parts, 3);
            }
        } while (n < 0 && errno == EINTR);
        if (n > 0)
            capture.end += static_cast<uint64_t>(n);
        if (n != static_cast<ssize_t>(fill + total)) {
            give_up("cannot write",
                    capture.owner ? capture.path : capture.path + "." + std::to_string(capture.pid),
                    n < 0 ? errno : ENOSPC);
            if (const int old = capture.fd.exchange(-1); old >= 0)
                close(old);
        }
    }

    Record r_;
    int errno_ = 0;
    char path_[256];
};

bool capturing() { return capture.enabled && !capture.given_up.load(std::memory_order_relaxed); }

// The real function of the same name, found once.
template <class F> F real(const char *name) {
    void *f = dlsym(RTLD_NEXT, name);
    if (f == nullptr) {
        fprintf(stderr, "libtavci64-capture: %s is not in any library loaded after it\n", name);
        abort();
    }
    return reinterpret_cast<F>(f);
}
#define REAL(name) static const auto real_fn = real<decltype(&name)>(#name);

} // namespace

extern "C" {

__attribute__((visibility("default"))) int TavCiInitialize(void *context) {
    REAL(TavCiInitialize);
    if (!capturing())
        return real_fn(context);
    Recording rec(Call::Initialize);
    const int status = real_fn(context);
    rec.returned();
    Record &r = rec.record();
    r.handle = reinterpret_cast<uintptr_t>(context);
    r.status = static_cast<uint32_t>(status);
    r.result = status;
    return status;
}

__attribute__((visibility("default"))) int
TavCiCreate(TavCiKey *Key, TavCiHandle **Handle, uint64_t SendPackets, uint64_t SendPacketSize,
            uint64_t RecvPackets, uint64_t RecvPacketSize, int Priority, const uint64_t *WaitTime) {
    REAL(TavCiCreate);
    if (!capturing())
        return real_fn(Key, Handle, SendPackets, SendPacketSize, RecvPackets, RecvPacketSize,
                       Priority, WaitTime);
    Recording rec(Call::Create);
    const int status = real_fn(Key, Handle, SendPackets, SendPacketSize, RecvPackets,
                               RecvPacketSize, Priority, WaitTime);
    rec.returned();
    Record &r = rec.record();
    r.status = static_cast<uint32_t>(status);
    r.result = status;
    r.send_packets = SendPackets;
    r.send_packet_size = SendPacketSize;
    r.recv_packets = RecvPackets;
    r.recv_packet_size = RecvPacketSize;
    r.priority = Priority;
    if (WaitTime != nullptr) {
        r.flags |= tavci::capture::kWaitGiven;
        r.wait = *WaitTime;
    }
    rec.new_handle(Handle, Key, status);
    return status;
}

__attribute__((visibility("default"))) int TavCiOpen(const TavCiKey *Key, TavCiHandle **Handle) {
    REAL(TavCiOpen);
    if (!capturing())
        return real_fn(Key, Handle);
    Recording rec(Call::Open);
    const int status = real_fn(Key, Handle);
    rec.returned();
    Record &r = rec.record();
    r.status = static_cast<uint32_t>(status);
    r.result = status;
    rec.new_handle(Handle, Key, status);
    return status;
}

__attribute__((visibility("default"))) int TavCiClose(TavCiHandle *Handle) {
    REAL(TavCiClose);
    if (!capturing())
        return real_fn(Handle);
    Recording rec(Call::Close);
    Record &r = rec.record();
    r.handle = reinterpret_cast<uintptr_t>(Handle);
    if (Handle != nullptr) {
        r.channel = channel_of(Handle);
        remember_channel(Handle, -1);
    }
    const int status = real_fn(Handle);
    rec.returned();
    r.status = static_cast<uint32_t>(status);
    r.result = status;
    return status;
}

} // extern "C"

namespace {

enum class Kept { Sent, Received, Buffer };

// The three transfers share their recording; they differ in which bytes are kept.
template <class F>
int64_t transfer(F real_fn, Call call, Kept kept, TavCiHandle *Handle, void *Buffer,
                 uint64_t Length, int *Error, const uint64_t *WaitTime) {
    Recording rec(call);
    Record &r = rec.record();
    // Without the caller's Error the status is still worth recording; the
    // library writes it here instead, which the caller cannot tell.
    int status = 0;
    const int64_t result =
        real_fn(Handle, Buffer, Length, Error != nullptr ? Error : &status, WaitTime);
    rec.returned();
    if (Error != nullptr) {
        r.flags |= tavci::capture::kErrorGiven;
        status = *Error;
    }
    r.status = static_cast<uint32_t>(status);
    r.result = result;
    r.handle = reinterpret_cast<uintptr_t>(Handle);
    r.length = Length;
    if (WaitTime != nullptr) {
        r.flags |= tavci::capture::kWaitGiven;
        r.wait = *WaitTime;
    }
    if (Handle != nullptr)
        r.channel = channel_of(Handle);
    if (kept == Kept::Sent || kept == Kept::Buffer)
        rec.data(Buffer, Length);
    else if (result > 0 && static_cast<uint64_t>(result) <= Length)
        rec.data(Buffer, static_cast<uint64_t>(result));
    return result;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int64_t TavCiSend(TavCiHandle *Handle, const void *Buffer,
                                                         uint64_t Length, int *Error,
                                                         const uint64_t *WaitTime) {
    REAL(TavCiSend);
    if (!capturing())
        return real_fn(Handle, Buffer, Length, Error, WaitTime);
    auto send = [](TavCiHandle *h, void *b, uint64_t l, int *e, const uint64_t *w) {
        return real_fn(h, b, l, e, w);
    };
    return transfer(send, Call::Send, Kept::Sent, Handle, const_cast<void *>(Buffer), Length, Error,
                    WaitTime);
}

__attribute__((visibility("default"))) int64_t TavCiRecv(TavCiHandle *Handle, void *Buffer,
                                                         uint64_t Length, int *Error,
                                                         const uint64_t *WaitTime) {
    REAL(TavCiRecv);
    if (!capturing())
        return real_fn(Handle, Buffer, Length, Error, WaitTime);
    return transfer(real_fn, Call::Recv, Kept::Received, Handle, Buffer, Length, Error, WaitTime);
}

__attribute__((visibility("default"))) int64_t TavCiIoctl(TavCiHandle *Handle, void *Buffer,
                                                          uint64_t Length, int *Error,
                                                          const uint64_t *WaitTime) {
    REAL(TavCiIoctl);
    if (!capturing())
        return real_fn(Handle, Buffer, Length, Error, WaitTime);
    return transfer(real_fn, Call::Ioctl, Kept::Buffer, Handle, Buffer, Length, Error, WaitTime);
}

} // extern "C"
