// SPDX-License-Identifier: MIT
// A process of a shared run: its driver calls go to the adapter that another
// process hosts (shared_host.cpp), over the socket TAVCI_SIM_SHARED names.
//
// The process connects on its first call, and stays connected while it holds
// a channel (a process that holds none keeps no descriptor of the adapter's). Each thread's call
// takes a connection of its own for the time of the request (a Recv that waits must not hold up a
// Send in another thread), so the process has as many as ran at once; the host knows them as one
// process. A child forked without exec gets a connection of its own before it starts, and with it a
// copy of its parent's channels, as descriptors are copied by fork. The connections are closed on
// exec and when the process ends, however it ends: the host then closes the
// process's channels.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "shared.h"

namespace tavci::sim {

namespace {

using wire::Op;
using wire::Reply;
using wire::Request;

enum Mode { Undecided, Local, Remote };

// Idle connections a process keeps for its next calls; one more is closed.
constexpr size_t kIdleKept = 8;

struct Client {
    std::mutex mutex;
    std::string path;
    pid_t pid = 0;
    uint64_t process = 0;  // the host's number for this process, 0 before it connected
    std::vector<int> idle; // connections no call is using
    std::vector<int> all;
    std::set<int> fds;       // channel descriptors this process holds
    std::vector<int> untold; // closes the host has not been told of yet (its numbers)
    // Each is this process's copy of the host's descriptor (which the host's
    // adapter signals), under the number the host knows it by.
    std::map<int, int> host_fd;
    int calls = 0;      // calls under way
    bool gone = false;  // the host went away (or never was): every call fails at once
    int forked_fd = -1; // the connection prepared for a child about to be forked
    uint64_t forked_process = 0;
};

std::atomic<int> mode{Undecided};
Client &state() {
    static Client *c = new Client; // outlives static destructors that may still close channels
    return *c;
}

// The host's socket is only used where the directory holding it is this
// user's alone and the socket is this user's: no other user can listen there.
bool private_socket(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return false;
    struct stat dir, sock;
    const std::string parent = path.substr(0, slash);
    return lstat(parent.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) && dir.st_uid == geteuid() &&
           (dir.st_mode & 077) == 0 && lstat(path.c_str(), &sock) == 0 && S_ISSOCK(sock.st_mode) &&
           sock.st_uid == geteuid();
}

// Once, on standard error: the run's adapter can no longer be reached.
void lost(Client &c, const char *why) {
    if (c.gone)
        return;
    c.gone = true;
    fprintf(stderr, "libtavci64-sim: the shared adapter at %s %s; every channel call fails now\n",
            c.path.c_str(), why);
}

} // namespace

namespace wire {

bool send_message(int fd, const void *head, size_t head_size, const void *payload, size_t n) {
    iovec iov[2] = {{const_cast<void *>(head), head_size},
                    {const_cast<void *>(payload), std::min(n, kChunk - head_size)}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n > 0 ? 2 : 1;
    size_t at = n > 0 ? iov[1].iov_len : 0;
    for (;;) {
        ssize_t w;
        do {
            w = sendmsg(fd, &msg, MSG_NOSIGNAL);
        } while (w < 0 && errno == EINTR);
        if (w < 0)
            return false;
        if (at == n)
            return true;
        iov[0] = {const_cast<char *>(static_cast<const char *>(payload)) + at,
                  std::min(n - at, kChunk)};
        msg.msg_iovlen = 1;
        at += iov[0].iov_len;
    }
}

} // namespace wire

namespace {

// One message; a descriptor it passes is stored at passed, or closed when the
// call expects none.
ssize_t recv_one(int fd, void *buf, size_t len, int *passed = nullptr) {
    iovec iov = {buf, len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t r;
    do {
        r = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (r < 0 && errno == EINTR);
    for (cmsghdr *c = r >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c != nullptr;
         c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
            int got;
            memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
            if (passed != nullptr && *passed < 0)
                *passed = got;
            else
                close(got);
        }
    }
    return r;
}

// One request and its reply on connection fd; false when the host is gone.
bool exchange(int fd, const Request &request, const void *payload, size_t n, Reply *reply,
              std::vector<unsigned char> *data, int *passed = nullptr) {
    if (!wire::send_message(fd, &request, sizeof request, payload, n))
        return false;
    if (request.op == Op::Note)
        return true;
    // Each thread's calls take their replies in a buffer of its own, made once.
    thread_local std::unique_ptr<unsigned char[]> message(new unsigned char[wire::kChunk]);
    ssize_t r = recv_one(fd, message.get(), wire::kChunk, passed);
    if (r < static_cast<ssize_t>(sizeof *reply))
        return false;
    memcpy(reply, message.get(), sizeof *reply);
    // No more data than the call has room for: a read's capacity, the count's.
    const uint64_t room = request.op == Op::Read || request.op == Op::Count ? request.length : 0;
    if (reply->magic != wire::kMagic || reply->data > room)
        return false;
    std::vector<unsigned char> bytes(message.get() + sizeof *reply, message.get() + r);
    while (bytes.size() < reply->data) {
        r = recv_one(fd, message.get(), wire::kChunk);
        if (r <= 0)
            return false;
        bytes.insert(bytes.end(), message.get(), message.get() + r);
    }
    if (bytes.size() != reply->data)
        return false;
    if (data != nullptr)
        *data = std::move(bytes);
    return true;
}

Request request_of(Op op, const Client &c) {
    Request r{};
    r.magic = wire::kMagic;
    r.op = op;
    r.pid = c.pid;
    return r;
}

// Out of descriptors, here or in the host: a refusal of one call, not the end.
bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS; }

// A new connection to the host, introduced as this process (or, for Fork, as
// the child of it about to be made); -1 when the host cannot be reached, and
// then *refused tells whether only this connection was refused, for want of
// descriptors (the host stays). Called with the client's lock held.
int connect_as(Client &c, Op op, uint64_t *process, bool *refused) {
    *refused = false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (c.path.size() >= sizeof address.sun_path || !private_socket(c.path)) {
        lost(c, "is not a private socket of this user");
        return -1;
    }
    memcpy(address.sun_path, c.path.c_str(), c.path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *refused = out_of_descriptors(errno);
        return -1;
    }
    int r;
    do {
        r = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    } while (r < 0 && errno == EINTR);
    Request hello = request_of(op, c);
    hello.process = c.process;
    Reply reply{};
    // A host out of descriptors answers the greeting with EMFILE and closes:
    // its answer is read even when the greeting found it gone.
    if (r == 0) {
        wire::send_message(fd, &hello, sizeof hello, nullptr, 0);
        if (recv_one(fd, &reply, sizeof reply) != sizeof reply || reply.magic != wire::kMagic ||
            reply.data != 0)
            reply = Reply{};
    }
    if (reply.magic == wire::kMagic && reply.result >= 0) {
        *process = reply.process;
        return fd;
    }
    // Taken in and dropped before an answer, the connection was turned away
    // too; were the host gone, the next call's connect would say so.
    *refused = r == 0 && (reply.magic != wire::kMagic || out_of_descriptors(reply.err));
    close(fd);
    if (!*refused)
        lost(c, "cannot be reached");
    return -1;
}

// A connection for one call, with the closes the host is yet to be told of
// in *untold; -1 when the host is gone or, with *refused set, when this call
// found no descriptor for one.
int take_connection(bool *refused, std::vector<int> *untold) {
    Client &c = state();
    std::lock_guard lock(c.mutex);
    *refused = false;
    if (c.gone)
        return -1;
    int fd = -1;
    if (!c.idle.empty()) {
        fd = c.idle.back();
        c.idle.pop_back();
    } else {
        uint64_t process = c.process;
        fd = connect_as(c, c.process == 0 ? Op::Hello : Op::Join, &process, refused);
        if (fd < 0)
            return -1;
        c.process = process;
        c.all.push_back(fd);
    }
    ++c.calls;
    untold->swap(c.untold);
    return fd;
}

// Called with the client's lock held.
void disconnect_if_idle(Client &c) {
    if (!c.fds.empty() || c.calls != 0)
        return;
    for (const int conn : c.all)
        close(conn);
    c.all.clear();
    c.idle.clear();
    c.untold.clear(); // the host closes what the process held as it goes
    c.process = 0;
}

void give_back(int fd, bool working) {
    Client &c = state();
    std::lock_guard lock(c.mutex);
    --c.calls;
    if (working && c.idle.size() < kIdleKept) {
        c.idle.push_back(fd);
    } else if (working) {
        // The calls of many threads at once leave no more connections than a few.
        close(fd);
        c.all.erase(std::remove(c.all.begin(), c.all.end(), fd), c.all.end());
    } else {
        close(fd);
        c.all.erase(std::remove(c.all.begin(), c.all.end(), fd), c.all.end());
        lost(c, "went away");
    }
    disconnect_if_idle(c);
}

// What a call refused for want of a descriptor fails with: a Send as on a
// full send fifo, a wait or a receive as on nothing there, other calls as when
// the process has no descriptor left.
int refusal_errno(Op op) {
    switch (op) {
    case Op::Write: return EBUSY;
    case Op::Read:
    case Op::Poll:
    case Op::Control: return EAGAIN;
    default: return EMFILE;
    }
}

Request request(Op op, int fd = -1);

// Tells the host, on connection fd, of the closes it missed; false when it is gone.
bool tell_closes(int fd, const std::vector<int> &untold) {
    for (const int channel_fd : untold) {
        // Already the host's number for it: the process's own is closed.
        Request close_it = request_of(Op::Close, state());
        close_it.fd = channel_fd;
        Reply reply;
        if (!exchange(fd, close_it, nullptr, 0, &reply, nullptr))
            return false;
    }
    return true;
}

// A call on the host: false (with errno set to err) when it is gone, or to
// refusal_errno() when no connection could be had for it.
bool call(Request request, const void *payload, size_t n, Reply *reply,
          std::vector<unsigned char> *data, int err, int *passed = nullptr) {
    bool refused = false;
    std::vector<int> untold;
    const int fd = take_connection(&refused, &untold);
    bool working = fd >= 0;
    if (working) {
        request.pid = state().pid;
        request.payload = static_cast<uint32_t>(n);
        working = tell_closes(fd, untold) && exchange(fd, request, payload, n, reply, data, passed);
        give_back(fd, working);
    }
    if (!working) {
        errno = refused ? refusal_errno(request.op) : err;
        if (refused && request.op == Op::Close) {
            // Told with the process's next call, which finds a connection.
            std::lock_guard lock(state().mutex);
            state().untold.push_back(request.fd);
        }
        return false;
    }
    if (reply->result < 0)
        errno = reply->err;
    return true;
}

// A request on one of this process's descriptors names it as the host knows it.
Request request(Op op, int fd) {
    Client &c = state();
    Request r = request_of(op, c);
    std::lock_guard lock(c.mutex);
    const auto it = c.host_fd.find(fd);
    r.fd = it != c.host_fd.end() ? it->second : fd;
    return r;
}

// The result of a call (-1 with errno set on failure, err when the host is
// gone); the data it brings back is copied into room bytes at into.
int64_t outcome(const Request &r, const void *payload, size_t n, int err, void *into = nullptr,
                size_t room = 0) {
    Reply reply;
    std::vector<unsigned char> data;
    if (!call(r, payload, n, &reply, &data, err))
        return -1;
    // A call that brings nothing back has no room for it, whatever the host sent.
    if (reply.result >= 0 && into != nullptr && room > 0) {
        const size_t carried = std::min(data.size(), room);
        if (carried > 0)
            memcpy(into, data.data(), carried);
        // A read's bytes past those carried are zeros (wire::Reply).
        const size_t count = std::min(static_cast<uint64_t>(reply.result), uint64_t{room});
        if (r.op == Op::Read && count > carried)
            memset(static_cast<unsigned char *>(into) + carried, 0, count - carried);
    }
    return reply.result;
}

// Forks: the child's connection is made beforehand, while the parent's
// channels are all there to copy; the child drops its copies of the parent's.
void before_fork() {
    if (mode.load() != Remote)
        return;
    Client &c = state();
    c.mutex.lock();
    c.forked_fd = -1;
    bool refused = false;
    if (!c.gone && c.process != 0)
        c.forked_fd = connect_as(c, Op::Fork, &c.forked_process, &refused);
}

void after_fork_in_parent() {
    if (mode.load() != Remote)
        return;
    Client &c = state();
    if (c.forked_fd >= 0)
        close(c.forked_fd);
    c.forked_fd = -1;
    c.mutex.unlock();
}

void after_fork_in_child() {
    if (mode.load() != Remote)
        return;
    Client &c = state();
    for (const int fd : c.all)
        close(fd);
    c.all.clear();
    c.idle.clear();
    c.calls = 0; // the calls of the parent's other threads are not in this process
    c.pid = getpid();
    c.process = 0;
    if (c.forked_fd >= 0) {
        c.all.push_back(c.forked_fd);
        c.idle.push_back(c.forked_fd);
        c.process = c.forked_process;
    } else {
        c.fds.clear(); // none was had for it: the host knows of no copies here
    }
    c.forked_fd = -1;
    c.mutex.unlock();
}

void register_fork_handlers() {
    static std::once_flag once;
    std::call_once(once,
                   [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

int decide() {
    Client &c = state();
    std::lock_guard lock(c.mutex);
    int m = mode.load();
    if (m != Undecided)
        return m;
    const char *path = getenv(kSharedVariable);
    m = path != nullptr && *path != '\0' ? Remote : Local;
    if (m == Remote) {
        c.path = path;
        c.pid = getpid();
        register_fork_handlers();
    }
    mode.store(m);
    return m;
}

} // namespace

// The hosting process answers its own calls; a child it forks is a process of the run.
void client_hosting(const char *path) {
    Client &c = state();
    std::lock_guard lock(c.mutex);
    c.path = path;
    mode.store(Local);
}

void client_hosted_fork() {
    Client &c = state();
    new (&c.mutex) std::mutex();
    c.pid = getpid();
    c.process = 0;
    c.gone = false;
    register_fork_handlers();
    mode.store(Remote);
}

namespace client {

bool remote() {
    int m = mode.load(std::memory_order_acquire);
    if (m == Undecided)
        m = decide();
    return m == Remote;
}

bool stat_mode(const char *path, unsigned *mode_out) {
    Reply reply;
    if (!call(request(Op::Stat), path, strlen(path), &reply, nullptr, ENOENT) || reply.result < 0)
        return false;
    *mode_out = static_cast<unsigned>(reply.result);
    return true;
}

int open_channel(const char *path, int flags) {
    Request r = request(Op::Open);
    r.arg = flags;
    Client &c = state();
    {
        // The connection stays until the channel, if it opens, is counted.
        std::lock_guard lock(c.mutex);
        ++c.calls;
    }
    Reply reply;
    int mine = -1;
    bool reached = call(r, path, strlen(path), &reply, nullptr, ENXIO, &mine);
    if (reached && reply.result >= 0 && mine < 0) {
        // Opened, but its descriptor did not come: the host lets go of it
        // (named as the host knows it, not as one of this process's).
        Request close_it = request_of(Op::Close, c);
        close_it.fd = static_cast<int>(reply.result);
        call(close_it, nullptr, 0, &reply, nullptr, EIO);
        errno = ENXIO;
        reached = false;
    }
    const int saved = errno;
    std::lock_guard lock(c.mutex);
    if (reached && reply.result >= 0) {
        c.fds.insert(mine);
        c.host_fd[mine] = static_cast<int>(reply.result);
    } else if (mine >= 0) {
        close(mine);
    }
    --c.calls;
    disconnect_if_idle(c);
    errno = saved;
    return reached && reply.result >= 0 ? mine : -1;
}

void close_channel(int fd) {
    const Request r = request(Op::Close, fd);
    {
        std::lock_guard lock(state().mutex);
        if (state().fds.erase(fd) != 0) {
            state().host_fd.erase(fd);
            close(fd);
        }
    }
    Reply reply;
    call(r, nullptr, 0, &reply, nullptr, EIO);
}

ssize_t read_channel(int fd, void *buf, size_t len) {
    Request r = request(Op::Read, fd);
    r.length = len;
    r.flags = buf == nullptr ? wire::kNoBuffer : 0;
    return outcome(r, nullptr, 0, EIO, buf, len);
}

ssize_t write_channel(int fd, const void *buf, size_t len) {
    Request r = request(Op::Write, fd);
    r.length = len;
    // Too long to carry, the simulated driver refuses it anyway.
    const bool carried = buf != nullptr && len < wire::kMaxPayload;
    r.flags = carried ? 0 : wire::kNoBuffer;
    return outcome(r, buf, carried ? len : 0, EIO);
}

int poll_input(int fd, int timeout_ms) {
    Request r = request(Op::Poll, fd);
    r.arg = timeout_ms;
    return static_cast<int>(outcome(r, nullptr, 0, EIO));
}

int control(int fd, unsigned long number, void *, uint64_t length) {
    Request r = request(Op::Control, fd);
    r.arg = static_cast<int64_t>(number);
    r.length = length;
    return static_cast<int>(outcome(r, nullptr, 0, EIO));
}

ssize_t read_channel_count(char *buf, size_t cap) {
    Request r = request(Op::Count);
    r.length = cap;
    return outcome(r, nullptr, 0, ENOENT, buf, cap);
}

bool allocation_allowed() {
    Reply reply;
    return !call(request(Op::Alloc), nullptr, 0, &reply, nullptr, 0) || reply.result == 0;
}

int descriptor_channel(int fd) {
    return static_cast<int>(outcome(request(Op::Channel, fd), nullptr, 0, EIO));
}

int descriptor_number(int fd) {
    return static_cast<int>(outcome(request(Op::Number, fd), nullptr, 0, EIO));
}

void note(const char *line) {
    Reply reply;
    const int saved = errno;
    call(request(Op::Note), line, strlen(line), &reply, nullptr, 0);
    errno = saved;
}

} // namespace client

} // namespace tavci::sim

extern "C" const char *tavci_sim_preload_path(void) {
    if (const char *env = getenv("TAVCI64_SIM_LIBRARY"); env != nullptr && *env != '\0')
        return env;
    // This code is in the shared build itself when its file is that library's.
    static const char kName[] = "/libtavci64-sim.so";
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&tavci_sim_preload_path), &info) != 0 &&
        info.dli_fname != nullptr && info.dli_fname[0] == '/') {
        const size_t n = strlen(info.dli_fname);
        if (n >= sizeof kName - 1 && strcmp(info.dli_fname + n - (sizeof kName - 1), kName) == 0)
            return info.dli_fname;
    }
    return TAVCI_SIM_PRELOAD_PATH;
}
