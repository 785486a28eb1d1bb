// SPDX-License-Identifier: MIT
// The simulated zukel driver: the driver seam served from memory.
#include "tavci64-sim.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "channel/state.h"
#include "driver/driver.h"
#include "host/facts.h"
#include "replay.h"
#include "shared.h"

namespace {

constexpr const char kNativeStem[] = TAVCI_HOST_NATIVE_STEM;
constexpr const char kEsxiStem[] = TAVCI_HOST_ESXI_STEM;
// The installed header names the directories for programs that lay out the
// adapter; they are the host's.
static_assert(std::string_view(TAVCI_SIM_NATIVE_DIR) == TAVCI_HOST_NATIVE_DIR);
static_assert(std::string_view(TAVCI_SIM_ESXI_DIR) == TAVCI_HOST_ESXI_DIR);
// Largest message the simulated driver takes in one write.
constexpr size_t kMaxMessage = size_t{1} << 20;

using Message = std::vector<unsigned char>;

// A channel's messages, oldest first. It holds no memory until a message
// comes (a std::deque takes some at once): every process that uses the
// adapter makes its channels, and most never carry one.
class Queue {
  public:
    bool empty() const { return head_ == items_.size(); }
    size_t size() const { return items_.size() - head_; }
    Message &front() { return items_[head_]; }
    const Message &front() const { return items_[head_]; }
    void emplace_back(const unsigned char *begin, const unsigned char *end) {
        items_.emplace_back(begin, end);
    }
    void pop_front() {
        Message().swap(items_[head_++]);
        // Taken messages are dropped once they are half the room, and all
        // at once when the last is taken, so that a queue kept busy does
        // not grow; the room a burst took goes back as it drains, so that a
        // queue holds no more than a few times what waits in it.
        if (head_ == items_.size()) {
            head_ = 0;
            if (items_.capacity() > kKept)
                std::vector<Message>().swap(items_);
            else
                items_.clear();
        } else if (head_ >= kKept && 2 * head_ >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
            if (items_.capacity() > 4 * items_.size() + kKept)
                items_.shrink_to_fit();
        }
    }

  private:
    static constexpr size_t kKept = 32; // taken messages, and room, kept between drops
    std::vector<Message> items_;
    size_t head_ = 0; // items_[0, head_) are taken
};

struct Channel {
    TavCiSimChannelState state = TAVCI_SIM_NO_CHANNEL;
    unsigned mode = S_IFCHR | 0666; // type and permissions of the device file
    unsigned uid = 0, gid = 0;
    int opens = 0;          // this process's descriptors and another's hold
    bool exclusive = false; // one of them is exclusive
    bool held = false;      // held by another process
    bool held_exclusive = false;
    Queue to_app;
    Queue from_app;
};

// A failure waiting for the next call of one operation. An err of 0 means none is pending;
// after_ms matters to a poll only, as the simulated time that passes before it fails.
struct Fault {
    int err = 0;
    uint64_t after_ms = 0;
};

// The log of driver calls: the most recent TAVCI_SIM_LOG_LINES lines. Each
// line has a slot of its own, made when the log grows and reused in turn once
// it is full, so that a line handed out stays readable memory until the log
// is cleared, however many come after it. There are twice as many slots as
// lines shown: a line keeps its slot, untouched, until TAVCI_SIM_LOG_LINES
// newer lines have come, so that a line just handed out (the oldest, say) is
// not written over by the next line another thread logs.
class Log {
  public:
    static constexpr size_t kLineSize = 256; // a line and its terminating zero
    static constexpr size_t kSlots = 2 * size_t{TAVCI_SIM_LOG_LINES};

    void add(const char *line) {
        Slot &slot = slots_.size() < kSlots ? slots_.emplace_back() : slots_[added_ % kSlots];
        ++added_;
        const size_t n = strnlen(line, kLineSize - 1);
        memcpy(slot.data(), line, n);
        slot[n] = '\0';
    }
    size_t size() const {
        return static_cast<size_t>(std::min<uint64_t>(added_, TAVCI_SIM_LOG_LINES));
    }
    const char *line(size_t index) const {
        return index < size() ? slots_[(dropped() + index) % kSlots].data() : nullptr;
    }
    uint64_t dropped() const { return added_ - size(); }
    void clear() { *this = Log{}; }

  private:
    using Slot = std::array<char, kLineSize>;
    std::deque<Slot> slots_;
    uint64_t added_ = 0; // since the log was cleared
};

struct Adapter {
    TavCiSimNode native = TAVCI_SIM_DIRECTORY;
    TavCiSimNode esxi = TAVCI_SIM_ABSENT;
    bool has_count = true;
    std::string count = "16";
    std::map<int, Channel> channels;
    // Each descriptor is an eventfd of this process, so it never stands for
    // another file of the program, and it polls readable exactly while the
    // channel has a message for it. The log names it by the adapter's number
    // for it instead, the lowest free from 3 (what a process that opened
    // nothing else would get), so that a log reads the same in any program.
    // One the host opened for another process is one end of a socket pair
    // instead, whose other end only the host holds: when the host is gone,
    // however it ended, the other process's copy polls readable (end of file)
    // and a waiter wakes to find it so. Like an eventfd, it takes a write.
    struct Descriptor {
        int channel;
        bool exclusive;
        int number;
        bool ready = false; // its counter is not zero (a byte waits on the socket)
        int signal = -1;    // the pair's other end; -1 for an eventfd
    };
    std::map<int, Descriptor> descriptors; // by the eventfd
    std::set<int> numbers;
    bool readiness = true;
    size_t capacity = 16;
    // The user the application runs as; nobody, so file permissions matter.
    unsigned user_uid = 65534, user_gid = 65534;
    int ioctl_result = 0;
    int ioctl_err = 0;
    TavCiSimResponder responder = tavci_sim_echo;
    void *responder_context = nullptr;
    Fault faults[TAVCI_SIM_OP_COUNT];
    int live_handles = 0;
    uint64_t now = 0; // read without the lock: through sim_clock() only
    uint64_t pauses = 0;
    bool logging = true;
    Log log;

    Adapter() {
        for (int c = 0; c < 16; ++c)
            channels[c].state = TAVCI_SIM_CHANNEL;
    }
};

// Recursive because functions that hold it call others that take it: tavci_sim_configure() runs
// the setters, serve_read() calls read_channel(), and write_channel() calls a responder that may
// queue a message.
std::recursive_mutex mutex;
Adapter &adapter() {
    static Adapter *a = new Adapter; // outlives every static destructor that may still trace
    return *a;
}
using Lock = std::lock_guard<std::recursive_mutex>;

// Descriptors of the application that a reset took the channel from: still
// this process's eventfds, closed when the application closes them. They poll
// readable, so that a waiter wakes to find its channel gone.
std::map<int, int> &orphans() { // eventfd: the number it had
    static std::map<int, int> *o = new std::map<int, int>;
    return *o;
}

// The number the log names a descriptor by: the adapter's, or the one given
// when the adapter has none for it.
int shown(int fd) {
    const Adapter &a = adapter();
    if (auto it = a.descriptors.find(fd); it != a.descriptors.end())
        return it->second.number;
    if (auto it = orphans().find(fd); it != orphans().end())
        return it->second;
    return fd;
}

// A field of what the adapter knows of one of the application's descriptors, or -1.
int descriptor_field(int fd, int Adapter::Descriptor::*field) {
    Lock lock(mutex);
    auto it = adapter().descriptors.find(fd);
    return it == adapter().descriptors.end() ? -1 : it->second.*field;
}

// Makes a descriptor poll readable, or not.
void set_ready(int fd, Adapter::Descriptor &d, bool ready) {
    if (d.ready == ready)
        return;
    eventfd_t value;
    char byte = 1;
    const int saved = errno;
    if (d.signal < 0 && ready)
        eventfd_write(fd, 1);
    else if (d.signal < 0)
        eventfd_read(fd, &value);
    else if (ready)
        send(d.signal, &byte, 1, MSG_NOSIGNAL);
    else
        recv(fd, &byte, 1, 0);
    errno = saved;
    d.ready = ready;
}

// Whether the open being served is another process's (a socket pair, not an eventfd).
thread_local bool opening_for_another = false;

// A new descriptor: an eventfd, or one end of a socket pair with the other at signal.
int new_descriptor(int *signal) {
    *signal = -1;
    if (!opening_for_another)
        return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
        return -1;
    *signal = ends[1];
    return ends[0];
}

// Closes a descriptor the adapter made.
void close_descriptor(int fd, const Adapter::Descriptor &d) {
    close(fd);
    if (d.signal >= 0)
        close(d.signal);
}

// Whether the adapter's lock was had for a fork, so that the child finds the
// adapter whole. A fork never waits for it (the thread holding it may wait
// for one the forking thread holds); without it, the child leaves the
// descriptors as they are.
bool held_for_fork = false;

void before_fork() { held_for_fork = mutex.try_lock(); }

void after_fork_in_parent() {
    if (held_for_fork)
        mutex.unlock();
}

// A child forked without exec has an adapter of its own, a copy of this one:
// each descriptor it holds gets an eventfd of its own under the same number
// (FD_CLOEXEC as it was), so that neither process's calls move what the
// other's descriptor polls. One the child cannot have stays shared.
void renew_in_child() {
    if (!held_for_fork)
        return;
    new (&mutex) std::recursive_mutex(); // the child's thread is not its owner
    if (tavci::sim::client::remote())
        return; // the host's adapter, not this copy, answers this process
    const int saved = errno;
    for (const auto &[fd, d] : adapter().descriptors) {
        if (d.signal >= 0)
            continue; // another process's, which the host's adapter answers
        const int flags = fcntl(fd, F_GETFD);
        const int fresh = eventfd(d.ready ? 1 : 0, EFD_NONBLOCK);
        if (fresh < 0)
            continue;
        dup3(fresh, fd, flags >= 0 && (flags & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0);
        close(fresh);
    }
    errno = saved;
}

// Every descriptor of the channel (of every channel for -1) polls as a poll of
// it would be answered: readable where a message waits, where the driver
// reports no readiness, and while a replay answers the polls.
void sync_readiness(int channel = -1) {
    Adapter &a = adapter();
    const bool always = !a.readiness || tavci_sim_replay_remaining() > 0;
    for (auto &[fd, d] : a.descriptors)
        if (channel < 0 || d.channel == channel)
            set_ready(fd, d, always || !a.channels[d.channel].to_app.empty());
}

// The simulated clock, advanced under the lock and read without it, as every
// wait reads it when it starts.
std::atomic_ref<uint64_t> sim_clock() { return std::atomic_ref<uint64_t>(adapter().now); }
// Relaxed order is enough: the clock is a lone counter and no other data is published through it.
void advance(uint64_t ms) { sim_clock().fetch_add(ms, std::memory_order_relaxed); }

const char *errno_name(int e) {
    switch (e) {
    case EAGAIN: return "EAGAIN";
    case EBUSY: return "EBUSY";
    case ENOENT: return "ENOENT";
    case EINTR: return "EINTR";
    case EIO: return "EIO";
    case EACCES: return "EACCES";
    case ENODEV: return "ENODEV";
    case EFAULT: return "EFAULT";
    case ENOMEM: return "ENOMEM";
    case EMSGSIZE: return "EMSGSIZE";
    case ENOTTY: return "ENOTTY";
    case EBADF: return "EBADF";
    case EINVAL: return "EINVAL";
    case EMFILE: return "EMFILE";
    case EPERM: return "EPERM";
    case ENXIO: return "ENXIO";
    default: return "EOTHER";
    }
}

__attribute__((format(printf, 1, 2))) void note(const char *format, ...) {
    Adapter &a = adapter();
    if (!a.logging)
        return;
    char line[256];
    // In a shared run every line says which process made the call.
    const int pid = tavci::sim::log_pid();
    const int at = pid != 0 ? snprintf(line, sizeof line, "[%d] ", pid) : 0;
    va_list ap;
    va_start(ap, format);
    vsnprintf(line + at, sizeof line - at, format, ap);
    va_end(ap);
    a.log.add(line);
}

// " = N" or " = ENAME" for a result in the errno style.
std::string outcome(long long r, int err) {
    return r < 0 ? std::string(" = ") + errno_name(err) : " = " + std::to_string(r);
}

// Takes the pending fault of op, if any: sets errno and returns true.
bool faulted(TavCiSimOp op, uint64_t *after_ms = nullptr) {
    // Callers ask for a fault before they check their arguments, so it strikes even on a bad
    // descriptor. When none is pending, errno is left alone.
    Fault &f = adapter().faults[op];
    if (f.err == 0)
        return false;
    errno = f.err;
    if (after_ms != nullptr)
        *after_ms = f.after_ms;
    // Cleared as it is taken, so a fault strikes once.
    f = Fault{};
    return true;
}

// Returns -1 so that a failing branch can set both errno and its result in one assignment.
int fail(int err) {
    errno = err;
    return -1;
}

// The channel a device path names, when its directory exists.
bool channel_of_path(const char *path, int *channel) {
    // This only reads the number from the path; whether such a channel has a file is for
    // existing() to say. While a directory is absent or is a regular file, paths below it name
    // nothing.
    const Adapter &a = adapter();
    const char *rest = nullptr;
    size_t n = strlen(kNativeStem);
    if (a.native == TAVCI_SIM_DIRECTORY && strncmp(path, kNativeStem, n) == 0)
        rest = path + n;
    n = strlen(kEsxiStem);
    if (rest == nullptr && a.esxi == TAVCI_SIM_DIRECTORY && strncmp(path, kEsxiStem, n) == 0)
        rest = path + n;
    if (rest == nullptr || *rest == '\0')
        return false;
    char *end;
    // strtol() reports overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    const long v = strtol(rest, &end, 10);
    // Writing the number back and comparing refuses other spellings that strtol() accepts: "07"
    // parses as 7, but "7" is not "07", so no channel is named. A leading space or plus sign fails
    // the same way.
    if (*end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX || std::to_string(v) != rest)
        return false;
    *channel = static_cast<int>(v);
    return true;
}

// Looks up with find() because operator[] would create an entry for each number asked about.
Channel *existing(int channel) {
    auto it = adapter().channels.find(channel);
    return it == adapter().channels.end() || it->second.state == TAVCI_SIM_NO_CHANNEL ? nullptr
                                                                                      : &it->second;
}

// Whether the simulated user may open the file for reading and writing.
bool permits(const Channel &c) {
    const Adapter &a = adapter();
    // User 0 passes whatever the permission bits say.
    if (a.user_uid == 0)
        return true;
    // The first class that matches decides alone, as on Unix: an owner facing mode 0466 has only
    // the 4 and is refused, although group and others may read and write.
    const unsigned bits = a.user_uid == c.uid   ? c.mode >> 6
                          : a.user_gid == c.gid ? c.mode >> 3
                                                : c.mode;
    // Needs read (4) and write (2) together; the mask also drops the file type bits that are still
    // above them.
    return (bits & 06) == 06;
}

const char *type_word(unsigned mode) {
    switch (mode & S_IFMT) {
    case S_IFCHR: return "chr";
    case S_IFIFO: return "fifo";
    case S_IFBLK: return "blk";
    case S_IFDIR: return "dir";
    default: return "file";
    }
}

// Unlike existing(), this does not look at the channel's state, so a descriptor that is open goes
// on working after the device file is taken away. Null means the descriptor is unknown.
Channel *channel_of_fd(int fd) {
    auto it = adapter().descriptors.find(fd);
    return it == adapter().descriptors.end() ? nullptr : &adapter().channels[it->second.channel];
}

// One open of the channel ends.
void closed(Channel &c, bool exclusive) {
    // Shared by closed descriptors and ended holds. The caller drops its own record, the
    // descriptor entry or the held flag, itself.
    --c.opens;
    if (exclusive)
        c.exclusive = false;
}

// A whole decimal number that fits an int.
bool parse_int(const std::string &text, long long *value) {
    // Eleven characters is the longest int, "-2147483648". Empty text has to be refused here, as
    // strtoll() would make it 0 and text[0] is looked at below.
    if (text.empty() || text.size() > 11)
        return false;
    char *end;
    errno = 0;
    // Leading zeros and a plus sign are accepted, so "+07" gives 7. Leading white space, which
    // strtoll() skips, is refused by the isspace() test.
    const long long v = strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX ||
        isspace((unsigned char)text[0]))
        return false;
    *value = v;
    return true;
}

// Channel files there would be once first to last all have one.
size_t files_with(int first, int last) {
    // Widened before the subtraction so that a large range cannot overflow int. The range counts
    // in full and only files outside it are added: with files 0 to 15, a range of 8 to 23 gives 16
    // + 8 = 24.
    size_t n = static_cast<size_t>(static_cast<long long>(last) - first + 1);
    for (const auto &[number, c] : adapter().channels)
        if (c.state != TAVCI_SIM_NO_CHANNEL && (number < first || number > last))
            ++n;
    return n;
}

// Whether channels first to last may all have a file: no channel number is
// negative, and there are no more files than a driver has channels. The
// layout is kept in memory per channel; a range of millions would take
// gigabytes.
bool files_fit(int first, int last) {
    // Callers have made sure that first is not above last. Testing for a negative first comes
    // before the subtraction, which then cannot overflow.
    return first >= 0 && last - first < TAVCI_SIM_MAX_CHANNELS &&
           files_with(first, last) <= TAVCI_SIM_MAX_CHANNELS;
}

using Ranges = std::vector<std::pair<int, int>>;

// A layout item that gives channels files: "channels" replaces them all.
struct FileItem {
    size_t rank; // where it is applied among the items
    int number;  // its place in the text
    bool replaces;
    Ranges ranges;
};

// The first item, in the order they are applied, that would leave more
// channel files than a driver has channels; 0 when none does.
int too_many_files(std::vector<FileItem> items) {
    // A stable sort keeps items of equal rank in the order of the text, which is how they are
    // applied later.
    std::stable_sort(items.begin(), items.end(),
                     [](const FileItem &a, const FileItem &b) { return a.rank < b.rank; });
    // A trial copy of the channel numbers that have files, so that counting changes nothing in the
    // adapter.
    std::set<int> files;
    for (const auto &[channel, c] : adapter().channels)
        if (c.state != TAVCI_SIM_NO_CHANNEL)
            files.insert(channel);
    for (const FileItem &item : items) {
        if (item.replaces)
            files.clear();
        // A number already in the set adds nothing, so overlapping ranges count once. The limit is
        // tested at each insertion, which stops the set from growing far past it, and the wide
        // counter can step beyond the largest int.
        for (const auto &[first, last] : item.ranges)
            for (long long c = first; c <= last; ++c)
                if (files.insert(static_cast<int>(c)).second &&
                    files.size() > TAVCI_SIM_MAX_CHANNELS)
                    return item.number;
    }
    return 0;
}

// Channel numbers and ranges joined by '+' ("0-7+12"), or "none".
bool parse_channel_list(const std::string &text, Ranges *ranges) {
    // Succeeds with no ranges added. On a failure further down, ranges may already hold the items
    // that came before the bad one.
    if (text == "none")
        return true;
    size_t at = 0;
    // Going on while at equals the size gives a trailing '+' an empty last item, which parse_int()
    // refuses: "3+" is an error.
    while (at <= text.size()) {
        const size_t end = std::min(text.find('+', at), text.size());
        const std::string item = text.substr(at, end - at);
        // The search starts at the second character, so the minus of "-3" is read as a sign and
        // the number is then refused as negative.
        const size_t dash = item.find('-', 1);
        long long first, last;
        // A lone number is its own last, so "0-7+12" becomes the pairs (0, 7) and (12, 12).
        if (!parse_int(item.substr(0, dash), &first) ||
            !parse_int(dash == std::string::npos ? item : item.substr(dash + 1), &last) ||
            first < 0 || first > last || last - first >= TAVCI_SIM_MAX_CHANNELS)
            return false;
        ranges->emplace_back(static_cast<int>(first), static_cast<int>(last));
        at = end + 1;
    }
    return true;
}

// Parts of a text split at each sep.
std::vector<std::string> split(const std::string &text, char sep) {
    // Empty parts are kept, so the number of parts is one more than the number of separators and
    // callers can check the shape by it.
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t end; (end = text.find(sep, at)) != std::string::npos; at = end + 1)
        parts.push_back(text.substr(at, end - at));
    parts.push_back(text.substr(at));
    return parts;
}

// An octal permission (at most 07777).
bool parse_permissions(const std::string &text, unsigned *mode) {
    // With at most five octal digits and nothing else, std::stoul() has no cause to throw.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("01234567") != std::string::npos)
        return false;
    *mode = static_cast<unsigned>(std::stoul(text, nullptr, 8));
    // Five digits can still be too much: "10000" is 4096, one above 07777.
    return *mode <= 07777;
}

// Accepts 0 up to the largest int, not the whole unsigned range.
bool parse_id(const std::string &text, unsigned *id) {
    long long v;
    if (!parse_int(text, &v) || v < 0)
        return false;
    *id = static_cast<unsigned>(v);
    return true;
}

// A poll, answered (true, logged) or, where it may wait and nothing is there
// yet, left to wait (false). Nothing arrives while the only thread that could
// queue a message waits in-process: there an endless wait returns like a
// finished one, and the simulated clock moves on by the wait.
bool poll_step(int fd, int timeout_ms, bool simulated_time, bool may_wait, int *result) {
    Lock lock(mutex);
    Adapter &a = adapter();
    Channel *c = channel_of_fd(fd);
    uint64_t after = 0;
    int r;
    if (faulted(TAVCI_SIM_POLL, &after)) {
        if (simulated_time)
            advance(after);
        r = -1;
    } else if (c == nullptr) {
        r = fail(EBADF);
    } else if (tavci::sim::replay_poll(a.descriptors[fd].channel, timeout_ms, &r)) {
        if (r == 0 && timeout_ms > 0 && simulated_time)
            advance(static_cast<uint64_t>(timeout_ms));
    } else if (!a.readiness || !c->to_app.empty()) {
        r = 1;
    } else if (may_wait && timeout_ms != 0) {
        return false;
    } else {
        if (timeout_ms > 0 && simulated_time)
            advance(static_cast<uint64_t>(timeout_ms));
        r = 0;
    }
    const int err = errno;
    if (c != nullptr)
        sync_readiness(a.descriptors[fd].channel);
    note("poll %d %d%s", shown(fd), timeout_ms, outcome(r, err).c_str());
    errno = err;
    *result = r;
    return true;
}

} // namespace

namespace tavci::driver {

bool stat_mode(const char *path, unsigned *mode) {
    if (tavci::sim::client::remote())
        return tavci::sim::client::stat_mode(path, mode);
    Lock lock(mutex);
    Adapter &a = adapter();
    if (faulted(TAVCI_SIM_STAT)) {
        note("stat %s = %s", path, errno_name(errno));
        return false;
    }
    int channel;
    TavCiSimNode node = TAVCI_SIM_ABSENT;
    if (strcmp(path, TAVCI_SIM_NATIVE_DIR) == 0)
        node = a.native;
    else if (strcmp(path, TAVCI_SIM_ESXI_DIR) == 0)
        node = a.esxi;
    if (node == TAVCI_SIM_DIRECTORY) {
        *mode = S_IFDIR | 0755;
        note("stat %s = dir", path);
        return true;
    }
    if (node == TAVCI_SIM_REGULAR_FILE) {
        *mode = S_IFREG | 0644;
        note("stat %s = file", path);
        return true;
    }
    // The number is set only when channel_of_path() succeeds, so existing() must not be asked
    // otherwise.
    if (const Channel *c = channel_of_path(path, &channel) ? existing(channel) : nullptr) {
        *mode = c->mode;
        note("stat %s = %s", path, type_word(c->mode));
        return true;
    }
    note("stat %s = ENOENT", path);
    // Set after the log line, which might overwrite it.
    errno = ENOENT;
    return false;
}

int open_channel(const char *path, int flags) {
    if (tavci::sim::client::remote())
        return tavci::sim::client::open_channel(path, flags);
    // What another process of a shared run let go of is free for this open.
    tavci::sim::host_settle();
    Lock lock(mutex);
    Adapter &a = adapter();
    const bool exclusive = (flags & O_EXCL) != 0;
    const char *how = exclusive ? "RDWR|EXCL" : "RDWR";
    if ((flags & O_ACCMODE) != O_RDWR || (flags & ~(O_ACCMODE | O_EXCL)) != 0)
        how = "BADFLAGS";
    int err = 0;
    int channel = 0;
    Channel *c = nullptr;
    tavci::sim::replay_opening(channel_of_path(path, &channel) ? channel : -1);
    if (faulted(TAVCI_SIM_OPEN))
        err = errno;
    else if (!channel_of_path(path, &channel) || (c = existing(channel)) == nullptr)
        err = ENOENT;
    else if (c->state == TAVCI_SIM_REFUSING || strcmp(how, "BADFLAGS") == 0 || !permits(*c))
        err = EACCES;
    else if ((exclusive && c->opens > 0) || c->exclusive)
        err = EBUSY;
    if (err != 0) {
        note("open %s %s = %s", path, how, errno_name(err));
        return fail(err);
    }
    int signal;
    const int fd = new_descriptor(&signal);
    if (fd < 0) {
        err = errno;
        note("open %s %s = %s", path, how, errno_name(err));
        return fail(err);
    }
    static std::once_flag forks;
    std::call_once(forks,
                   [] { pthread_atfork(before_fork, after_fork_in_parent, renew_in_child); });
    int number = 3;
    while (a.numbers.count(number) != 0)
        ++number;
    a.numbers.insert(number);
    a.descriptors[fd] = {channel, exclusive, number, false, signal};
    ++c->opens;
    c->exclusive = c->exclusive || exclusive;
    sync_readiness(channel);
    note("open %s %s = %d", path, how, number);
    return fd;
}

void close_channel(int fd) {
    if (tavci::sim::client::remote())
        return tavci::sim::client::close_channel(fd);
    Lock lock(mutex);
    Adapter &a = adapter();
    note("close %d", shown(fd));
    if (orphans().erase(fd) != 0) {
        close(fd);
        return;
    }
    Channel *c = channel_of_fd(fd);
    if (c == nullptr)
        return;
    // Whoever else holds a copy of it (a process of a shared run that is
    // gone) wakes to find it closed.
    set_ready(fd, a.descriptors[fd], true);
    closed(*c, a.descriptors[fd].exclusive);
    a.numbers.erase(a.descriptors[fd].number);
    close_descriptor(fd, a.descriptors[fd]);
    a.descriptors.erase(fd);
}

} // namespace tavci::driver

namespace {

// A read of Length len into buf, which holds room bytes: the host's copy of a
// buffer in another process may be smaller than the Length it was given.
ssize_t read_into(int fd, void *buf, size_t len, size_t room) {
    Lock lock(mutex);
    Adapter &a = adapter();
    Channel *c = channel_of_fd(fd);
    ssize_t r;
    if (faulted(TAVCI_SIM_READ))
        r = -1;
    else if (c == nullptr)
        r = fail(EBADF);
    else if (tavci::sim::replay_read(a.descriptors[fd].channel, buf, len, room, &r)) {
    } else if (c->to_app.empty())
        r = fail(EAGAIN);
    else if (buf == nullptr && len > 0)
        r = fail(EFAULT);
    else {
        Message &m = c->to_app.front();
        const size_t n = m.size() < len ? m.size() : len;
        if (n > 0)
            memcpy(buf, m.data(), n);
        c->to_app.pop_front();
        r = static_cast<ssize_t>(n);
    }
    const int err = errno;
    if (c != nullptr)
        sync_readiness(a.descriptors[fd].channel);
    note("read %d %zu%s", shown(fd), len, outcome(r, err).c_str());
    errno = err;
    return r;
}

} // namespace

namespace tavci::driver {

ssize_t read_channel(int fd, void *buf, size_t len) {
    if (tavci::sim::client::remote())
        return tavci::sim::client::read_channel(fd, buf, len);
    return read_into(fd, buf, len, len);
}

ssize_t write_channel(int fd, const void *buf, size_t len) {
    if (tavci::sim::client::remote())
        return tavci::sim::client::write_channel(fd, buf, len);
    Lock lock(mutex);
    Adapter &a = adapter();
    Channel *c = channel_of_fd(fd);
    ssize_t r = static_cast<ssize_t>(len);
    bool replayed = false;
    if (faulted(TAVCI_SIM_WRITE))
        r = -1;
    else if (c == nullptr)
        r = fail(EBADF);
    else if ((replayed = tavci::sim::replay_write(a.descriptors[fd].channel, buf, len, &r))) {
    } else if (len > kMaxMessage)
        r = fail(EMSGSIZE);
    else if (buf == nullptr && len > 0)
        r = fail(EFAULT);
    else if (a.responder == nullptr && c->from_app.size() >= a.capacity)
        r = fail(EBUSY);
    const int err = errno;
    note("write %d %zu%s", shown(fd), len, outcome(r, err).c_str());
    if (r < 0 || replayed) {
        errno = err;
        return r;
    }
    const auto *bytes = static_cast<const unsigned char *>(buf);
    if (a.responder != nullptr)
        a.responder(a.responder_context, a.descriptors[fd].channel, bytes, len);
    else
        c->from_app.emplace_back(bytes, bytes + len);
    return r;
}

int poll_input(int fd, int timeout_ms) {
    if (tavci::sim::client::remote())
        return tavci::sim::client::poll_input(fd, timeout_ms);
    int r;
    // With waiting not allowed, poll_step() always answers, so r is set on return.
    poll_step(fd, timeout_ms, true, false, &r);
    return r;
}

int control(int fd, unsigned long request, void *arg, uint64_t length) {
    if (tavci::sim::client::remote())
        return tavci::sim::client::control(fd, request, arg, length);
    Lock lock(mutex);
    Adapter &a = adapter();
    int r;
    if (faulted(TAVCI_SIM_IOCTL))
        r = -1;
    else if (channel_of_fd(fd) == nullptr)
        r = fail(EBADF);
    else if (request != 256)
        r = fail(ENOTTY);
    else if (tavci::sim::replay_control(a.descriptors[fd].channel, arg, length, &r)) {
    } else if (a.ioctl_result < 0)
        r = fail(a.ioctl_err);
    else
        r = a.ioctl_result;
    const int err = errno;
    note("ioctl %d %lu%s", shown(fd), request, outcome(r, err).c_str());
    errno = err;
    return r < 0 ? -1 : r;
}

ssize_t read_channel_count(char *buf, size_t cap) {
    if (tavci::sim::client::remote())
        return tavci::sim::client::read_channel_count(buf, cap);
    Lock lock(mutex);
    Adapter &a = adapter();
    ssize_t r;
    // Opening and reading fail separately. An open fault strikes even when there is no count file,
    // while a read fault stays pending until there is one.
    if (faulted(TAVCI_SIM_COUNT_OPEN))
        r = -1;
    else if (!a.has_count)
        r = fail(ENOENT);
    else if (faulted(TAVCI_SIM_COUNT_READ))
        r = -1;
    else {
        // Copies at most cap bytes and adds no terminating null: "16" with room for 8 returns 2.
        const size_t n = a.count.size() < cap ? a.count.size() : cap;
        memcpy(buf, a.count.data(), n);
        r = static_cast<ssize_t>(n);
    }
    const int err = errno;
    note("count%s", outcome(r, err).c_str());
    errno = err;
    return r;
}

void pause_after_transfer() {
    // A shared run keeps real time: the pause is slept.
    if (tavci::sim::client::remote()) {
        // 1000 microseconds, the same millisecond by which an in-process pause moves the simulated
        // clock.
        usleep(1000);
        return tavci::sim::client::note("pause");
    }
    Lock lock(mutex);
    Adapter &a = adapter();
    advance(1);
    ++a.pauses;
    note("pause");
}

int64_t monotonic_us() {
    // Real time counts for a remote process, because polls made through serve_poll() do not move
    // the simulated clock.
    if (tavci::sim::client::remote()) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }
    return static_cast<int64_t>(sim_clock().load(std::memory_order_relaxed)) * 1000;
}

// The simulated clock has no coarse reading: a wait starts on the same clock.
int64_t wait_start_us() { return monotonic_us(); }

int64_t wait_start_lag_us() { return 0; }

void *allocate_zeroed(size_t size) {
    if (tavci::sim::client::remote()) {
        // The answer comes from the client call, but the memory is this process's own.
        if (!tavci::sim::client::allocation_allowed()) {
            errno = ENOMEM;
            return nullptr;
        }
        return calloc(1, size);
    }
    Lock lock(mutex);
    if (faulted(TAVCI_SIM_ALLOC)) {
        note("alloc = ENOMEM");
        errno = ENOMEM;
        return nullptr;
    }
    void *p = calloc(1, size);
    // Only a real block is counted, to match release(), which ignores null.
    if (p != nullptr)
        ++adapter().live_handles;
    note("alloc");
    return p;
}

void release(void *p) {
    // Null is neither counted nor logged, so it leaves the balance of live handles alone.
    if (p == nullptr)
        return;
    if (tavci::sim::client::remote()) {
        free(p);
        return tavci::sim::client::note("free");
    }
    Lock lock(mutex);
    --adapter().live_handles;
    note("free");
    free(p);
}

} // namespace tavci::driver

namespace tavci::sim {

// The poll for callers that wait in real time. False means no answer yet, and final forces one,
// which is 0 when nothing has arrived.
bool serve_poll(int fd, int timeout_ms, bool final, int *result) {
    return poll_step(fd, timeout_ms, false, !final, result);
}

int serve_open(const char *path, int flags) {
    opening_for_another = true;
    const int fd = tavci::driver::open_channel(path, flags);
    opening_for_another = false;
    return fd;
}

ssize_t serve_read(int fd, size_t len, std::vector<unsigned char> *out) {
    Lock lock(mutex);
    const Channel *c = channel_of_fd(fd);
    // The message to come, or for a replay as much as the capture may hold.
    const size_t room = c != nullptr && !c->to_app.empty() ? std::min(len, c->to_app.front().size())
                        : tavci_sim_replay_remaining() > 0 ? std::min(len, size_t{64} << 20)
                                                           : 0;
    auto *buf = static_cast<unsigned char *>(malloc(room > 0 ? room : 1));
    if (buf == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    const ssize_t r = read_into(fd, buf, len, room);
    const int err = errno;
    // What the reply carries: its trailing zeros are the client's to write.
    size_t carried = r > 0 ? std::min(static_cast<size_t>(r), room) : 0;
    while (carried > 0 && buf[carried - 1] == 0)
        --carried;
    out->assign(buf, buf + carried);
    free(buf);
    errno = err;
    return r;
}

// Decides and logs an allocation without making one, so live_handles does not change. The error
// number is returned, not put in errno.
int serve_alloc() {
    Lock lock(mutex);
    if (faulted(TAVCI_SIM_ALLOC)) {
        note("alloc = ENOMEM");
        return ENOMEM;
    }
    note("alloc");
    return 0;
}

int shown_number(int fd) {
    Lock lock(mutex);
    return shown(fd);
}

void drop_descriptors() {
    if (!held_for_fork)
        return; // the host's thread was changing them as the process forked
    Adapter &a = adapter();
    for (const auto &[fd, d] : a.descriptors)
        close_descriptor(fd, d);
    a.descriptors.clear();
    a.numbers.clear();
    for (const auto &[fd, number] : orphans())
        close(fd);
    orphans().clear();
}

bool drop_orphan(int fd) {
    Lock lock(mutex);
    if (orphans().erase(fd) == 0)
        return false;
    close(fd);
    return true;
}

void serve_note(const char *line) {
    Lock lock(mutex);
    // Passed as an argument and not as the format, so a percent sign in the text is kept as it is.
    note("%s", line);
}

} // namespace tavci::sim

extern "C" {

void tavci_sim_reset(void) {
    Lock lock(mutex);
    // Descriptors the application still holds stay valid numbers but lose their channel.
    for (auto &[fd, d] : adapter().descriptors) {
        set_ready(fd, d, true);
        if (d.signal >= 0)
            close(d.signal); // readable from now on: a byte, then the end
        orphans()[fd] = d.number;
    }
    adapter() = Adapter{};
    tavci::sim::replay_reset();
    tavci::reset_process_state();
    tavci::sim::adapter_changed(true);
}

// Returns 0 on success, or the place of the refused item in the text, counted from 1. Null and
// empty text change nothing and succeed.
int tavci_sim_configure(const char *items) {
    if (items == nullptr)
        return 0;
    // Every item is checked before any is applied, so a bad layout changes nothing.
    // They are applied key by key in this order, whatever order the text has:
    // first which files exist, then what they are, so that no item undoes
    // another; items of one key keep their order, the later applied last.
    static const char *const order[] = {"host", "count",     "channels",  "refusing",
                                        "busy", "regular",   "fifo",      "mode",
                                        "user", "readiness", "responder", "capacity"};
    // Each action waits here with its key's rank until the whole text has been checked.
    std::vector<std::pair<size_t, std::function<void()>>> actions;
    const auto rank = [](const std::string &key) {
        // The index in order is the rank: "host" is 0, "channels" 2 and "mode" 7.
        return static_cast<size_t>(std::find(std::begin(order), std::end(order), key) -
                                   std::begin(order));
    };
    // The channel files that the items naming them leave, counted in the
    // order they are applied.
    std::vector<FileItem> file_items;
    const auto files = [&](const std::string &key, int item, const Ranges &ranges) {
        file_items.push_back({rank(key), item, key == "channels", ranges});
    };
    const std::string text = items;
    size_t at = 0;
    int number = 0;
    // A trailing comma gives one more, empty item, which is refused for having no '=':
    // "host=none," returns 2.
    while (!text.empty() && at <= text.size()) {
        const size_t end = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, end - at);
        at = end + 1;
        ++number;
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (eq == std::string::npos)
            return number;
        Ranges ranges;
        long long n;
        if (key == "host") {
            const bool native = value == "native" || value == "both";
            const bool esxi = value == "esxi" || value == "both";
            if (!native && !esxi && value != "none")
                return number;
            // Captured by copy, here and in the actions below, since the loop's variables are gone
            // by the time the actions run.
            actions.emplace_back(rank(key), [=] {
                tavci_sim_set_directory(TAVCI_SIM_NATIVE_DIR,
                                        native ? TAVCI_SIM_DIRECTORY : TAVCI_SIM_ABSENT);
                tavci_sim_set_directory(TAVCI_SIM_ESXI_DIR,
                                        esxi ? TAVCI_SIM_DIRECTORY : TAVCI_SIM_ABSENT);
            });
        } else if (key == "count") {
            // The text is not checked, so a count that is no number is accepted and served as
            // written.
            actions.emplace_back(rank(key), [=] {
                tavci_sim_set_count_file(value == "none" ? nullptr : value.c_str());
            });
        } else if (key == "channels" || key == "refusing" || key == "busy") {
            if (!parse_channel_list(value, &ranges))
                return number;
            // A hold makes no device file, so "busy" is left out of the count of files.
            if (key != "busy")
                files(key, number, ranges);
            actions.emplace_back(rank(key), [=] {
                // Takes every file away first, so that only the listed channels have one
                // afterwards; a later "channels" item replaces an earlier one in the same way.
                if (key == "channels") {
                    Lock lock(mutex);
                    for (auto &[channel, c] : adapter().channels)
                        c.state = TAVCI_SIM_NO_CHANNEL;
                }
                for (const auto &[first, last] : ranges) {
                    if (key != "busy") {
                        // The result can be ignored: the ranges were checked when parsed, and
                        // too_many_files() has counted the files before any action runs.
                        tavci_sim_set_channels(first, last,
                                               key == "channels" ? TAVCI_SIM_CHANNEL
                                                                 : TAVCI_SIM_REFUSING);
                        continue;
                    }
                    for (long long c = first; c <= last; ++c)
                        tavci_sim_hold_channel(static_cast<int>(c), 1);
                }
            });
        } else if (key == "regular" || key == "fifo") {
            if (!parse_channel_list(value, &ranges))
                return number;
            files(key, number, ranges);
            const unsigned mode = (key == "fifo" ? S_IFIFO : S_IFREG) | 0644;
            actions.emplace_back(rank(key), [=] {
                for (const auto &[first, last] : ranges)
                    tavci_sim_set_channel_files(first, last, mode, 0, 0);
            });
        } else if (key == "mode") {
            // LIST:MODE[:UID:GID]
            const std::vector<std::string> parts = split(value, ':');
            // Without ids the file belongs to 0:0. The default user is then judged by the last
            // digit, so "0-3:660" shuts that user out.
            unsigned mode, uid = 0, gid = 0;
            // User and group come together or not at all, hence two or four parts and never three.
            if ((parts.size() != 2 && parts.size() != 4) ||
                !parse_channel_list(parts[0], &ranges) || !parse_permissions(parts[1], &mode) ||
                (parts.size() == 4 && (!parse_id(parts[2], &uid) || !parse_id(parts[3], &gid))))
                return number;
            files(key, number, ranges);
            actions.emplace_back(rank(key), [=] {
                for (const auto &[first, last] : ranges)
                    tavci_sim_set_channel_files(first, last, S_IFCHR | mode, uid, gid);
            });
        } else if (key == "user") {
            const std::vector<std::string> parts = split(value, ':');
            unsigned uid, gid;
            if (parts.size() != 2 || !parse_id(parts[0], &uid) || !parse_id(parts[1], &gid))
                return number;
            actions.emplace_back(rank(key), [=] { tavci_sim_set_user(uid, gid); });
        } else if (key == "readiness" && (value == "on" || value == "off")) {
            actions.emplace_back(rank(key), [=] { tavci_sim_set_readiness(value == "on"); });
        } else if (key == "responder" && (value == "echo" || value == "silent")) {
            actions.emplace_back(rank(key), [=] {
                tavci_sim_set_responder(value == "echo" ? tavci_sim_echo : nullptr, nullptr);
            });
        } else if (key == "capacity" && parse_int(value, &n) && n >= 0) {
            actions.emplace_back(rank(key),
                                 [=] { tavci_sim_set_send_capacity(static_cast<size_t>(n)); });
        } else {
            // Reached by unknown keys, and by known ones whose value failed the test in its
            // branch, such as "readiness=maybe".
            return number;
        }
    }
    // Sorted by rank alone: in "mode=3:600,channels=0-7" the channels (2) are applied before the
    // mode (7), although the text has them the other way round.
    std::stable_sort(actions.begin(), actions.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    // Held from the count to the last action, so no other thread can add files in between or see
    // half a layout.
    Lock lock(mutex);
    if (const int refused = too_many_files(std::move(file_items)))
        return refused;
    for (const auto &[key_rank, action] : actions)
        action();
    return 0;
}

void tavci_sim_set_directory(const char *path, TavCiSimNode node) {
    Lock lock(mutex);
    // Paths other than the two directories, and null, are ignored without a report.
    if (path != nullptr && strcmp(path, TAVCI_SIM_NATIVE_DIR) == 0)
        adapter().native = node;
    else if (path != nullptr && strcmp(path, TAVCI_SIM_ESXI_DIR) == 0)
        adapter().esxi = node;
}

void tavci_sim_set_count_file(const char *text) {
    Lock lock(mutex);
    // Null takes the file away, after which read_channel_count() fails with ENOENT.
    adapter().has_count = text != nullptr;
    adapter().count = text != nullptr ? text : "";
}

int tavci_sim_set_channels(int first, int last, TavCiSimChannelState state) {
    Lock lock(mutex);
    auto &channels = adapter().channels;
    // An empty range is a success that changes nothing.
    if (first > last)
        return 0;
    if (state == TAVCI_SIM_NO_CHANNEL) {
        // Only channels that are there can lose their file: any range will do.
        for (auto it = channels.lower_bound(first); it != channels.end() && it->first <= last; ++it)
            it->second.state = state;
        return 0;
    }
    // Tested before the first channel is touched, so a refused range changes nothing.
    if (!files_fit(first, last))
        return -1;
    // The wide counter matters when last is the largest int: an int could never step past it. Only
    // the state is written, so queued messages and permissions survive.
    for (long long c = first; c <= last; ++c)
        channels[static_cast<int>(c)].state = state;
    return 0;
}

// The mode carries the file type as well as the permissions and is stored as given.
int tavci_sim_set_channel_files(int first, int last, unsigned mode, unsigned uid, unsigned gid) {
    Lock lock(mutex);
    if (first > last)
        return 0;
    if (!files_fit(first, last))
        return -1;
    for (long long n = first; n <= last; ++n) {
        Channel &c = adapter().channels[static_cast<int>(n)];
        // Gives a file to a channel without one, but a refusing channel stays refusing.
        if (c.state == TAVCI_SIM_NO_CHANNEL)
            c.state = TAVCI_SIM_CHANNEL;
        c.mode = mode;
        c.uid = uid;
        c.gid = gid;
    }
    return 0;
}

void tavci_sim_set_user(unsigned uid, unsigned gid) {
    Lock lock(mutex);
    adapter().user_uid = uid;
    adapter().user_gid = gid;
}

void tavci_sim_user(unsigned *uid, unsigned *gid) {
    Lock lock(mutex);
    *uid = adapter().user_uid;
    *gid = adapter().user_gid;
}

// Returns an error number and leaves no log line. It takes no pending fault either, so looking at
// a file does not use up one meant for the application.
int tavci_sim_file_info(const char *path, unsigned *mode, unsigned *uid, unsigned *gid) {
    Lock lock(mutex);
    const Adapter &a = adapter();
    *uid = *gid = 0;
    int channel;
    const TavCiSimNode node = path == nullptr                           ? TAVCI_SIM_ABSENT
                              : strcmp(path, TAVCI_SIM_NATIVE_DIR) == 0 ? a.native
                              : strcmp(path, TAVCI_SIM_ESXI_DIR) == 0   ? a.esxi
                                                                        : TAVCI_SIM_ABSENT;
    if (node != TAVCI_SIM_ABSENT) {
        *mode = node == TAVCI_SIM_DIRECTORY ? S_IFDIR | 0755 : S_IFREG | 0644;
        return 0;
    }
    const Channel *c =
        path != nullptr && channel_of_path(path, &channel) ? existing(channel) : nullptr;
    if (c == nullptr)
        return ENOENT;
    *mode = c->mode;
    *uid = c->uid;
    *gid = c->gid;
    return 0;
}

int tavci_sim_access(const char *path) {
    Lock lock(mutex);
    int channel;
    const Channel *c =
        path != nullptr && channel_of_path(path, &channel) ? existing(channel) : nullptr;
    // Judges the permissions alone: a refusing channel whose mode allows access gives 0 here,
    // though open_channel() answers EACCES.
    return c == nullptr ? ENOENT : permits(*c) ? 0 : EACCES;
}

size_t tavci_sim_channel_files(int *numbers, size_t capacity) {
    Lock lock(mutex);
    size_t n = 0;
    for (const auto &[channel, c] : adapter().channels)
        if (c.state != TAVCI_SIM_NO_CHANNEL) {
            // Counting goes on past the capacity, so a first call with 0 tells how much room a
            // second one needs.
            if (n < capacity)
                numbers[n] = channel;
            ++n;
        }
    return n;
}

void tavci_sim_hold_channel(int channel, int exclusive) {
    Lock lock(mutex);
    // Creates an entry if there is none, still without a device file, so a hold alone does not
    // make a channel openable.
    Channel &c = adapter().channels[channel];
    // A second hold is ignored: the first keeps its exclusivity and one release ends it.
    if (c.held)
        return;
    c.held = true;
    c.held_exclusive = exclusive != 0;
    // A hold counts as an open, so it blocks an exclusive open even when it is not exclusive
    // itself.
    ++c.opens;
    c.exclusive = c.exclusive || c.held_exclusive;
}

void tavci_sim_release_channel(int channel) {
    Lock lock(mutex);
    Channel &c = adapter().channels[channel];
    // Without this test, opens would be counted down for a hold that was never made.
    if (!c.held)
        return;
    c.held = false;
    // Reads held_exclusive, so it has to come before the line that clears it.
    closed(c, c.held_exclusive);
    c.held_exclusive = false;
}

void tavci_sim_set_readiness(int reported) {
    Lock lock(mutex);
    adapter().readiness = reported != 0;
    sync_readiness();
    tavci::sim::adapter_changed(false);
}

// Applies to later writes only: messages already kept stay, even above the new limit. With 0, a
// write meant for the queue gets EBUSY.
void tavci_sim_set_send_capacity(size_t messages) {
    Lock lock(mutex);
    adapter().capacity = messages;
}

void tavci_sim_set_ioctl_result(int result, int err) {
    Lock lock(mutex);
    adapter().ioctl_result = result;
    adapter().ioctl_err = err;
}

int tavci_sim_queue_message(int channel, const void *data, size_t length) {
    Lock lock(mutex);
    Channel *c = existing(channel);
    if (c == nullptr || (data == nullptr && length > 0))
        return -1;
    const auto *bytes = static_cast<const unsigned char *>(data);
    c->to_app.emplace_back(bytes, bytes + length);
    sync_readiness(channel);
    tavci::sim::adapter_changed(false);
    return 0;
}

// Returns the full length even when the copy was cut: 10 bytes taken with a capacity of 4 copy 4,
// return 10, and the rest is lost. A null buffer just drops the message; -1 means there was none,
// as 0 is an empty message.
int64_t tavci_sim_take_sent(int channel, void *buffer, size_t capacity) {
    Lock lock(mutex);
    Channel *c = existing(channel);
    if (c == nullptr || c->from_app.empty())
        return -1;
    Message m = std::move(c->from_app.front());
    c->from_app.pop_front();
    if (buffer != nullptr && !m.empty())
        memcpy(buffer, m.data(), m.size() < capacity ? m.size() : capacity);
    return static_cast<int64_t>(m.size());
}

size_t tavci_sim_sent_count(int channel) {
    Lock lock(mutex);
    Channel *c = existing(channel);
    return c == nullptr ? 0 : c->from_app.size();
}

size_t tavci_sim_queued_count(int channel) {
    Lock lock(mutex);
    Channel *c = existing(channel);
    return c == nullptr ? 0 : c->to_app.size();
}

void tavci_sim_set_responder(TavCiSimResponder responder, void *context) {
    Lock lock(mutex);
    // With null, written messages gather in from_app instead. The context is kept as a bare
    // pointer, so what it points to must last as long as the responder uses it.
    adapter().responder = responder;
    adapter().responder_context = context;
}

void tavci_sim_echo(void *, int channel, const void *message, size_t length) {
    // The result is dropped: if the channel lost its file while a descriptor was open, the write
    // still succeeds and no echo arrives.
    tavci_sim_queue_message(channel, message, length);
}

void tavci_sim_fail_next(TavCiSimOp op, int err) {
    Lock lock(mutex);
    // The operation indexes the fault table, so a value outside it is ignored. For operations
    // other than allocation, an err of 0 cancels a pending fault.
    if (op >= 0 && op < TAVCI_SIM_OP_COUNT)
        adapter().faults[op] = Fault{op == TAVCI_SIM_ALLOC ? ENOMEM : err, 0};
}

void tavci_sim_interrupt_next_poll(uint64_t after_ms) {
    Lock lock(mutex);
    // An in-process poll moves the clock by after_ms before it fails with EINTR; one that came
    // through serve_poll() fails without moving it.
    adapter().faults[TAVCI_SIM_POLL] = Fault{EINTR, after_ms};
}

int tavci_sim_open_descriptors(void) {
    // Called before the lock is taken, as in open_channel(), so that what other processes let go
    // of is no longer counted.
    tavci::sim::host_settle();
    Lock lock(mutex);
    return static_cast<int>(adapter().descriptors.size());
}

int tavci_sim_live_handles(void) {
    Lock lock(mutex);
    return adapter().live_handles;
}

int tavci_sim_descriptor_channel(int fd) {
    if (tavci::sim::client::remote())
        return tavci::sim::client::descriptor_channel(fd);
    return descriptor_field(fd, &Adapter::Descriptor::channel);
}

int tavci_sim_forget_handle(TavCiHandle *handle) {
    if (handle == nullptr || tavci::sim::client::remote())
        return -1;
    Lock lock(mutex);
    if (orphans().erase(handle->Descriptor) == 0)
        return -1;
    close(handle->Descriptor);
    free(handle); // allocated before the reset, which forgot it among the live handles
    return 0;
}

int tavci_sim_descriptor_number(int fd) {
    if (tavci::sim::client::remote())
        return tavci::sim::client::descriptor_number(fd);
    return descriptor_field(fd, &Adapter::Descriptor::number);
}

uint64_t tavci_sim_now_ms(void) { return sim_clock().load(std::memory_order_relaxed); }

uint64_t tavci_sim_pauses(void) {
    Lock lock(mutex);
    return adapter().pauses;
}

void tavci_sim_set_logging(int on) {
    Lock lock(mutex);
    // Lines already logged stay; turning logging off only stops new ones.
    adapter().logging = on != 0;
}

size_t tavci_sim_log_size(void) {
    tavci::sim::host_settle();
    Lock lock(mutex);
    return adapter().log.size();
}

const char *tavci_sim_log_line(size_t index) {
    Lock lock(mutex);
    return adapter().log.line(index);
}

uint64_t tavci_sim_log_dropped(void) {
    tavci::sim::host_settle();
    Lock lock(mutex);
    return adapter().log.dropped();
}

void tavci_sim_clear_log(void) {
    Lock lock(mutex);
    adapter().log.clear();
}

} // extern "C"
