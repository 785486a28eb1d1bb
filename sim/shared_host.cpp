// SPDX-License-Identifier: MIT
// The host of a shared simulated adapter: a thread of the hosting process
// (a test, or tavci-sim run) serves the driver calls of every other process of
// the run on this process's simulated adapter, which the test drives with the
// tavci_sim_ functions as usual.
//
// The socket lives in a directory of its own (mode 0700) and only takes
// connections from processes of the same user. One thread serves every
// connection in turn; a poll that has to wait is kept until a message arrives
// for it or its time-out passes, in real time. A connection that sends what is
// not a request, or closes in the middle of one, costs one line in the log.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "driver/driver.h"
#include "shared.h"
#include "tavci64-sim.h"

namespace tavci::sim {

namespace {

using wire::Op;
using wire::Reply;
using wire::Request;

// Connections accepted in one round of the host, before it serves the others.
constexpr int kAcceptsPerRound = 64;
// A process that does not take its reply in this time is cut off.
constexpr int kReplySeconds = 5;
// Out of descriptors, the host tries again this often to take connections:
// descriptors of the hosting process may come free other than by a
// connection closing (or its limit be raised again).
constexpr int64_t kRetryUs = 50 * 1000;

struct Process {
    pid_t pid;
    int connections = 0;
    std::set<int> fds; // the simulated driver's descriptors this process holds
    // Descriptors it held when a reset took their channels: their numbers stay
    // taken on the host until it closes them, so they never reach a later channel.
    std::set<int> orphaned;
};

struct Connection {
    int fd;
    pid_t peer; // as the kernel knows it, until the process says
    uint64_t process = 0;
    // A request whose payload goes on in further messages.
    bool assembling = false;
    Request head{};
    std::vector<unsigned char> payload;
    // A poll that waits.
    bool waiting = false;
    Request poll{};
    int64_t deadline_us = 0; // INT64_MAX: none
};

struct Host {
    std::thread thread;
    std::string dir, path;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    std::map<int, Connection> connections;
    std::map<uint64_t, Process> processes;
    uint64_t next_process = 1;
    std::map<int, int> refs;        // processes holding each descriptor
    std::map<int, int> orphan_refs; // and each one a reset took the channel from
    uint64_t resets_seen = 0;
    // Kept for the moment the host runs out of descriptors: closed, it lets
    // the host take a connection only to say it is turned away.
    int reserve = -1;
    // Out of descriptors even so: new connections wait until one closes, or
    // until retry_us, instead of waking the host again and again.
    bool accepting = true;
    bool starved = false; // said so in the log
    int64_t retry_us = 0;
};

std::mutex start_mutex; // start and stop
Host *host = nullptr;
std::atomic<bool> hosting{false};
std::atomic<bool> stopping{false};
std::atomic<pid_t> host_pid{0};
std::atomic<int> wake_fd{-1};
std::atomic<uint64_t> resets{0};
thread_local bool on_host_thread = false;
thread_local int serving_pid = 0;
// Every descriptor of the host, marked by its number, for a child forked from
// the hosting process to close: as many as the descriptor limit allows, in
// zeroed pages that only become memory as descriptors are marked.
unsigned char *host_fds = nullptr;
size_t host_fds_size = 0;
std::atomic<int> highest_fd{-1};
// The soft descriptor limit before the host raised it, and as raised (0: not raised).
rlim_t soft_before = 0, soft_raised = 0;

// What the host has taken in, for host_settle().
std::mutex settle_mutex;
std::condition_variable settled;
std::atomic<uint64_t> settle_asked{0};
uint64_t settle_done = 0;

int64_t now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::atomic_ref<unsigned char> fd_mark(int fd) { return std::atomic_ref(host_fds[fd]); }

// False when the descriptor is beyond what the host can mark.
bool remember_fd(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= host_fds_size)
        return false;
    fd_mark(fd).store(1);
    for (int high = highest_fd.load(); fd > high && !highest_fd.compare_exchange_weak(high, fd);) {
    }
    return true;
}

void forget_fd(int fd) {
    if (fd >= 0 && static_cast<size_t>(fd) < host_fds_size)
        fd_mark(fd).store(0);
}

void close_fd(int fd) {
    forget_fd(fd);
    close(fd);
}

void wake_up() {
    const int fd = wake_fd.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t r = write(fd, &byte, 1); // a full pipe already wakes it
    }
}

__attribute__((format(printf, 2, 3))) void log_as(pid_t pid, const char *format, ...) {
    char line[200];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    const int saved = serving_pid;
    serving_pid = pid;
    serve_note(line);
    serving_pid = saved;
}

bool send_reply(int fd, Reply reply, const unsigned char *data, size_t n) {
    reply.magic = wire::kMagic;
    reply.data = n;
    return wire::send_message(fd, &reply, sizeof reply, data, n);
}

// A reply that passes the process a copy of descriptor fd, which the
// simulated adapter signals when a message is queued for it.
bool send_reply_passing(int conn, Reply reply, int fd) {
    reply.magic = wire::kMagic;
    reply.data = 0;
    iovec iov = {&reply, sizeof reply};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fd);
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t w;
    do {
        w = sendmsg(conn, &msg, MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    return w == static_cast<ssize_t>(sizeof reply);
}

Reply result_of(int64_t r, int err = 0) {
    Reply reply{};
    reply.result = r;
    reply.err = r < 0 ? err : 0;
    return reply;
}

// A descriptor is let go by one process; the channel closes with the last.
void let_go(Host &h, int fd, pid_t pid) {
    const int saved = serving_pid;
    serving_pid = pid;
    auto it = h.refs.find(fd);
    if (it != h.refs.end() && --it->second > 0) {
        log_as(pid, "close %d", shown_number(fd));
    } else {
        if (it != h.refs.end())
            h.refs.erase(it);
        tavci::driver::close_channel(fd);
    }
    serving_pid = saved;
}

// One process lets go of a descriptor a reset took the channel from; the
// host's copy closes with the last.
void let_go_orphan(Host &h, int fd) {
    auto it = h.orphan_refs.find(fd);
    if (it != h.orphan_refs.end() && --it->second > 0)
        return;
    if (it != h.orphan_refs.end())
        h.orphan_refs.erase(it);
    // One the process opened as the reset was taken in is still the adapter's.
    if (!drop_orphan(fd))
        tavci::driver::close_channel(fd);
}

void release_process(Host &h, uint64_t id) {
    auto it = h.processes.find(id);
    if (it == h.processes.end())
        return;
    Process &p = it->second;
    if (!p.fds.empty())
        log_as(p.pid, "process ended; its channels close");
    for (const int fd : p.fds)
        let_go(h, fd, p.pid);
    for (const int fd : p.orphaned)
        let_go_orphan(h, fd);
    h.processes.erase(it);
}

void drop(Host &h, int fd) {
    auto it = h.connections.find(fd);
    if (it == h.connections.end())
        return;
    Connection &c = it->second;
    if (c.assembling)
        log_as(c.peer, "a request was cut off: %zu of its %u bytes came; the connection is closed",
               c.payload.size(), c.head.payload);
    if (c.process != 0) {
        auto p = h.processes.find(c.process);
        if (p != h.processes.end() && --p->second.connections == 0)
            release_process(h, c.process);
    }
    close_fd(fd);
    h.connections.erase(it);
    h.accepting = true;
}

void refuse(Host &h, Connection &c, const char *what, size_t n) {
    log_as(c.peer, "not a request of the shared adapter (%s, %zu bytes); the connection is closed",
           what, n);
    c.assembling = false;
    drop(h, c.fd);
}

// Answers a poll that waits, if it can be answered now; true when it was.
bool answer_poll(Host &h, Connection &c, bool final) {
    int r;
    serving_pid = c.poll.pid;
    const bool answered = serve_poll(c.poll.fd, static_cast<int>(c.poll.arg), final, &r);
    serving_pid = 0;
    if (!answered)
        return false;
    c.waiting = false;
    if (!send_reply(c.fd, result_of(r, errno), nullptr, 0))
        drop(h, c.fd);
    return true;
}

const char *errno_word(int e) { return e == EBADF ? "EBADF" : "EOTHER"; }

// One whole request of connection c.
void serve(Host &h, Connection &c, const Request &q, const std::vector<unsigned char> &payload) {
    const pid_t pid = q.pid > 0 ? q.pid : c.peer;
    const std::string text(payload.begin(), payload.end());
    if (q.op == Op::Hello || q.op == Op::Join || q.op == Op::Fork) {
        if (c.process != 0)
            return refuse(h, c, "a second greeting", sizeof q);
        uint64_t id = h.next_process;
        Reply reply = result_of(0);
        if (q.op == Op::Join) {
            if (h.processes.count(q.process) == 0) {
                reply = result_of(-1, ESRCH);
                id = 0;
            } else {
                id = q.process;
            }
        } else if (q.op == Op::Fork && h.processes.count(q.process) == 0) {
            reply = result_of(-1, ESRCH);
            id = 0;
        } else {
            ++h.next_process;
            Process &p = h.processes[id];
            p.pid = pid;
            if (q.op == Op::Fork) {
                // The child holds what its parent holds, as fork copies descriptors.
                p.fds = h.processes[q.process].fds;
                for (const int fd : p.fds)
                    ++h.refs[fd];
                p.orphaned = h.processes[q.process].orphaned;
                for (const int fd : p.orphaned)
                    ++h.orphan_refs[fd];
            }
        }
        if (id != 0) {
            c.process = id;
            ++h.processes[id].connections;
        }
        reply.process = id;
        if (!send_reply(c.fd, reply, nullptr, 0))
            drop(h, c.fd);
        return;
    }
    if (c.process == 0)
        return refuse(h, c, "no greeting", sizeof q + payload.size());
    Process &p = h.processes[c.process];
    p.pid = pid; // a forked child says who it is with its first call
    c.peer = pid;
    serving_pid = pid;
    const bool owned = p.fds.count(q.fd) != 0;
    std::vector<unsigned char> data;
    Reply reply;
    int64_t r = 0;
    int passed = -1;
    switch (q.op) {
    case Op::Stat: {
        unsigned mode = 0;
        // -1 as itself: an unsigned mode must not turn it into a mode of all ones.
        r = tavci::driver::stat_mode(text.c_str(), &mode) ? int64_t{mode} : int64_t{-1};
        reply = result_of(r, errno);
        break;
    }
    case Op::Open:
        r = serve_open(text.c_str(), static_cast<int>(q.arg));
        reply = result_of(r, errno);
        if (r >= 0) {
            p.fds.insert(static_cast<int>(r));
            h.refs[static_cast<int>(r)] = 1;
            passed = static_cast<int>(r);
        }
        break;
    case Op::Close:
        if (owned) {
            p.fds.erase(q.fd);
            let_go(h, q.fd, pid);
        } else {
            log_as(pid, "close %d", shown_number(q.fd));
            if (p.orphaned.erase(q.fd) != 0)
                let_go_orphan(h, q.fd);
        }
        reply = result_of(0);
        break;
    case Op::Read:
    case Op::Write:
    case Op::Poll:
    case Op::Control:
        if (!owned) {
            // Another process's descriptor is none of this one's.
            static const char *const names[] = {"read", "write", "poll", "ioctl"};
            const int which = static_cast<int>(q.op) - static_cast<int>(Op::Read);
            log_as(pid, "%s %d %lld = %s", names[which], shown_number(q.fd),
                   static_cast<long long>(q.op == Op::Read || q.op == Op::Write ? q.length : q.arg),
                   errno_word(EBADF));
            reply = result_of(-1, EBADF);
        } else if (q.op == Op::Read) {
            if ((q.flags & wire::kNoBuffer) != 0)
                r = tavci::driver::read_channel(q.fd, nullptr, q.length);
            else
                r = serve_read(q.fd, q.length, &data);
            reply = result_of(r, errno);
        } else if (q.op == Op::Write) {
            const bool carried = (q.flags & wire::kNoBuffer) == 0;
            if (carried && payload.size() != q.length)
                return refuse(h, c, "a message of another length than it says", payload.size());
            r = tavci::driver::write_channel(q.fd, carried ? payload.data() : nullptr, q.length);
            reply = result_of(r, errno);
        } else if (q.op == Op::Poll) {
            c.poll = q;
            c.poll.pid = pid;
            // A time-out in ms as poll takes it: past INT_MAX, the longest; below 0, none.
            c.poll.arg = std::clamp<int64_t>(q.arg, -1, INT_MAX);
            c.waiting = true;
            c.deadline_us = c.poll.arg < 0 ? INT64_MAX : now_us() + c.poll.arg * 1000;
            serving_pid = 0;
            answer_poll(h, c, c.poll.arg == 0);
            return;
        } else {
            // The buffer stays in the program; a replay's recorded buffer is written here.
            std::vector<unsigned char> scratch(
                tavci_sim_replay_remaining() > 0 ? std::min<uint64_t>(q.length, 1 << 20) : 0);
            r = tavci::driver::control(q.fd, static_cast<unsigned long>(q.arg),
                                       scratch.empty() ? nullptr : scratch.data(),
                                       scratch.empty() ? q.length : scratch.size());
            reply = result_of(r, errno);
        }
        break;
    case Op::Count: {
        char buf[4096];
        r = tavci::driver::read_channel_count(buf, std::min<uint64_t>(q.length, sizeof buf));
        reply = result_of(r, errno);
        if (r > 0)
            data.assign(buf, buf + r);
        break;
    }
    case Op::Alloc: {
        const int err = serve_alloc();
        reply = result_of(err == 0 ? 0 : -1, err);
        break;
    }
    case Op::Channel: reply = result_of(owned ? tavci_sim_descriptor_channel(q.fd) : -1); break;
    case Op::Number: reply = result_of(owned ? tavci_sim_descriptor_number(q.fd) : -1); break;
    case Op::Note:
        serve_note(text.substr(0, 160).c_str());
        serving_pid = 0;
        return;
    default: break;
    }
    serving_pid = 0;
    if (passed >= 0 ? !send_reply_passing(c.fd, reply, passed)
                    : !send_reply(c.fd, reply, data.data(), data.size()))
        drop(h, c.fd);
}

// One message from connection c: false when there is no other to read now.
bool take_message(Host &h, Connection &c) {
    // One more byte than a message may have, to tell one that is too long.
    static std::unique_ptr<unsigned char[]> buffer(new unsigned char[wire::kChunk + 1]);
    unsigned char *message = buffer.get();
    const ssize_t n = recv(c.fd, message, wire::kChunk + 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return false;
    if (n <= 0) {
        drop(h, c.fd);
        return false;
    }
    const auto size = static_cast<size_t>(n);
    const char *wrong = nullptr;
    if (c.waiting) {
        wrong = "a request while a poll waits";
    } else if (c.assembling) {
        c.payload.insert(c.payload.end(), message, message + n);
        if (c.payload.size() > c.head.payload)
            wrong = "more bytes than the request said";
    } else {
        Request q;
        if (size < sizeof q || size > wire::kChunk) {
            wrong = "a message of the wrong size";
        } else {
            memcpy(&q, message, sizeof q);
            if (q.magic != wire::kMagic || q.op < Op::Hello || q.op > Op::Last ||
                q.payload > wire::kMaxPayload || size - sizeof q > q.payload)
                wrong = "an unknown header";
        }
        if (wrong != nullptr) {
            refuse(h, c, wrong, size);
            return false;
        }
        c.head = q;
        c.payload.assign(message + sizeof q, message + n);
        c.assembling = true;
    }
    if (wrong != nullptr) {
        refuse(h, c, wrong, size);
        return false;
    }
    if (c.payload.size() == c.head.payload) {
        c.assembling = false;
        std::vector<unsigned char> payload = std::move(c.payload);
        c.payload.clear();
        const int fd = c.fd;
        serve(h, c, c.head, payload);
        return h.connections.count(fd) != 0;
    }
    return true;
}

void keep_reserve(Host &h) {
    h.reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (h.reserve >= 0 && !remember_fd(h.reserve)) {
        close(h.reserve);
        h.reserve = -1;
    }
}

bool peer_of(int fd, ucred *cred) {
    socklen_t len = sizeof *cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) == 0;
}

// A connection the host cannot keep is told so (its greeting is answered
// with EMFILE, which the process takes as a refusal of that call alone).
void turn_away(int fd, pid_t pid) {
    log_as(pid, "out of descriptors: a connection was turned away");
    // Its greeting, if it came, is taken first: a socket closed on what it did
    // not read resets the other end before the answer is read there. One that
    // has not come is not waited for (a crowd of connections that never speak
    // would hold up every other process); closed on, the process takes that
    // as the same refusal.
    Request q;
    recv(fd, &q, sizeof q, MSG_DONTWAIT);
    Reply reply = result_of(-1, EMFILE);
    send_reply(fd, reply, nullptr, 0);
    close(fd);
}

// False when there is no other connection to take now.
bool accept_one(Host &h) {
    int fd = accept4(h.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && h.reserve >= 0) {
        close_fd(h.reserve);
        h.reserve = -1;
        fd = accept4(h.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        const int err = errno;
        if (fd >= 0) {
            ucred cred{};
            peer_of(fd, &cred); // its pid only names it in the log
            turn_away(fd, cred.pid);
        }
        keep_reserve(h);
        if (fd >= 0)
            return true;
        errno = err;
    }
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
            if (!h.starved)
                log_as(getpid(), "out of descriptors: new processes wait until one ends");
            h.starved = true;
            h.accepting = false;
            h.retry_us = now_us() + kRetryUs;
        }
        return false;
    }
    ucred cred{};
    if (!peer_of(fd, &cred) || cred.uid != geteuid()) {
        log_as(cred.pid, "a process of user %u was turned away", static_cast<unsigned>(cred.uid));
        close(fd);
        return true;
    }
    if (!remember_fd(fd)) {
        turn_away(fd, cred.pid);
        return true;
    }
    h.starved = false;
    const timeval limit = {kReplySeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    Connection &c = h.connections[fd];
    c.fd = fd;
    c.peer = cred.pid;
    return true;
}

// Every descriptor the simulated driver had is gone: so is every process's hold on one.
void forget_descriptors(Host &h) {
    for (const auto &[fd, holders] : h.refs)
        h.orphan_refs[fd] += holders;
    h.refs.clear();
    for (auto &[id, p] : h.processes) {
        p.orphaned.insert(p.fds.begin(), p.fds.end());
        p.fds.clear();
    }
}

void run(Host &h) {
    on_host_thread = true;
    keep_reserve(h);
    std::vector<pollfd> fds;
    std::vector<int> ready;
    while (!stopping.load()) {
        if (h.reserve < 0)
            keep_reserve(h);
        if (!h.accepting && now_us() >= h.retry_us)
            h.accepting = true;
        fds.assign({{h.wake[0], POLLIN, 0}, {h.accepting ? h.listen_fd : -1, POLLIN, 0}});
        int64_t deadline = h.accepting ? INT64_MAX : h.retry_us;
        for (const auto &[fd, c] : h.connections) {
            fds.push_back({fd, POLLIN, 0});
            if (c.waiting)
                deadline = std::min(deadline, c.deadline_us);
        }
        int timeout = -1;
        if (deadline != INT64_MAX)
            timeout = static_cast<int>(
                std::clamp<int64_t>((deadline - now_us() + 999) / 1000, 0, INT_MAX));
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            break;
        const uint64_t asked = settle_asked.load();
        if ((fds[0].revents & POLLIN) != 0) {
            char drain[64];
            while (read(h.wake[0], drain, sizeof drain) > 0) {
            }
        }
        if (const uint64_t n = resets.load(); n != h.resets_seen) {
            h.resets_seen = n;
            forget_descriptors(h);
        }
        // Ended processes first: what they held is free for the requests of this
        // round. Their last messages are still served.
        ready.clear();
        for (size_t i = 2; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLHUP | POLLERR)) != 0) {
                for (auto it = h.connections.find(fds[i].fd);
                     it != h.connections.end() && take_message(h, it->second);
                     it = h.connections.find(fds[i].fd)) {
                }
                drop(h, fds[i].fd);
            } else if (fds[i].revents != 0) {
                ready.push_back(fds[i].fd);
            }
        }
        for (const int fd : ready)
            if (auto it = h.connections.find(fd); it != h.connections.end())
                take_message(h, it->second);
        if ((fds[1].revents & POLLIN) != 0)
            for (int n = 0; n < kAcceptsPerRound && accept_one(h); ++n) {
            }
        const int64_t now = now_us();
        std::vector<int> waiting;
        for (const auto &[fd, c] : h.connections)
            if (c.waiting)
                waiting.push_back(fd);
        for (const int fd : waiting)
            if (auto it = h.connections.find(fd); it != h.connections.end())
                answer_poll(h, it->second, now >= it->second.deadline_us);
        {
            std::lock_guard lock(settle_mutex);
            settle_done = asked;
        }
        settled.notify_all();
    }
    std::vector<int> all;
    for (const auto &[fd, c] : h.connections)
        all.push_back(fd);
    for (const int fd : all)
        drop(h, fd);
    if (h.reserve >= 0)
        close_fd(h.reserve);
}

void remove_rendezvous(Host &h) {
    if (!h.path.empty())
        unlink(h.path.c_str());
    if (!h.dir.empty())
        rmdir(h.dir.c_str());
}

// A child forked from the hosting process holds no part of the host.
void after_fork_in_child() {
    // The programs a test starts have the descriptor limit it had before it hosted.
    if (rlimit limit{}; soft_raised != 0 && getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
                        limit.rlim_cur == soft_raised) {
        limit.rlim_cur = soft_before;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (!hosting.load())
        return;
    for (int fd = 0, high = highest_fd.load(); fd <= high; ++fd)
        if (fd_mark(fd).exchange(0) != 0)
            close(fd);
    drop_descriptors();
    wake_fd.store(-1);
    hosting.store(false);
    host = nullptr; // the parent's; its thread is not here
    new (&start_mutex) std::mutex();
    new (&settle_mutex) std::mutex();
    client_hosted_fork();
}

// The rendezvous goes with the process that made it, however it exits.
void at_exit() {
    if (hosting.load() && host != nullptr && host_pid.load() == getpid())
        remove_rendezvous(*host);
}

} // namespace

int log_pid() {
    if (serving_pid != 0)
        return serving_pid;
    return hosting.load(std::memory_order_relaxed) ? host_pid.load(std::memory_order_relaxed) : 0;
}

void adapter_changed(bool reset) {
    if (reset)
        resets.fetch_add(1);
    wake_up();
}

void host_settle() {
    if (!hosting.load(std::memory_order_relaxed) || on_host_thread)
        return;
    const uint64_t target = settle_asked.fetch_add(1) + 1;
    wake_up();
    std::unique_lock lock(settle_mutex);
    // Bounded: a host stuck in a responder must not hang the test as well.
    settled.wait_for(lock, std::chrono::seconds(kReplySeconds),
                     [&] { return settle_done >= target || !hosting.load(); });
}

} // namespace tavci::sim

using namespace tavci::sim;

extern "C" {

int tavci_sim_host_start(void) {
    std::lock_guard lock(start_mutex);
    if (host != nullptr)
        return 0;
    static std::once_flag once;
    std::call_once(once, [] {
        // Every process and thread of a run has a connection: as many as the
        // descriptor limit allows, which is raised as far as it may be.
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            soft_before = limit.rlim_cur;
            limit.rlim_cur = limit.rlim_max;
            if (setrlimit(RLIMIT_NOFILE, &limit) == 0)
                soft_raised = limit.rlim_cur;
        }
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
            host_fds_size = static_cast<size_t>(std::min<rlim_t>(limit.rlim_max, INT_MAX));
        host_fds = static_cast<unsigned char *>(calloc(std::max<size_t>(host_fds_size, 1), 1));
        if (host_fds == nullptr)
            host_fds_size = 0;
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
        atexit(at_exit);
    });
    auto *h = new Host;
    const char *tmp = getenv("TMPDIR");
    // The socket's path must fit a socket address.
    std::string dir = tmp != nullptr && tmp[0] == '/' && strlen(tmp) < 64 ? tmp : "/tmp";
    dir += "/tavci-sim.XXXXXX";
    int err = 0;
    if (mkdtemp(dir.data()) == nullptr) {
        err = errno;
        delete h;
        return err;
    }
    h->dir = dir;
    h->path = dir + "/sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, h->path.c_str(), h->path.size() + 1);
    h->listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (h->listen_fd < 0 || chmod(dir.c_str(), 0700) != 0 ||
        bind(h->listen_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(h->listen_fd, SOMAXCONN) != 0 || pipe2(h->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        err = errno;
        if (h->listen_fd >= 0)
            close(h->listen_fd);
        remove_rendezvous(*h);
        delete h;
        return err;
    }
    for (const int fd : {h->listen_fd, h->wake[0], h->wake[1]})
        remember_fd(fd);
    if (setenv(kSharedVariable, h->path.c_str(), 1) != 0) {
        err = errno;
        for (const int fd : {h->listen_fd, h->wake[0], h->wake[1]})
            close_fd(fd);
        remove_rendezvous(*h);
        delete h;
        return err;
    }
    client_hosting(h->path.c_str());
    host = h;
    host_pid.store(getpid());
    wake_fd.store(h->wake[1]);
    stopping.store(false);
    hosting.store(true);
    h->thread = std::thread([h] { run(*h); });
    return 0;
}

void tavci_sim_host_stop(void) {
    // The host's own thread (a responder's call) cannot wait for itself to end.
    if (on_host_thread)
        return;
    std::lock_guard lock(start_mutex);
    Host *h = host;
    if (h == nullptr)
        return;
    stopping.store(true);
    wake_up();
    h->thread.join();
    hosting.store(false);
    wake_fd.store(-1);
    for (const int fd : {h->listen_fd, h->wake[0], h->wake[1]})
        close_fd(fd);
    remove_rendezvous(*h);
    if (const char *v = getenv(kSharedVariable); v != nullptr && h->path == v)
        unsetenv(kSharedVariable);
    host = nullptr;
    delete h;
    { std::lock_guard done(settle_mutex); }
    settled.notify_all();
}

const char *tavci_sim_host_socket(void) {
    std::lock_guard lock(start_mutex);
    return host != nullptr ? host->path.c_str() : nullptr;
}

} // extern "C"
