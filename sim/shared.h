// SPDX-License-Identifier: MIT
// The shared simulated adapter: one process hosts the adapter (shared_host.cpp)
// and every other process of the run reaches it over a Unix-domain socket
// (shared_client.cpp), so that all of them see the same channels.
//
// The protocol is private to this library and to one build of it: each request
// is one SOCK_SEQPACKET message (a Request and its payload), answered by one
// message (a Reply and its data), except that a payload longer than a message
// may be goes on in further messages of kChunk bytes on the same connection.
// A connection carries one request at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace tavci::sim {

// The environment variable that names the host's socket.
constexpr const char kSharedVariable[] = "TAVCI_SIM_SHARED";

namespace wire {

constexpr uint32_t kMagic = 0x31536154; // "TaS1"
constexpr size_t kChunk = 64 * 1024;
// Most payload one request carries: the longest message the simulated driver
// takes, and one byte more (a longer one is refused without being carried).
constexpr size_t kMaxPayload = (size_t{1} << 20) + 1;

enum class Op : uint32_t {
    Hello = 1, // a new process: replies with its number
    Join,      // another connection of process `process`
    Fork,      // a child of process `process` about to be forked: its channels are copied
    Stat,      // payload: path; result: mode
    Open,      // payload: path; arg: flags; the reply passes the descriptor (SCM_RIGHTS)
    Close,     // fd
    Read,      // fd, length: capacity
    Write,     // fd, length: message length; payload: the message (none when kNoBuffer)
    Poll,      // fd, arg: time-out in ms
    Control,   // fd, arg: request number, length: the buffer's
    Count,     // length: capacity
    Alloc,     // a handle is about to be allocated: 0 or ENOMEM
    Channel,   // fd: the channel it is open on, or -1
    Note,      // payload: a log line; no reply
    Number,    // fd: the number the log names it by, or -1
    Last = Number
};

// Sends a header and n bytes of payload: in one message, and what does not
// fit in further messages of kChunk bytes. False when the peer is gone.
bool send_message(int fd, const void *head, size_t head_size, const void *payload, size_t n);

// Write: the program's buffer was null, or the message too long to carry.
constexpr uint32_t kNoBuffer = 1;

struct Request {
    uint32_t magic;
    Op op;
    int32_t pid; // the process as it knows itself
    int32_t fd;
    uint64_t process; // Join, Fork: the host's number of the process
    int64_t arg;
    uint64_t length;
    uint32_t flags;
    uint32_t payload; // payload bytes that follow, over this and further messages
};

struct Reply {
    uint32_t magic;
    int32_t err; // errno when result < 0
    int64_t result;
    uint64_t process; // Hello, Fork: the process's number
    uint64_t data;    // bytes that follow (Read, Count); a Read's result past
                      // them reads as zeros, which are not carried
};

} // namespace wire

// The driver seam's side in a process that reaches a shared adapter.
namespace client {
// True when this process's driver calls go to a shared adapter elsewhere.
bool remote();
bool stat_mode(const char *path, unsigned *mode);
int open_channel(const char *path, int flags);
void close_channel(int fd);
ssize_t read_channel(int fd, void *buf, size_t len);
ssize_t write_channel(int fd, const void *buf, size_t len);
int poll_input(int fd, int timeout_ms);
int control(int fd, unsigned long request, void *arg, uint64_t length);
ssize_t read_channel_count(char *buf, size_t cap);
bool allocation_allowed();
int descriptor_channel(int fd);
int descriptor_number(int fd);
void note(const char *line);
} // namespace client

// What the host asks of the simulated driver for another process (sim.cpp).
// A poll is answered (true) or left to wait (false, nothing logged); a final
// one is answered as the time-out having passed.
bool serve_poll(int fd, int timeout_ms, bool final, int *result);
// The read of a message into out, sized to what was copied.
ssize_t serve_read(int fd, size_t len, std::vector<unsigned char> *out);
// 0, or ENOMEM when an allocation fault was pending (logged either way).
int serve_alloc();
// An open for another process: its descriptor, one end of a socket pair whose
// other end the host alone holds, polls readable once the host is gone.
int serve_open(const char *path, int flags);
// One line in the log as it stands.
void serve_note(const char *line);
// The number the log names a descriptor of the adapter by.
int shown_number(int fd);
// A descriptor another process held when a reset took its channel away: the
// host's copy of it is closed (the process closes its own). False when fd is
// no such descriptor.
bool drop_orphan(int fd);
// In a child forked from the hosting process: every descriptor of the adapter
// (the host's own and its copies of the other processes') is closed, unless the
// host's thread was changing them as the process forked.
void drop_descriptors();

// The hosting process answers its own calls at path (shared_client.cpp); a
// child it forks reaches the host like any other process of the run.
void client_hosting(const char *path);
void client_hosted_fork();

// In the hosting process: waits until the host has taken in what the other
// processes did before now (a process that ended, above all), so that the
// test sees it (shared_host.cpp).
void host_settle();

// The process id that starts this thread's log lines, or 0 for none (shared_host.cpp).
int log_pid();
// The simulated driver changed what a waiting poll may see; reset: every
// descriptor is gone (sim.cpp calls this, shared_host.cpp defines it).
void adapter_changed(bool reset);

} // namespace tavci::sim
