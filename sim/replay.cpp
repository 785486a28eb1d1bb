// SPDX-License-Identifier: MIT
// Replay of a capture through the simulated driver: the recorded outcomes of
// the program's transfers, queued per channel, answer the driver calls the
// library makes for the same transfers.
#include "replay.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "pcapng.h"
#include "tavci64-sim.h"

namespace {

using tavci::capture::Call;
using tavci::capture::Record;

// No driver has more channels, and the capture's host is laid out with a file
// for each channel it used; the library's search for a free channel walks
// down from the highest, so a corrupt number would make every Create crawl.
constexpr int kHighestChannel = TAVCI_SIM_MAX_CHANNELS - 1;

// How a recorded Recv or Ioctl that reached the driver ended.
enum class Outcome {
    Delivered,  // Recv: a message; Ioctl: the request's result
    WaitRanOut, // the poll before it returned 0
    Failed,     // the read or the request failed with err
};

struct Reply {
    uint64_t call; // 1-based record number in the capture
    Call kind;     // Recv or Ioctl
    Outcome outcome;
    int64_t result; // Recv: the count; Ioctl: the request's result
    int err;
    std::vector<uint8_t> data;
};

struct Sent {
    uint64_t call; // 1-based record number in the capture
    int err;
    uint64_t length;           // bytes the program sent then
    std::vector<uint8_t> data; // as far as the snap length kept them
};

struct ChannelPlan {
    std::deque<Reply> replies;
    std::deque<Sent> sends;
    uint64_t sends_made = 0, recvs_made = 0, ioctls_made = 0;
};

// The calls of one recorded process, which one live process answers for.
struct Process {
    uint32_t pid = 0;
    std::map<int, ChannelPlan> channels;
};

constexpr size_t kNone = SIZE_MAX;

struct Replay {
    bool loaded = false;
    bool strict = false;
    std::vector<Process> processes; // in the order they first appear in the capture
    // The recorded process this live one answers for, chosen at its first call
    // (kNone: every one is taken, so it finds empty channels); pid is whose
    // choice it is, so a forked child, which inherits it, chooses anew.
    size_t current = kNone;
    pid_t chosen_by = 0;
    std::map<int, ChannelPlan> unrecorded; // the channels of a process the capture lacks
    // Shared by the processes of one replay: which live process took which
    // recorded one, and what each has used up, so that a forked child takes the
    // next recorded process and an executed image goes on where it was.
    int state = -1;
    bool own_state = false; // made here, not named by the environment
    std::optional<TavCiSimReplayMismatch> mismatch;
    std::string mismatch_text;
    std::string report_path;
};

std::mutex mutex;
using Lock = std::lock_guard<std::mutex>;
Replay &replay() {
    static Replay *r = new Replay; // outlives static destructors that may still call the driver
    return *r;
}
std::string &load_error() {
    static std::string *e = new std::string;
    return *e;
}
// The state file the environment names (the preloaded adapter), else none.
std::string &state_path() {
    static std::string *p = new std::string;
    return *p;
}

// The errno a failed transfer had, or fallback where none was recorded.
int recorded_errno(const Record &r, int fallback) {
    return r.errno_value > 0 ? r.errno_value : fallback;
}

// What a recorded reply or send does at the driver; false for calls the
// library answered without it (a null handle).
bool reply_of(const Record &r, uint64_t call, Reply *out) {
    out->call = call;
    out->kind = static_cast<Call>(r.call);
    out->result = r.result;
    out->err = 0;
    out->data.assign(r.data.begin(), r.data.end());
    // The control request sees no length: no more than the recorded Length comes back.
    if (out->kind == Call::Ioctl && out->data.size() > r.length)
        out->data.resize(r.length);
    switch (r.status) {
    case TAVCI_SUCCESS: out->outcome = Outcome::Delivered; return true;
    case TAVCI_RECV_FIFO_EMPTY:
        if (r.result == 0) {
            out->outcome = Outcome::WaitRanOut;
        } else {
            out->outcome = Outcome::Failed;
            out->err = EAGAIN;
        }
        return true;
    case TAVCI_CHANNEL_DISCONNECTED:
        out->outcome = Outcome::Failed;
        out->err = recorded_errno(r, EIO) == EAGAIN ? EIO : recorded_errno(r, EIO);
        return true;
    default: return false;
    }
}

bool sent_of(const Record &r, uint64_t call, Sent *out) {
    out->call = call;
    out->length = r.length;
    out->data.assign(r.data.begin(), r.data.end());
    switch (r.status) {
    case TAVCI_SUCCESS: out->err = 0; return true;
    case TAVCI_SEND_FIFO_FULL: out->err = EBUSY; return true;
    case TAVCI_CHANNEL_DISCONNECTED:
        out->err = recorded_errno(r, EIO) == EBUSY ? EIO : recorded_errno(r, EIO);
        return true;
    default: return false;
    }
}

// The layout items for the host the capture shows.
std::string layout_of(const tavci::capture::Capture &capture, const std::set<int> &channels) {
    bool native = false, esxi = false, initialized = false;
    for (const Record &r : capture.records) {
        const auto call = static_cast<Call>(r.call);
        if (call == Call::Initialize && r.status == TAVCI_SUCCESS)
            initialized = true;
        if ((call == Call::Create || call == Call::Open) && !r.data.empty()) {
            const std::string path(r.data.begin(), r.data.end());
            esxi = esxi || path.starts_with(TAVCI_SIM_ESXI_DIR "/");
            native = native || path.starts_with(TAVCI_SIM_NATIVE_DIR "/");
        }
    }
    if (!native && !esxi)
        native = initialized || !channels.empty();
    std::string items = "host=";
    items += native && esxi ? "both" : native ? "native" : esxi ? "esxi" : "none";
    if (channels.empty())
        return items + ",channels=none";
    // Appended piece by piece: "text" + std::to_string() trips GCC 12's -Wrestrict at -O2.
    items += ",count=";
    items += std::to_string(static_cast<long long>(*channels.rbegin()) + 1);
    items += ",channels=";
    for (const int c : channels) {
        if (c != *channels.begin())
            items += '+';
        items += std::to_string(c);
    }
    return items;
}

std::string hex(int b) {
    char text[8];
    snprintf(text, sizeof text, "0x%02x", b);
    return text;
}

// Appended: when several processes of one run replay, the first to differ is read.
void write_report(const Replay &r) {
    if (r.report_path.empty() || !r.mismatch)
        return;
    const int fd = open(r.report_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string line = r.mismatch_text + "\n";
    [[maybe_unused]] const ssize_t n = write(fd, line.data(), line.size());
    close(fd);
}

// Keeps the first difference only: what follows it is usually its echo.
void mismatch(Replay &r, TavCiSimReplayMismatch m, std::string text) {
    if (r.mismatch)
        return;
    r.mismatch_text = std::move(text);
    m.text = r.mismatch_text.c_str();
    r.mismatch = m;
    write_report(r);
}

// Compares a Send of the program with the one recorded next on its channel.
void compare(Replay &r, int channel, uint64_t number, const Sent &want, const uint8_t *got,
             size_t len) {
    const size_t kept = want.data.size();
    const size_t common = std::min(len, kept);
    size_t at = 0;
    while (at < common && got[at] == want.data[at])
        ++at;
    // Past the snap length only the length can be compared.
    if (at == common && len == want.length)
        return;
    if (at == common)
        at = std::min<uint64_t>(len, want.length);
    const int expected = at < kept ? want.data[at] : -1;
    const int sent = at < len ? got[at] : -1;
    const std::string had = at < kept ? hex(expected)
                            : at < want.length
                                ? "a byte past the snap length"
                                : "the end of its " + std::to_string(want.length) + " bytes";
    const std::string is =
        at < len ? hex(sent) : "the end of its " + std::to_string(len) + " bytes";
    mismatch(r, {want.call, number, channel, static_cast<int64_t>(at), expected, sent, nullptr},
             "call " + std::to_string(want.call) + " (Send " + std::to_string(number) +
                 " on channel " + std::to_string(channel) + "): byte " + std::to_string(at) +
                 " is " + is + ", the capture has " + had);
}

// A buffer the kernel could not use fails as it would, and takes no turn.
bool bad_buffer(const void *buf, size_t len, ssize_t *result) {
    if (buf != nullptr || len == 0)
        return false;
    *result = -1;
    errno = EFAULT;
    return true;
}

// ---- The state the processes of a replay share ---------------------------
//
// Lines of text, appended under a lock: "claim PID INDEX" (live process PID
// answers for recorded process INDEX), "done PID CALL" (it used up record
// CALL), "extra PID CHANNEL" (it sent beyond the capture there). Record locks
// are the process's own, so they keep apart a parent and a child that share
// the descriptor.

// A descriptor kept through the program's run never takes 0, 1 or 2: the
// preloaded adapter opens it before main(), when a program given a closed
// standard stream still has that number free for its own use.
int above_standard(int fd) {
    if (fd < 0 || fd > 2)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

bool lock_state(int fd, short type) {
    struct flock l = {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    while (fcntl(fd, F_SETLKW, &l) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

void append_state(int fd, const std::string &line) {
    if (fd < 0 || !lock_state(fd, F_WRLCK))
        return;
    if (lseek(fd, 0, SEEK_END) >= 0) [[maybe_unused]]
        const ssize_t n = write(fd, line.data(), line.size());
    lock_state(fd, F_UNLCK);
}

struct StateLine {
    std::string what;
    long long pid, value;
};

// Every line; the caller holds the lock.
std::vector<StateLine> read_state(int fd) {
    std::vector<StateLine> lines;
    std::string text;
    char chunk[4096];
    off_t at = 0;
    for (ssize_t n; (n = pread(fd, chunk, sizeof chunk, at)) > 0; at += n)
        text.append(chunk, static_cast<size_t>(n));
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
        char what[8];
        long long pid, value;
        if (sscanf(text.c_str() + from, "%7s %lld %lld", what, &pid, &value) == 3)
            lines.push_back({what, pid, value});
    }
    return lines;
}

// Drops record call of process p, as used up, counting it as the program's.
void use_up(Process &p, uint64_t call) {
    for (auto &[channel, plan] : p.channels) {
        for (auto it = plan.replies.begin(); it != plan.replies.end(); ++it)
            if (it->call == call) {
                ++(it->kind == Call::Recv ? plan.recvs_made : plan.ioctls_made);
                plan.replies.erase(it);
                return;
            }
        for (auto it = plan.sends.begin(); it != plan.sends.end(); ++it)
            if (it->call == call) {
                ++plan.sends_made;
                plan.sends.erase(it);
                return;
            }
    }
}

// Chooses the recorded process this one answers for: the one it answered for
// before it executed a new image, else (when it may take one) the first no
// other process took. Returns whether it chose.
bool choose(Replay &r, bool may_take) {
    const pid_t me = getpid();
    r.current = kNone;
    r.unrecorded.clear();
    if (r.state < 0 || !lock_state(r.state, F_WRLCK)) {
        if (!may_take)
            return false;
        r.chosen_by = me;
        r.current = r.processes.empty() ? kNone : 0;
        return true;
    }
    const std::vector<StateLine> lines = read_state(r.state);
    std::set<long long> taken;
    for (const StateLine &l : lines)
        if (l.what == "claim") {
            taken.insert(l.value);
            if (l.pid == me && l.value >= 0 && static_cast<size_t>(l.value) < r.processes.size())
                r.current = static_cast<size_t>(l.value);
        }
    if (r.current == kNone && !may_take) {
        lock_state(r.state, F_UNLCK);
        return false;
    }
    r.chosen_by = me;
    if (r.current != kNone) {
        // The same process in a new image: what the old one used up stays used.
        Process &p = r.processes[r.current];
        for (const StateLine &l : lines)
            if (l.pid == me && l.what == "done")
                use_up(p, static_cast<uint64_t>(l.value));
            else if (l.pid == me && l.what == "extra")
                ++p.channels[static_cast<int>(l.value)].sends_made;
    } else {
        for (size_t i = 0; i < r.processes.size(); ++i)
            if (taken.count(static_cast<long long>(i)) == 0) {
                r.current = i;
                break;
            }
        const std::string line =
            "claim " + std::to_string(me) + " " +
            std::to_string(r.current == kNone ? -1LL : static_cast<long long>(r.current)) + "\n";
        if (lseek(r.state, 0, SEEK_END) >= 0) [[maybe_unused]]
            const ssize_t n = write(r.state, line.data(), line.size());
    }
    lock_state(r.state, F_UNLCK);
    return true;
}

// "the 2nd", for the processes of a capture.
std::string ordinal(size_t n) {
    const char *suffix = n % 100 / 10 == 1 ? "th"
                         : n % 10 == 1     ? "st"
                         : n % 10 == 2     ? "nd"
                         : n % 10 == 3     ? "rd"
                                           : "th";
    return std::to_string(n) + suffix;
}

// Chooses, at a process's first call, whom it answers for; false without a replay.
bool chosen(Replay &r, int channel) {
    if (!r.loaded)
        return false;
    if (r.chosen_by == getpid())
        return true;
    choose(r, true);
    if (r.current == kNone && r.strict)
        mismatch(
            r, {0, 0, channel, -1, -1, -1, nullptr},
            "process " + std::to_string(getpid()) + " is the " + ordinal(r.processes.size() + 1) +
                " to use the adapter, but the capture holds the calls of " +
                std::to_string(r.processes.size()) +
                (r.processes.size() == 1 ? " process" : " processes") + ": it cannot be judged");
    return true;
}

// The channel's plan in the recorded process this live process answers for.
ChannelPlan *plan_of(int channel) {
    Replay &r = replay();
    if (!chosen(r, channel))
        return nullptr;
    if (r.current == kNone)
        return &r.unrecorded[channel];
    return &r.processes[r.current].channels[channel];
}

void note_used(const Replay &r, uint64_t call) {
    if (r.current != kNone)
        append_state(r.state,
                     "done " + std::to_string(getpid()) + " " + std::to_string(call) + "\n");
}

// A Recv or Ioctl whose recorded bytes do not fit where the program lets the
// driver write: only what fits is written.
void too_small(Replay &r, const char *what, uint64_t number, int channel, const Reply &want,
               uint64_t recorded, uint64_t room) {
    if (!r.strict)
        return;
    const int expected = room < want.data.size() ? want.data[room] : -1;
    mismatch(r, {want.call, 0, channel, static_cast<int64_t>(room), expected, -1, nullptr},
             "call " + std::to_string(want.call) + " (" + what + " " + std::to_string(number) +
                 " on channel " + std::to_string(channel) + "): the capture has " +
                 std::to_string(recorded) + " bytes for its buffer, the program's Length is " +
                 std::to_string(room));
}

void close_state(Replay &r) {
    if (r.state >= 0)
        close(r.state);
    r.state = -1;
}

} // namespace

namespace tavci::sim {

void replay_opening(int channel) {
    Lock lock(mutex);
    chosen(replay(), channel);
}

bool replay_read(int channel, void *buf, size_t len, size_t room, ssize_t *result) {
    Lock lock(mutex);
    Replay &r = replay();
    ChannelPlan *p = plan_of(channel);
    if (p == nullptr)
        return false;
    if (bad_buffer(buf, len, result))
        return true;
    auto it = std::find_if(p->replies.begin(), p->replies.end(),
                           [](const Reply &x) { return x.kind == Call::Recv; });
    if (it == p->replies.end()) {
        *result = -1;
        errno = EAGAIN;
        return true;
    }
    const uint64_t number = ++p->recvs_made;
    if (it->outcome != Outcome::Delivered) {
        // A recorded wait that ran out meets a program that did not wait: nothing there.
        *result = -1;
        errno = it->outcome == Outcome::Failed ? it->err : EAGAIN;
    } else {
        // The count the driver gave, within the program's buffer; bytes past
        // the snap length read as zero.
        const uint64_t count = static_cast<uint64_t>(std::max<int64_t>(it->result, 0));
        if (count > len)
            too_small(r, "Recv", number, channel, *it, count, len);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, len));
        const size_t written = std::min(n, room);
        if (written > 0) {
            memset(buf, 0, written);
            if (!it->data.empty())
                memcpy(buf, it->data.data(), std::min(written, it->data.size()));
        }
        *result = static_cast<ssize_t>(n);
    }
    note_used(r, it->call);
    p->replies.erase(it);
    return true;
}

bool replay_write(int channel, const void *buf, size_t len, ssize_t *result) {
    Lock lock(mutex);
    Replay &r = replay();
    ChannelPlan *p = plan_of(channel);
    if (p == nullptr)
        return false;
    if (bad_buffer(buf, len, result))
        return true;
    const uint64_t number = ++p->sends_made;
    if (p->sends.empty()) {
        if (r.strict && r.current != kNone)
            mismatch(r,
                     {0, number, channel, 0, -1,
                      len > 0 && buf != nullptr ? *static_cast<const uint8_t *>(buf) : -1, nullptr},
                     "Send " + std::to_string(number) + " on channel " + std::to_string(channel) +
                         " is beyond the capture, which has " + std::to_string(number - 1) +
                         " there");
        if (r.current != kNone)
            append_state(r.state, "extra " + std::to_string(getpid()) + " " +
                                      std::to_string(channel) + "\n");
        *result = static_cast<ssize_t>(len);
        return true;
    }
    const Sent want = std::move(p->sends.front());
    p->sends.pop_front();
    note_used(r, want.call);
    if (r.strict)
        compare(r, channel, number, want, static_cast<const uint8_t *>(buf), len);
    // A write that worked took the whole message, whatever its length was then.
    if (want.err != 0) {
        *result = -1;
        errno = want.err;
    } else {
        *result = static_cast<ssize_t>(len);
    }
    return true;
}

bool replay_poll(int channel, int timeout_ms, int *result) {
    Lock lock(mutex);
    Replay &r = replay();
    ChannelPlan *p = plan_of(channel);
    if (p == nullptr)
        return false;
    // A zero-time poll is Create's check of readiness reporting: nothing waits then.
    if (timeout_ms == 0 || p->replies.empty()) {
        *result = 0;
        return true;
    }
    if (p->replies.front().outcome == Outcome::WaitRanOut) {
        ++(p->replies.front().kind == Call::Recv ? p->recvs_made : p->ioctls_made);
        note_used(r, p->replies.front().call);
        p->replies.pop_front();
        *result = 0;
        return true;
    }
    *result = 1;
    return true;
}

bool replay_control(int channel, void *arg, uint64_t length, int *result) {
    Lock lock(mutex);
    Replay &r = replay();
    ChannelPlan *p = plan_of(channel);
    if (p == nullptr)
        return false;
    auto it = std::find_if(p->replies.begin(), p->replies.end(), [](const Reply &x) {
        return x.kind == Call::Ioctl && x.outcome != Outcome::WaitRanOut;
    });
    if (it == p->replies.end())
        return false;
    const uint64_t number = ++p->ioctls_made;
    if (it->outcome == Outcome::Failed) {
        *result = -1;
        errno = it->err;
    } else {
        // The program's Length bounds what comes back: the library passes the
        // buffer on without it, and the capture may be another program's.
        if (it->data.size() > length)
            too_small(r, "Ioctl", number, channel, *it, it->data.size(), length);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(it->data.size(), length));
        if (arg != nullptr && n > 0)
            memcpy(arg, it->data.data(), n);
        *result = static_cast<int>(it->result);
    }
    note_used(r, it->call);
    p->replies.erase(it);
    return true;
}

void replay_reset() {
    Lock lock(mutex);
    Replay next;
    next.report_path = replay().report_path;
    close_state(replay());
    replay() = std::move(next);
}

void replay_report_to(const char *path) {
    Lock lock(mutex);
    replay().report_path = path != nullptr ? path : "";
}

void replay_state_in(const char *path) {
    Lock lock(mutex);
    state_path() = path != nullptr ? path : "";
}

} // namespace tavci::sim

extern "C" {

int tavci_sim_replay(const char *path, int flags) {
    tavci::capture::Capture capture;
    std::string error;
    if (path == nullptr) {
        Lock lock(mutex);
        load_error() = "no capture file given";
        return -1;
    }
    // The calls of a forking or executing program's other processes are in
    // the files beside it.
    if (!tavci::capture::read_capture_run(path, capture, error)) {
        Lock lock(mutex);
        load_error() = error;
        return -1;
    }
    Replay next;
    next.loaded = true;
    next.strict = (flags & TAVCI_SIM_REPLAY_STRICT) != 0;
    std::set<int> used;
    std::map<uint32_t, size_t> process_of;
    for (size_t i = 0; i < capture.records.size(); ++i) {
        const Record &rec = capture.records[i];
        const auto call = static_cast<Call>(rec.call);
        // Every process the capture shows, also one that never got a channel.
        auto [at, added] = process_of.try_emplace(rec.pid, next.processes.size());
        if (added)
            next.processes.push_back({rec.pid, {}});
        if (rec.channel < 0)
            continue;
        if (rec.channel > kHighestChannel) {
            Lock lock(mutex);
            load_error() = "call " + std::to_string(i + 1) + ": channel " +
                           std::to_string(rec.channel) + " is out of range (0 to " +
                           std::to_string(kHighestChannel) + ")";
            return -1;
        }
        if ((call == Call::Create || call == Call::Open) && rec.status == TAVCI_SUCCESS)
            used.insert(rec.channel);
        if (call != Call::Send && call != Call::Recv && call != Call::Ioctl)
            continue;
        // A transfer's channel is laid out, whatever became of it.
        used.insert(rec.channel);
        ChannelPlan &plan = next.processes[at->second].channels[rec.channel];
        if (call == Call::Send) {
            Sent s;
            if (sent_of(rec, i + 1, &s))
                plan.sends.push_back(std::move(s));
        } else {
            Reply reply;
            if (reply_of(rec, i + 1, &reply))
                plan.replies.push_back(std::move(reply));
        }
    }
    // Processes in the order they began (a merged or concatenated file may hold
    // a child's section after the parent's last call); the file's order breaks ties.
    std::vector<uint64_t> began(next.processes.size(), UINT64_MAX);
    for (const Record &rec : capture.records)
        if (auto at = process_of.find(rec.pid); at != process_of.end())
            began[at->second] = std::min(began[at->second], rec.monotonic_ns);
    std::vector<size_t> order(next.processes.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return began[a] < began[b]; });
    std::vector<Process> sorted;
    for (const size_t i : order)
        sorted.push_back(std::move(next.processes[i]));
    next.processes = std::move(sorted);
    const std::string layout = layout_of(capture, used);
    if (tavci_sim_configure(layout.c_str()) != 0) {
        Lock lock(mutex);
        load_error() = "the capture's host cannot be laid out: " + layout;
        return -1;
    }
    Lock lock(mutex);
    if (!state_path().empty()) {
        next.state = above_standard(open(state_path().c_str(), O_RDWR | O_CLOEXEC));
    } else {
        // One replay in one program: its forked children share this file.
        const char *tmp = getenv("TMPDIR");
        next.state = above_standard(open(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp",
                                         O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
        next.own_state = true;
    }
    // Not a failure: the note on a cut last block, for the caller to pass on.
    load_error() = capture.tail;
    next.report_path = replay().report_path;
    close_state(replay());
    replay() = std::move(next);
    // An executed image of a process that took part goes on where it was.
    if (!replay().own_state)
        choose(replay(), false);
    return 0;
}

const char *tavci_sim_replay_error(void) {
    Lock lock(mutex);
    return load_error().empty() ? nullptr : load_error().c_str();
}

const TavCiSimReplayMismatch *tavci_sim_replay_mismatch(void) {
    Lock lock(mutex);
    return replay().mismatch ? &*replay().mismatch : nullptr;
}

size_t tavci_sim_replay_remaining(void) {
    Lock lock(mutex);
    size_t n = 0;
    for (const Process &p : replay().processes)
        for (const auto &[channel, plan] : p.channels)
            n += plan.replies.size() + plan.sends.size();
    return n;
}

const TavCiSimReplayMismatch *tavci_sim_replay_finish(void) {
    Lock lock(mutex);
    Replay &r = replay();
    // Judged: the recorded process this one answered for; a process that
    // never used the adapter has nothing to answer for.
    if (r.strict && r.chosen_by == getpid() && r.current != kNone && !r.mismatch) {
        // The earliest recorded Send not made, over all channels.
        const Sent *want = nullptr;
        int on = 0;
        uint64_t number = 0;
        for (const auto &[channel, plan] : r.processes[r.current].channels)
            if (!plan.sends.empty() && (want == nullptr || plan.sends.front().call < want->call)) {
                want = &plan.sends.front();
                on = channel;
                number = plan.sends_made + 1;
            }
        if (want != nullptr)
            mismatch(r, {want->call, number, on, -1, -1, -1, nullptr},
                     "call " + std::to_string(want->call) + " (Send " + std::to_string(number) +
                         " on channel " + std::to_string(on) +
                         ") was never made: the program stopped before it");
    }
    return r.mismatch ? &*r.mismatch : nullptr;
}

} // extern "C"
