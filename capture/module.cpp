// SPDX-License-Identifier: MIT
// libtavci64-capture.so: preloaded in front of libtavci64.so.3, it defines the
// channel calls, passes each one to the real library and records it in a
// capture file (docs/capture-format.md).
//
// Environment:
//   TAVCI_CAPTURE          the capture file; nothing is recorded without it
//   TAVCI_CAPTURE_SNAPLEN  message bytes kept per record (default and most 262016)
//   TAVCI_CAPTURE_APPEND   1: add a section to the file instead of replacing it
//   TAVCI_CAPTURE_PID      the process that writes TAVCI_CAPTURE itself; set by
//                          the first process that loads the module when unset.
//                          Any other process (a forked or executed child)
//                          writes TAVCI_CAPTURE.<pid> instead.
//
// The program must see no difference: results, errno and its own output are
// left as the library made them, and a capture file that cannot be written is
// reported once on standard error and then left alone.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/kcmp.h>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

// The descriptor in the handle (the record the public header defines) is the
// one way to learn which channel an exclusive Create picked without repeating
// the library's search. So the module reads it, once per Create/Open and for
// each transfer's channel.
#include "host/facts.h"
#include "pcapng.h"
#include "record.h"
#include "tavci64.h"

#ifndef TAVCI_VERSION
#define TAVCI_VERSION "unknown"
#endif

namespace {

using tavci::capture::Call;
using tavci::capture::clock_ns;
using tavci::capture::Record;

// ---- the capture file ---------------------------------------------------

// The module's write lock. Its word holds the owner's thread id, so a signal
// handler can tell that its own thread holds it, which it must not wait for.
class WriteLock {
  public:
    bool held_by(uint32_t tid) const {
        return (word_.load(std::memory_order_relaxed) & ~kWaiters) == tid;
    }
    // Safe to call from a handler that interrupted this thread's own lock()
    // while it waited: the waiting holds no state but the word.
    void lock(uint32_t tid) {
        uint32_t seen = 0;
        if (word_.compare_exchange_strong(seen, tid, std::memory_order_acquire))
            return;
        for (;;) {
            seen = word_.load(std::memory_order_relaxed);
            if (seen == 0) {
                // Taken as contended: there may be others asleep behind it.
                if (word_.compare_exchange_weak(seen, tid | kWaiters, std::memory_order_acquire))
                    return;
                continue;
            }
            if ((seen & kWaiters) == 0 &&
                !word_.compare_exchange_weak(seen, seen | kWaiters, std::memory_order_relaxed))
                continue;
            syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, seen | kWaiters, nullptr, nullptr, 0);
        }
    }
    void unlock() {
        if ((word_.exchange(0, std::memory_order_release) & kWaiters) != 0)
            syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    // A forked child's one thread: whoever held it in the parent is not here.
    void reset() { word_.store(0, std::memory_order_relaxed); }

  private:
    static constexpr uint32_t kWaiters = 0x80000000u; // thread ids stay below 2^22
    std::atomic<uint32_t> word_{0};
};

struct Capture {
    bool enabled = false;
    std::string path;   // TAVCI_CAPTURE
    std::string header; // this image's section and interface blocks
    uint32_t snap_length = tavci::capture::kDefaultSnapLength;
    bool append = false;
    std::atomic<int> fd{-1};
    std::atomic<bool> given_up{false};
    WriteLock writing;              // the lazy open of a child's file; a record's place and write
    uint64_t end = 0;               // the file's size after this process's last write
    dev_t dev = 0;                  // the capture file, as it was opened: before each write
    ino_t ino = 0;                  // the descriptor must still be on it
    int ref = -1;                   // a second descriptor of the same open file, or -1
    bool pipe = false;              // a FIFO or socket: a write can raise SIGPIPE
    bool regular = false;           // a regular file: a write can raise only SIGXFSZ
    std::atomic<int> generation{0}; // counts forks, so cached thread ids are renewed
    pid_t pid = 0;                  // this process
    bool owner = false;             // writes path itself rather than path.<pid>
    char own_path[PATH_MAX + 16] = ""; // the file this process writes
    uint64_t started_ns = 0;           // CLOCK_REALTIME when this process began (survives exec)
    bool stderr_known = false;         // standard error as it was at load: the module writes
    dev_t stderr_dev = 0;              // there only while descriptor 2 is still that file
    ino_t stderr_ino = 0;
};

Capture capture;

// Appends the decimal digits of v at p; returns the end. No allocation and no
// locale, so it serves in a signal handler and after fork.
char *put_decimal(char *p, unsigned long long v) {
    char digits[24];
    int n = 0;
    do
        digits[n++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0);
    while (n > 0)
        *p++ = digits[--n];
    return p;
}

void set_own_path() {
    const size_t n = std::min(capture.path.size(), sizeof capture.own_path - 16);
    memcpy(capture.own_path, capture.path.data(), n);
    char *p = capture.own_path + n;
    if (!capture.owner) {
        *p++ = '.';
        p = put_decimal(p, static_cast<unsigned long long>(capture.pid));
    }
    *p = '\0';
}

// Whether fd is on the file of device dev and inode ino, checked before each
// record: statx asked for the inode alone costs a third of a full fstat (see
// bench/README.md); fstat serves where statx is not there or not allowed.
bool same_file(int fd, dev_t dev, ino_t ino) {
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO, &sx) == 0)
        return makedev(sx.stx_dev_major, sx.stx_dev_minor) == dev && sx.stx_ino == ino;
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// A write that can raise a signal at the writing thread is made with signals
// blocked: SIGPIPE from a pipe or socket whose reader is gone, SIGXFSZ from a
// file past its size limit (SIGTTOU from a terminal). Such a signal is taken
// back before the mask is restored, so the program neither dies of it nor sees
// it (unless the same signal was already pending for it). The program's
// dispositions are left alone. A write to a regular file without a size limit
// raises nothing and goes without (see may_signal).
class Quiet {
  public:
    Quiet() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old_);
        // A signal the thread did not block cannot be pending from before:
        // only where the program blocks one of the two is it worth a look.
        sigemptyset(&pending_);
        if (sigismember(&old_, SIGPIPE) == 1 || sigismember(&old_, SIGXFSZ) == 1)
            sigpending(&pending_);
    }
    // A write failed with this errno: the signal it raised is the module's.
    void failed_with(int error) {
        if (error == EPIPE)
            raised_ = SIGPIPE;
        else if (error == EFBIG)
            raised_ = SIGXFSZ;
    }
    ~Quiet() {
        if (raised_ != 0 && sigismember(&pending_, raised_) != 1) {
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, raised_);
            const timespec now = {0, 0};
            while (sigtimedwait(&one, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    Quiet(const Quiet &) = delete;
    Quiet &operator=(const Quiet &) = delete;

  private:
    sigset_t old_;
    sigset_t pending_;
    int raised_ = 0;
};

// Writes all of p to fd; returns the bytes written, short when it failed.
size_t write_all(int fd, const void *p, size_t n, Quiet &quiet, int *error) {
    size_t done = 0;
    while (done < n) {
        const ssize_t w = write(fd, static_cast<const uint8_t *>(p) + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            *error = w < 0 ? errno : ENOSPC;
            quiet.failed_with(*error);
            break;
        }
        done += static_cast<size_t>(w);
    }
    return done;
}

// One line on standard error, unless the program has put a file of its own
// on descriptor 2 since: the program's files are never written.
void say(const char *const *parts) {
    if (!capture.stderr_known || !same_file(2, capture.stderr_dev, capture.stderr_ino))
        return;
    char line[PATH_MAX + 512];
    size_t n = 0;
    for (; *parts != nullptr; ++parts)
        for (const char *c = *parts; *c != '\0' && n < sizeof line - 1; ++c)
            line[n++] = *c;
    line[n++] = '\n';
    // Standard error may be a pipe whose reader is gone.
    Quiet quiet;
    int error;
    write_all(2, line, n, quiet, &error);
}

void give_up(const char *what, int error) {
    if (capture.given_up.exchange(true))
        return;
    // The text from the table itself: strerror may allocate for a number it does not know.
    const char *text = strerrordesc_np(error);
    const char *parts[] = {"libtavci64-capture: ",
                           what,
                           " ",
                           capture.own_path,
                           ": ",
                           text != nullptr ? text : "unknown error",
                           "; the program goes on without capture",
                           nullptr};
    say(parts);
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

uint64_t timespec_ns(const timespec &ts) {
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// When this process began, on the real-time clock: the start time the kernel
// keeps for it (which an exec does not change) moved from boot time.
uint64_t process_start_ns() {
    const uint64_t now = clock_ns(CLOCK_REALTIME);
    char text[1024];
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return now;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return now;
    text[n] = '\0';
    // Field 22; the command name (field 2) may hold blanks, so count after its ')'.
    const char *p = strrchr(text, ')');
    for (int field = 2; p != nullptr && field < 22; ++field)
        p = strchr(p + 1, ' ');
    if (p == nullptr)
        return now;
    const unsigned long long ticks = strtoull(p + 1, nullptr, 10);
    const long hz = sysconf(_SC_CLK_TCK);
    const uint64_t age_base = clock_ns(CLOCK_BOOTTIME);
    const uint64_t began = hz > 0 ? ticks * (1000000000u / static_cast<uint64_t>(hz)) : 0;
    return age_base >= began ? now - (age_base - began) : now;
}

// Opens the file of this process and writes its section and interface blocks.
// Called with capture.writing held and signals blocked, or before any thread
// can race it. Allocates nothing, so a first record made in a signal handler
// of a forked child is safe.
int open_file(Quiet &quiet) {
    // A file of this process before it executed a new image is added to: a
    // FILE.<pid> is only replaced when it was last written before this
    // process began (by an earlier process of the same number).
    // A FILE.<pid> already there may have been put there by another user of a
    // shared directory such as /tmp: it is never opened through a link nor
    // waited on (a FIFO), and written only when it is a regular file of ours
    // or of the capture file's owner (as replay takes it).
    const bool replace = capture.owner && !capture.append;
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (replace ? O_TRUNC : 0) |
                      (capture.owner ? 0 : O_NOFOLLOW | O_NONBLOCK);
    int fd = open(capture.own_path, flags, 0644);
    if (fd < 0) {
        give_up("cannot open", errno);
        return -1;
    }
    // Out of the way of the low numbers the program would get without the module.
    if (const int high = fcntl(fd, F_DUPFD_CLOEXEC, 900); high >= 0) {
        close(fd);
        fd = high;
    }
    struct stat st, main_file;
    int refused = fstat(fd, &st) != 0 ? errno : 0;
    if (refused == 0 && !capture.owner &&
        (!S_ISREG(st.st_mode) ||
         (st.st_uid != geteuid() &&
          (stat(capture.path.c_str(), &main_file) != 0 || main_file.st_uid != st.st_uid))))
        refused = EACCES;
    if (refused != 0) {
        give_up("cannot open", refused);
        close(fd);
        return -1;
    }
    // Timestamps come from a clock that lags by up to a tick or two.
    constexpr uint64_t kClockLag = 50000000;
    if (!capture.owner && S_ISREG(st.st_mode) && st.st_size > 0 &&
        timespec_ns(st.st_mtim) + kClockLag < capture.started_ns)
        if (ftruncate(fd, 0) == 0)
            st.st_size = 0;
    capture.dev = st.st_dev;
    capture.ino = st.st_ino;
    capture.pipe = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    capture.regular = S_ISREG(st.st_mode);
    int error = 0;
    if (write_all(fd, capture.header.data(), capture.header.size(), quiet, &error) !=
        capture.header.size()) {
        give_up("cannot write", error);
        close(fd);
        return -1;
    }
    // This process is the file's one writer from here on (a child writes its own).
    const off_t end = lseek(fd, 0, SEEK_END);
    capture.end = end > 0 ? static_cast<uint64_t>(end) : capture.header.size();
    capture.ref = fcntl(fd, F_DUPFD_CLOEXEC, fd + 1);
    return fd;
}

// How kcmp orders the open files of this process's descriptors a and b: 0 for
// one and the same, -1 where kcmp is refused.
long compare_open_files(int a, int b) {
    return syscall(SYS_kcmp, capture.pid, capture.pid, KCMP_FILE, a, b);
}

// Whether fd is still the capture file's descriptor, checked before each
// write. kcmp tells whether fd and the module's second descriptor still share
// the open file, which a program that closed fd and opened a file of its own
// on its number cannot make so; the device and inode tell that the file is
// still the capture file, which a program that put one open file of its own
// on both numbers cannot make so. Only an open of the capture file itself,
// put on both numbers, passes both. Where kcmp is not allowed (a seccomp
// profile) or the second descriptor is gone, the device and inode decide.
bool still_ours(int fd) {
    if (const int ref = capture.ref; ref >= 0) {
        const long order = compare_open_files(fd, ref);
        if (order == 0) {
            if (same_file(fd, capture.dev, capture.ino))
                return true;
            capture.ref = -1; // the program's, as fd is
            return false;
        }
        const bool both =
            same_file(ref, capture.dev, capture.ino) && same_file(fd, capture.dev, capture.ino);
        capture.ref = -1;
        // Two open files of the capture file: one is the program's own open of
        // it, on either number, and which cannot be told. Neither is written
        // to nor closed.
        if (order > 0 && both)
            return false;
        // Where kcmp is refused, closed only where it is still the capture file:
        // it may be the program's.
        if (both)
            close(ref);
    }
    return same_file(fd, capture.dev, capture.ino);
}

// Closes the module's descriptors of its file, checked by kcmp or, without
// it, by device and inode, which the caller has done for fd.
void close_file(int fd) {
    if (const int ref = capture.ref;
        ref >= 0 && (compare_open_files(fd, ref) == 0 || same_file(ref, capture.dev, capture.ino)))
        close(ref);
    capture.ref = -1;
    close(fd);
}

// The program closed the capture file's descriptor, or put a file of its own
// on its number: recording stops, and the file, opened again by its name if it
// is still the same file, says so at its end, where tavci capture finds it.
void lost_file(int fd) {
    if (capture.given_up.exchange(true))
        return;
    char text[128] = "recording stopped: the program closed the capture file's descriptor ";
    *put_decimal(text + strlen(text), static_cast<unsigned long long>(fd)) = '\0';
    // Not waited on where a FIFO without a reader is there now, nor taken as
    // the program's controlling terminal.
    const int again =
        open(capture.own_path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (again >= 0) {
        if (same_file(again, capture.dev, capture.ino)) {
            // A note of up to 128 bytes, as append_note lays it out.
            uint8_t block[12 + sizeof text + 4] = {};
            const size_t length = strlen(text);
            const uint32_t size = static_cast<uint32_t>(12 + ((length + 3) & ~size_t{3}));
            const uint32_t type = tavci::capture::kNoteBlockType;
            for (int i = 0; i < 4; ++i) {
                block[i] = static_cast<uint8_t>(type >> (8 * i));
                block[4 + i] = static_cast<uint8_t>(size >> (8 * i));
                block[size - 4 + i] = static_cast<uint8_t>(size >> (8 * i));
            }
            memcpy(block + 8, text, length);
            // Nothing more to tell if it fails, and nowhere to tell it.
            Quiet quiet;
            int error;
            write_all(again, block, size, quiet, &error);
        }
        close(again);
    }
    const char *parts[] = {"libtavci64-capture: ",
                           capture.own_path,
                           ": ",
                           text,
                           "; the program goes on without capture",
                           nullptr};
    say(parts);
}

int file_of_this_process() {
    const int fd = capture.fd.load(std::memory_order_acquire);
    if (fd >= 0 || capture.given_up.load(std::memory_order_relaxed))
        return fd;
    Quiet quiet;
    capture.fd.store(open_file(quiet), std::memory_order_release);
    return capture.fd.load();
}

void forget_deferred();

// A forked child must not add to its parent's file: it gets a file of its own,
// opened when it first records a call. The descriptor it inherited is closed
// only while it is still the capture file's.
void after_fork_in_child() {
    capture.pid = getpid(); // kcmp looks at this process's descriptors
    const int fd = capture.fd.exchange(-1);
    // Closed only while it is still the capture file's: where kcmp says the
    // two differ, either may be the program's own open of the capture file.
    if (fd >= 0 && same_file(fd, capture.dev, capture.ino) &&
        (capture.ref < 0 || compare_open_files(fd, capture.ref) <= 0))
        close_file(fd);
    capture.ref = -1;
    capture.writing.reset();
    forget_deferred();
    capture.owner = false;
    capture.started_ns = clock_ns(CLOCK_REALTIME);
    set_own_path();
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
    // Longer records are more than tshark and capinfos read.
    return static_cast<uint32_t>(std::min<unsigned long long>(v, tavci::capture::kMaxSnapLength));
}

void resolve_real_functions();

void start_capture() {
    const int saved = errno;
    resolve_real_functions();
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
    if (struct stat st; fstat(2, &st) == 0) {
        capture.stderr_known = true;
        capture.stderr_dev = st.st_dev;
        capture.stderr_ino = st.st_ino;
    }
    capture.snap_length = parse_snap_length(getenv("TAVCI_CAPTURE_SNAPLEN"));
    const char *append = getenv("TAVCI_CAPTURE_APPEND");
    capture.append = append != nullptr && strcmp(append, "1") == 0;
    capture.pid = getpid();
    capture.started_ns = process_start_ns();
    const std::string me = std::to_string(capture.pid);
    const char *owner = getenv("TAVCI_CAPTURE_PID");
    if (owner == nullptr || *owner == '\0') {
        setenv("TAVCI_CAPTURE_PID", me.c_str(), 1);
        capture.owner = true;
    } else {
        capture.owner = me == owner;
    }
    set_own_path();
    tavci::capture::append_file_header(
        capture.header, command_line(),
        "libtavci64-capture " TAVCI_VERSION " over " + library_name(), capture.snap_length);
    pthread_atfork(nullptr, nullptr, after_fork_in_child);
    capture.enabled = true;
    if (capture.owner) {
        {
            Quiet quiet;
            capture.fd.store(open_file(quiet));
        }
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
std::atomic<SimChannel> sim_channel{nullptr};
SimChannel simulated_channel() { return sim_channel.load(std::memory_order_relaxed); }

// The channel number at the end of a channel device path (a host's stem and
// the number), or -1 for any other path.
int channel_in_path(const char *path, size_t n) {
    static constexpr char kStem[] = TAVCI_HOST_CHANNEL_NAME;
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
                                             esxi != nullptr && *esxi != 0 ? TAVCI_HOST_ESXI_STEM
                                                                           : TAVCI_HOST_NATIVE_STEM,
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

// Also in a signal handler: the thread's variables are set up with it.
uint32_t thread_id() {
    __attribute__((tls_model("initial-exec"))) thread_local int generation = -1;
    __attribute__((tls_model("initial-exec"))) thread_local uint32_t tid = 0;
    const int now = capture.generation.load(std::memory_order_relaxed);
    if (generation != now) {
        tid = static_cast<uint32_t>(syscall(SYS_gettid));
        generation = now;
    }
    return tid;
}

// Copies up to n bytes of the program's memory at src to dst without a fault
// where the program described more than it has: the kernel reads it, and stops
// at the first page that cannot be read. Returns the bytes copied.
size_t copy_from_program(void *dst, const void *src, size_t n) {
    if (n == 0)
        return 0;
    iovec local = {dst, n};
    iovec remote = {const_cast<void *>(src), n};
    const ssize_t got = process_vm_readv(capture.pid, &local, 1, &remote, 1, 0);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

// A value the caller points to that the library itself reads only on some
// paths (a Send's wait only to trace it, a failed Create's key not at all):
// read as message bytes are, so a pointer the library never followed costs
// the program nothing. 0 where it cannot be read.
template <class T> T read_from_program(const T *p) {
    T value;
    return copy_from_program(&value, p, sizeof value) == sizeof value ? value : T{};
}

// One record at a time is put together here, under capture.writing: a
// filler, the block's prefix and header, then either the trailer (the data
// goes to writev straight from the program's memory) or the data copied from
// the program and the trailer, written with one write().
constexpr size_t kFill = tavci::capture::kMaxFillerSize;
constexpr size_t kHead = tavci::capture::kPacketPrefixSize + tavci::capture::kMaxRecordHeaderSize;
uint8_t
    staging[kFill + kHead + tavci::capture::kMaxSnapLength + tavci::capture::kPacketMaxSuffixSize];

// Records of calls made by signal handlers that interrupted their own thread
// while it held capture.writing: each formatted behind room for its filler,
// and written by that thread before it lets go of the lock. Only the thread
// holding the lock (and so its handlers) touches them.
uint8_t deferred[sizeof staging];
size_t deferred_used = 0;
// This thread is past taking deferred records (it is letting go of the lock),
// or is putting one together in a handler: a further handler's call is left out.
// Atomic, as a handler on the same thread reads them.
__attribute__((tls_model("initial-exec"))) thread_local std::atomic<bool> releasing{false};
__attribute__((tls_model("initial-exec"))) thread_local std::atomic<bool> deferring{false};

void forget_deferred() {
    deferred_used = 0;
    releasing.store(false, std::memory_order_relaxed);
    deferring.store(false, std::memory_order_relaxed);
}

// Whether a write to the capture file may raise a signal at this thread. On a
// regular file only SIGXFSZ can, and only under a file size limit, which
// another process may set at any time: it is looked up for each record.
bool may_signal() {
    if (!capture.regular)
        return true;
    rlimit limit;
    return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY;
}

// A write of a record stopped after n of its bytes with error: they are taken
// back, so the file still ends after a whole record, and recording stops.
void failed_write(int fd, size_t n, int error) {
    if (n > 0 && !capture.pipe && ftruncate(fd, static_cast<off_t>(capture.end)) != 0)
        capture.end += n;
    give_up("cannot write", error);
    if (const int old = capture.fd.exchange(-1); old >= 0)
        close_file(old);
}

// Writes the record of total bytes formatted at block, in the module's memory
// with room for a filler in front, behind the filler it needs. A record of up
// to a page never crosses one, so a program killed while writing leaves it
// whole or not at all.
bool put_staged(int fd, uint8_t *block, uint32_t total) {
    const uint32_t fill = tavci::capture::filler_size(capture.end, total);
    if (fill > 0)
        tavci::capture::format_filler(block - fill, fill);
    Quiet quiet;
    int error = 0;
    const size_t n = write_all(fd, block - fill, fill + total, quiet, &error);
    if (n == fill + total) {
        capture.end += n;
        return true;
    }
    failed_write(fd, n, error);
    return false;
}

// The opens of channel device files made by the library on this thread during
// the Create or Open now running here.
using tavci::capture::OpenLog;
__attribute__((tls_model("initial-exec"))) thread_local OpenLog *open_log = nullptr;

// Times a call and writes its record; keeps the errno the library left.
class Recording {
  public:
    explicit Recording(Call call) {
        r_.call = static_cast<uint8_t>(call);
        r_.time_ns = clock_ns(CLOCK_REALTIME);
        r_.monotonic_ns = clock_ns(CLOCK_MONOTONIC);
    }
    Record &record() { return r_; }
    // Create/Open: from here to returned(), the library's opens of channel
    // files on this thread are noted. A call made by a signal handler in the
    // middle keeps its own.
    void watch_opens() {
        outer_ = open_log;
        open_log = &opens_;
        watching_ = true;
    }
    // Right after the library returned.
    void returned() {
        errno_ = errno;
        r_.duration_ns = clock_ns(CLOCK_MONOTONIC) - r_.monotonic_ns;
        r_.errno_value = errno_;
        if (watching_) {
            open_log = outer_;
            watching_ = false;
        }
    }
    // Create/Open: the key, the handle made, its channel and device path; for
    // a failure, what each channel's open answered.
    void new_handle(TavCiHandle **handle, const TavCiKey *key, int status) {
        if (key != nullptr)
            tavci::capture::set_key(r_, read_from_program(&key->ChannelIndex));
        tavci::capture::set_opens(r_, opens_, status, encoded_opens_);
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
        if (p == nullptr)
            return;
        data_ = p;
        kept_ = tavci::capture::keep_message(r_, length, capture.snap_length);
    }
    ~Recording() {
        if (watching_)
            open_log = outer_;
        write_record();
        errno = errno_;
    }
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;

  private:
    void write_record() {
        const uint32_t tid = thread_id();
        if (capture.writing.held_by(tid)) {
            // A signal handler's call, made while its own thread holds the
            // lock: it never waits for it. Its record goes behind the one
            // being written, or is left out where that can no longer be.
            if (!releasing.load(std::memory_order_relaxed) &&
                !deferring.load(std::memory_order_relaxed)) {
                deferring.store(true, std::memory_order_relaxed);
                std::atomic_signal_fence(std::memory_order_seq_cst);
                defer(tid);
                std::atomic_signal_fence(std::memory_order_seq_cst);
                deferring.store(false, std::memory_order_relaxed);
            }
            return;
        }
        capture.writing.lock(tid);
        const int fd = write_locked(tid);
        releasing.store(true, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        flush_deferred(fd);
        capture.writing.unlock();
        std::atomic_signal_fence(std::memory_order_seq_cst);
        releasing.store(false, std::memory_order_relaxed);
    }

    size_t head_size() const {
        return tavci::capture::kPacketPrefixSize + tavci::capture::kRecordHeaderSize +
               r_.opens.size();
    }

    // Formats the record with its data copied from the program at head, which
    // has room for the largest record after it; returns its length.
    uint32_t format_copied(uint8_t *head) {
        const size_t at = head_size();
        const size_t copied = copy_from_program(head + at, data_, kept_);
        if (copied < kept_)
            tavci::capture::cut_unreadable(r_);
        r_.data = {head + at, copied};
        size_t tail_size;
        return tavci::capture::format_packet(r_, head, head + at + copied, &tail_size);
    }

    // Writes this thread's record; returns the descriptor, or -1 when nothing
    // more is to be written.
    int write_locked(uint32_t tid) {
        const int fd = file_of_this_process();
        if (fd < 0)
            return -1;
        if (!still_ours(fd)) {
            capture.fd.store(-1);
            lost_file(fd);
            return -1;
        }
        r_.pid = static_cast<uint32_t>(capture.pid);
        r_.tid = tid;
        uint8_t *const head = staging + kFill;
        if (!may_signal()) {
            switch (write_direct(fd, head)) {
            case Direct::Written: return fd;
            case Direct::Failed: return -1;
            case Direct::Again: break;
            }
        }
        return put_staged(fd, head, format_copied(head)) ? fd : -1;
    }

    enum class Direct { Written, Failed, Again };

    // The data straight from the program's memory, between the header and
    // the trailer in staging: one writev, and no copy of the bytes. Where the
    // program described more than its readable memory holds, the kernel stops
    // at the first page it cannot read (EFAULT), and what went out is taken
    // back: the record is then put together from what process_vm_readv finds
    // (Again). Only for a file whose writes raise no signal.
    Direct write_direct(int fd, uint8_t *head) {
        const size_t at = head_size();
        r_.data = {static_cast<const uint8_t *>(data_), kept_};
        size_t tail_size;
        uint8_t *const tail = head + at;
        const uint32_t total = tavci::capture::format_packet(r_, head, tail, &tail_size);
        const uint32_t fill = tavci::capture::filler_size(capture.end, total);
        if (fill > 0)
            tavci::capture::format_filler(head - fill, fill);
        iovec parts[] = {
            {head - fill, fill + at}, {const_cast<void *>(data_), kept_}, {tail, tail_size}};
        ssize_t n;
        while ((n = writev(fd, parts, 3)) < 0 && errno == EINTR) {
        }
        if (n == static_cast<ssize_t>(fill + total)) {
            capture.end += fill + total;
            return Direct::Written;
        }
        if (n > 0 && ftruncate(fd, static_cast<off_t>(capture.end)) != 0) {
            failed_write(fd, static_cast<size_t>(n), errno);
            return Direct::Failed;
        }
        // A full disk or a quota fails the same way again there, and gives up.
        return Direct::Again;
    }

    // In a handler that interrupted this thread while it holds the lock: the
    // record is kept in deferred, for the thread to write before it lets go.
    // One that does not fit is left out.
    void defer(uint32_t tid) {
        const size_t largest = kFill + head_size() + kept_ + tavci::capture::kPacketMaxSuffixSize;
        if (sizeof deferred - deferred_used < largest)
            return;
        r_.pid = static_cast<uint32_t>(capture.pid);
        r_.tid = tid;
        uint8_t *const head = deferred + deferred_used + kFill;
        deferred_used += kFill + format_copied(head);
    }

    // Writes the records handlers left in deferred, with releasing set so no
    // handler adds one meanwhile.
    static void flush_deferred(int fd) {
        for (size_t at = 0; fd >= 0 && at < deferred_used;) {
            uint8_t *const block = deferred + at + kFill;
            uint32_t total = 0;
            for (int i = 3; i >= 0; --i)
                total = total << 8 | block[4 + i];
            if (!put_staged(fd, block, total))
                break;
            at += kFill + total;
        }
        deferred_used = 0;
    }

    Record r_;
    int errno_ = 0;
    const void *data_ = nullptr; // the bytes to keep, in the program's memory or path_
    size_t kept_ = 0;
    char path_[256];
    OpenLog opens_;
    OpenLog *outer_ = nullptr;
    bool watching_ = false;
    tavci::capture::EncodedOpens encoded_opens_;
};

bool capturing() { return capture.enabled && !capture.given_up.load(std::memory_order_relaxed); }

// The real functions, found at load, or at the first call where the library
// was loaded after the module (a program that opens it with dlopen).
struct RealFunction {
    const char *name;
    std::atomic<void *> address{nullptr};
};
RealFunction real_initialize{"TavCiInitialize"}, real_create{"TavCiCreate"}, real_open{"TavCiOpen"},
    real_close{"TavCiClose"}, real_send{"TavCiSend"}, real_recv{"TavCiRecv"},
    real_ioctl{"TavCiIoctl"};

void *find(RealFunction &f) {
    void *a = f.address.load(std::memory_order_acquire);
    if (a == nullptr) {
        a = dlsym(RTLD_NEXT, f.name);
        f.address.store(a, std::memory_order_release);
    }
    return a;
}

template <class F> F real(RealFunction &f) {
    void *a = find(f);
    if (a == nullptr) {
        fprintf(stderr, "libtavci64-capture: %s is not in any library loaded after it\n", f.name);
        abort();
    }
    return reinterpret_cast<F>(a);
}

void resolve_real_functions() {
    for (RealFunction *f : {&real_initialize, &real_create, &real_open, &real_close, &real_send,
                            &real_recv, &real_ioctl})
        find(*f);
    sim_channel.store(
        reinterpret_cast<SimChannel>(dlsym(RTLD_DEFAULT, "tavci_sim_descriptor_channel")));
}

#define REAL(name, f) const auto real_fn = real<decltype(&name)>(f);

// ---- the library's opens of channel files --------------------------------

// The channel number of a channel device path as the library forms it, or
// false for any other path.
bool channel_file(const char *path, int *channel) {
    static constexpr const char *kStems[] = {TAVCI_HOST_NATIVE_STEM, TAVCI_HOST_ESXI_STEM};
    return tavci::capture::channel_of_file(path, kStems, 2, channel);
}

void note_open(const char *path, int fd) {
    OpenLog *log = open_log;
    int channel;
    if (log != nullptr && path != nullptr && channel_file(path, &channel))
        log->add(channel, fd >= 0 ? 0 : errno);
}

template <class F> F next_open(std::atomic<void *> &cache, const char *name) {
    void *a = cache.load(std::memory_order_acquire);
    if (a == nullptr) {
        a = dlsym(RTLD_NEXT, name);
        cache.store(a, std::memory_order_release);
    }
    return reinterpret_cast<F>(a);
}

bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// Where the next definition cannot be found, the system call stands in.
int open_with(std::atomic<void *> &cache, const char *name, int dirfd, const char *path, int flags,
              mode_t mode, bool at) {
    int fd;
    if (at) {
        const auto f = next_open<int (*)(int, const char *, int, ...)>(cache, name);
        fd = f != nullptr ? f(dirfd, path, flags, mode)
                          : static_cast<int>(syscall(SYS_openat, dirfd, path, flags, mode));
    } else {
        const auto f = next_open<int (*)(const char *, int, ...)>(cache, name);
        fd = f != nullptr ? f(path, flags, mode)
                          : static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
    }
    note_open(path, fd);
    return fd;
}

std::atomic<void *> next_open_fn{nullptr}, next_open64_fn{nullptr}, next_openat_fn{nullptr},
    next_openat64_fn{nullptr}, next_open_2_fn{nullptr}, next_open64_2_fn{nullptr},
    next_openat_2_fn{nullptr}, next_openat64_2_fn{nullptr};

#define MODE_ARGUMENT(flags)                                                                       \
    mode_t mode = 0;                                                                               \
    if (takes_mode(flags)) {                                                                       \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        mode = static_cast<mode_t>(va_arg(ap, int));                                               \
        va_end(ap);                                                                                \
    }

} // namespace

// The library opens channel files with open(); the other names are the same
// call under large-file and fortified builds. Every open of the process goes
// through here, so the common path is a lookup and a test of this thread's log.
extern "C" {

__attribute__((visibility("default"))) int open(const char *path, int flags, ...) {
    MODE_ARGUMENT(flags)
    return open_with(next_open_fn, "open", AT_FDCWD, path, flags, mode, false);
}
__attribute__((visibility("default"))) int open64(const char *path, int flags, ...) {
    MODE_ARGUMENT(flags)
    return open_with(next_open64_fn, "open64", AT_FDCWD, path, flags, mode, false);
}
__attribute__((visibility("default"))) int openat(int dirfd, const char *path, int flags, ...) {
    MODE_ARGUMENT(flags)
    return open_with(next_openat_fn, "openat", dirfd, path, flags, mode, true);
}
__attribute__((visibility("default"))) int openat64(int dirfd, const char *path, int flags, ...) {
    MODE_ARGUMENT(flags)
    return open_with(next_openat64_fn, "openat64", dirfd, path, flags, mode, true);
}
__attribute__((visibility("default"))) int __open_2(const char *path, int flags) {
    return open_with(next_open_2_fn, "__open_2", AT_FDCWD, path, flags, 0, false);
}
__attribute__((visibility("default"))) int __open64_2(const char *path, int flags) {
    return open_with(next_open64_2_fn, "__open64_2", AT_FDCWD, path, flags, 0, false);
}
__attribute__((visibility("default"))) int __openat_2(int dirfd, const char *path, int flags) {
    return open_with(next_openat_2_fn, "__openat_2", dirfd, path, flags, 0, true);
}
__attribute__((visibility("default"))) int __openat64_2(int dirfd, const char *path, int flags) {
    return open_with(next_openat64_2_fn, "__openat64_2", dirfd, path, flags, 0, true);
}

} // extern "C"

extern "C" {

__attribute__((visibility("default"))) int TavCiInitialize(void *context) {
    REAL(TavCiInitialize, real_initialize);
    if (!capturing())
        return real_fn(context);
    Recording rec(Call::Initialize);
    const int status = real_fn(context);
    rec.returned();
    Record &r = rec.record();
    r.handle = reinterpret_cast<uintptr_t>(context);
    tavci::capture::set_lifecycle(r, status);
    return status;
}

__attribute__((visibility("default"))) int
TavCiCreate(TavCiKey *Key, TavCiHandle **Handle, uint64_t SendPackets, uint64_t SendPacketSize,
            uint64_t RecvPackets, uint64_t RecvPacketSize, int Priority, const uint64_t *WaitTime) {
    REAL(TavCiCreate, real_create);
    if (!capturing())
        return real_fn(Key, Handle, SendPackets, SendPacketSize, RecvPackets, RecvPacketSize,
                       Priority, WaitTime);
    Recording rec(Call::Create);
    rec.watch_opens();
    const int status = real_fn(Key, Handle, SendPackets, SendPacketSize, RecvPackets,
                               RecvPacketSize, Priority, WaitTime);
    rec.returned();
    Record &r = rec.record();
    tavci::capture::set_lifecycle(r, status);
    tavci::capture::set_create(r, SendPackets, SendPacketSize, RecvPackets, RecvPacketSize,
                               Priority);
    if (WaitTime != nullptr)
        tavci::capture::set_wait(r, read_from_program(WaitTime));
    rec.new_handle(Handle, Key, status);
    return status;
}

__attribute__((visibility("default"))) int TavCiOpen(const TavCiKey *Key, TavCiHandle **Handle) {
    REAL(TavCiOpen, real_open);
    if (!capturing())
        return real_fn(Key, Handle);
    Recording rec(Call::Open);
    rec.watch_opens();
    const int status = real_fn(Key, Handle);
    rec.returned();
    Record &r = rec.record();
    tavci::capture::set_lifecycle(r, status);
    rec.new_handle(Handle, Key, status);
    return status;
}

__attribute__((visibility("default"))) int TavCiClose(TavCiHandle *Handle) {
    REAL(TavCiClose, real_close);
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
    tavci::capture::set_lifecycle(r, status);
    return status;
}

} // extern "C"

namespace {

// The three transfers share their recording; the call says which bytes are kept.
template <class F>
int64_t transfer(F real_fn, Call call, TavCiHandle *Handle, void *Buffer, uint64_t Length,
                 int *Error, const uint64_t *WaitTime) {
    Recording rec(call);
    Record &r = rec.record();
    // Without the caller's Error the status is still worth recording; the
    // library writes it here instead, which the caller cannot tell.
    int status = 0;
    const int64_t result =
        real_fn(Handle, Buffer, Length, Error != nullptr ? Error : &status, WaitTime);
    rec.returned();
    if (Error != nullptr)
        status = *Error;
    tavci::capture::set_transfer(r, reinterpret_cast<uintptr_t>(Handle), Length, result,
                                 Error != nullptr, status);
    if (WaitTime != nullptr) {
        // Recv reads the wait itself, and so does Ioctl on a handle; Send only
        // when it traces.
        const bool read_by_library =
            call == Call::Recv || (call == Call::Ioctl && Handle != nullptr);
        tavci::capture::set_wait(r, read_by_library ? *WaitTime : read_from_program(WaitTime));
    }
    if (Handle != nullptr)
        r.channel = channel_of(Handle);
    // The bytes are copied when the record is written, from what of them the
    // program's memory holds.
    rec.data(Buffer, tavci::capture::kept_message_length(call, result, Length));
    return result;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int64_t TavCiSend(TavCiHandle *Handle, const void *Buffer,
                                                         uint64_t Length, int *Error,
                                                         const uint64_t *WaitTime) {
    REAL(TavCiSend, real_send);
    if (!capturing())
        return real_fn(Handle, Buffer, Length, Error, WaitTime);
    auto send = [real_fn](TavCiHandle *h, void *b, uint64_t l, int *e, const uint64_t *w) {
        return real_fn(h, b, l, e, w);
    };
    return transfer(send, Call::Send, Handle, const_cast<void *>(Buffer), Length, Error, WaitTime);
}

__attribute__((visibility("default"))) int64_t TavCiRecv(TavCiHandle *Handle, void *Buffer,
                                                         uint64_t Length, int *Error,
                                                         const uint64_t *WaitTime) {
    REAL(TavCiRecv, real_recv);
    if (!capturing())
        return real_fn(Handle, Buffer, Length, Error, WaitTime);
    return transfer(real_fn, Call::Recv, Handle, Buffer, Length, Error, WaitTime);
}

__attribute__((visibility("default"))) int64_t TavCiIoctl(TavCiHandle *Handle, void *Buffer,
                                                          uint64_t Length, int *Error,
                                                          const uint64_t *WaitTime) {
    REAL(TavCiIoctl, real_ioctl);
    if (!capturing())
        return real_fn(Handle, Buffer, Length, Error, WaitTime);
    return transfer(real_fn, Call::Ioctl, Handle, Buffer, Length, Error, WaitTime);
}

} // extern "C"
