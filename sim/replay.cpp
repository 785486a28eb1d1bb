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

// No driver has more channels; the library's search for a free channel walks
// down from the highest, so a corrupt number would make every Create crawl.
constexpr int kHighestChannel = 65535;

// How a recorded Recv or Ioctl that reached the driver ended.
enum class Outcome {
    Delivered,  // Recv: a message; Ioctl: the request's result
    WaitRanOut, // the poll before it returned 0
    Failed,     // the read or the request failed with err
};

struct Reply {
    Call call; // Recv or Ioctl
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
    uint64_t sends_made = 0;
};

struct Replay {
    bool loaded = false;
    bool strict = false;
    bool opened = false;
    std::map<int, ChannelPlan> channels;
    std::optional<TavCiSimReplayMismatch> mismatch;
    std::string mismatch_text;
    std::string report_path;
    pid_t report_pid = 0; // a forked child's findings are its own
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

// The errno a failed transfer had, or fallback where none was recorded.
int recorded_errno(const Record &r, int fallback) {
    return r.errno_value > 0 ? r.errno_value : fallback;
}

// What a recorded reply or send does at the driver; false for calls the
// library answered without it (a null handle).
bool reply_of(const Record &r, Reply *out) {
    out->call = static_cast<Call>(r.call);
    out->result = r.result;
    out->err = 0;
    out->data.assign(r.data.begin(), r.data.end());
    // The control request sees no length: no more than the recorded Length comes back.
    if (out->call == Call::Ioctl && out->data.size() > r.length)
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
    if (r.report_path.empty() || !r.mismatch || getpid() != r.report_pid)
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

ChannelPlan *plan_of(int channel) {
    Replay &r = replay();
    if (!r.loaded)
        return nullptr;
    return &r.channels[channel];
}

} // namespace

namespace tavci::sim {

void replay_opened() {
    Lock lock(mutex);
    replay().opened = replay().loaded;
}

bool replay_read(int channel, void *buf, size_t len, ssize_t *result) {
    Lock lock(mutex);
    ChannelPlan *p = plan_of(channel);
    if (p == nullptr)
        return false;
    if (bad_buffer(buf, len, result))
        return true;
    auto it = std::find_if(p->replies.begin(), p->replies.end(),
                           [](const Reply &x) { return x.call == Call::Recv; });
    if (it == p->replies.end()) {
        *result = -1;
        errno = EAGAIN;
        return true;
    }
    if (it->outcome != Outcome::Delivered) {
        // A recorded wait that ran out meets a program that did not wait: nothing there.
        *result = -1;
        errno = it->outcome == Outcome::Failed ? it->err : EAGAIN;
    } else {
        // The count the driver gave; bytes past the snap length read as zero.
        const size_t n =
            std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(it->result, 0)), len);
        if (n > 0 && buf != nullptr) {
            memset(buf, 0, n);
            if (!it->data.empty())
                memcpy(buf, it->data.data(), std::min(n, it->data.size()));
        }
        *result = static_cast<ssize_t>(n);
    }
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
        if (r.strict)
            mismatch(r,
                     {0, number, channel, 0, -1,
                      len > 0 && buf != nullptr ? *static_cast<const uint8_t *>(buf) : -1, nullptr},
                     "Send " + std::to_string(number) + " on channel " + std::to_string(channel) +
                         " is beyond the capture, which has " + std::to_string(number - 1) +
                         " there");
        *result = static_cast<ssize_t>(len);
        return true;
    }
    const Sent want = std::move(p->sends.front());
    p->sends.pop_front();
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
    ChannelPlan *p = plan_of(channel);
    if (p == nullptr)
        return false;
    // A zero-time poll is Create's check of readiness reporting: nothing waits then.
    if (timeout_ms == 0 || p->replies.empty()) {
        *result = 0;
        return true;
    }
    if (p->replies.front().outcome == Outcome::WaitRanOut) {
        p->replies.pop_front();
        *result = 0;
        return true;
    }
    *result = 1;
    return true;
}

bool replay_control(int channel, void *arg, int *result) {
    Lock lock(mutex);
    ChannelPlan *p = plan_of(channel);
    if (p == nullptr)
        return false;
    auto it = std::find_if(p->replies.begin(), p->replies.end(), [](const Reply &x) {
        return x.call == Call::Ioctl && x.outcome != Outcome::WaitRanOut;
    });
    if (it == p->replies.end())
        return false;
    if (it->outcome == Outcome::Failed) {
        *result = -1;
        errno = it->err;
    } else {
        if (arg != nullptr && !it->data.empty())
            memcpy(arg, it->data.data(), it->data.size());
        *result = static_cast<int>(it->result);
    }
    p->replies.erase(it);
    return true;
}

void replay_reset() {
    Lock lock(mutex);
    Replay next;
    next.report_path = replay().report_path;
    next.report_pid = replay().report_pid;
    replay() = std::move(next);
}

void replay_report_to(const char *path) {
    Lock lock(mutex);
    replay().report_path = path != nullptr ? path : "";
    replay().report_pid = getpid();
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
    if (!tavci::capture::read_capture_file(path, capture, error)) {
        Lock lock(mutex);
        load_error() = error;
        return -1;
    }
    Replay next;
    next.loaded = true;
    next.strict = (flags & TAVCI_SIM_REPLAY_STRICT) != 0;
    std::set<int> used;
    for (size_t i = 0; i < capture.records.size(); ++i) {
        const Record &rec = capture.records[i];
        const auto call = static_cast<Call>(rec.call);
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
        if (call == Call::Send) {
            Sent s;
            if (sent_of(rec, i + 1, &s))
                next.channels[rec.channel].sends.push_back(std::move(s));
        } else if (call == Call::Recv || call == Call::Ioctl) {
            Reply reply;
            if (reply_of(rec, &reply))
                next.channels[rec.channel].replies.push_back(std::move(reply));
        }
    }
    for (const auto &[channel, plan] : next.channels)
        used.insert(channel);
    const std::string layout = layout_of(capture, used);
    if (tavci_sim_configure(layout.c_str()) != 0) {
        Lock lock(mutex);
        load_error() = "the capture's host cannot be laid out: " + layout;
        return -1;
    }
    Lock lock(mutex);
    load_error().clear();
    next.report_path = replay().report_path;
    next.report_pid = replay().report_pid;
    replay() = std::move(next);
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
    for (const auto &[channel, plan] : replay().channels)
        n += plan.replies.size() + plan.sends.size();
    return n;
}

const TavCiSimReplayMismatch *tavci_sim_replay_finish(void) {
    Lock lock(mutex);
    Replay &r = replay();
    if (r.strict && r.opened && !r.mismatch) {
        // The earliest recorded Send not made, over all channels.
        const Sent *want = nullptr;
        int on = 0;
        uint64_t number = 0;
        for (const auto &[channel, plan] : r.channels)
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
