/* SPDX-License-Identifier: MIT */
/*
 * tavci64-sim.h - a simulated Kel adapter, in-process.
 *
 * Link libtavci64-sim.a in place of libtavci64.so and the same API runs against
 * a simulated zukel driver: same statuses, same trace output, no adapter, no
 * sleeping (pauses and waits advance a simulated clock instead).
 *
 * The adapter starts as tavci_sim_reset() leaves it: the native device
 * directory, a driver that reports 16 channels, channel files 0 to 15,
 * readiness reporting on, a send fifo of 16 messages per channel, and a
 * responder that echoes every message back on its channel.
 *
 * All functions are thread-safe.
 */
#ifndef TAVCI64_SIM_H
#define TAVCI64_SIM_H

#include <stddef.h>
#include <stdint.h>

#include "tavci64.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TAVCI_SIM_NATIVE_DIR "/dev/zukel"
#define TAVCI_SIM_ESXI_DIR "/vmfs/devices/char/vmkdriver"

typedef enum TavCiSimNode {
    TAVCI_SIM_ABSENT = 0,
    TAVCI_SIM_DIRECTORY = 1,
    TAVCI_SIM_REGULAR_FILE = 2
} TavCiSimNode;

typedef enum TavCiSimChannelState {
    TAVCI_SIM_NO_CHANNEL = 0, /* no device file */
    TAVCI_SIM_CHANNEL = 1,    /* device file present, opens */
    TAVCI_SIM_REFUSING = 2    /* device file present, every open fails (EACCES) */
} TavCiSimChannelState;

/* Driver calls whose next occurrence can be made to fail. */
typedef enum TavCiSimOp {
    TAVCI_SIM_STAT,
    TAVCI_SIM_OPEN,
    TAVCI_SIM_READ,
    TAVCI_SIM_WRITE,
    TAVCI_SIM_POLL,
    TAVCI_SIM_IOCTL,
    TAVCI_SIM_COUNT_OPEN, /* opening the channel count file */
    TAVCI_SIM_COUNT_READ, /* reading it */
    TAVCI_SIM_ALLOC,      /* allocating a handle (err is ignored: ENOMEM) */
    TAVCI_SIM_OP_COUNT
} TavCiSimOp;

/* Called for every message the application writes; may queue replies. */
typedef void (*TavCiSimResponder)(void *context, int channel, const void *message, size_t length);

/* Back to the starting adapter, and the library to its state at process start. */
void tavci_sim_reset(void);

/*
 * Lays out the simulated host from a text of comma-separated items, applied in
 * order on top of what is there (tavci_sim_reset() first for a clean start):
 *   host=native|esxi|both|none  which device directories exist
 *   count=TEXT | count=none     the channel count file's text, or no file
 *                               (TEXT holds no comma)
 *   channels=LIST | none        exactly these channel files exist and open
 *   refusing=LIST               these channel files exist; every open fails (EACCES)
 *   busy=LIST                   another process holds these exclusively
 *   readiness=on|off            the driver's readiness reporting
 *   responder=echo|silent       messages come back on their channel, or stay
 *                               in the send fifo for tavci_sim_take_sent()
 *   capacity=N                  messages a send fifo takes before EBUSY
 *   regular=LIST, fifo=LIST     these channel paths hold a regular file or a
 *                               FIFO (root:root, mode 0644) instead of a device
 *   mode=LIST:MODE[:UID:GID]    these channel device files exist with the octal
 *                               permissions MODE, owned by UID:GID (default 0:0)
 *   user=UID:GID                the user the application runs as
 * LIST is channel numbers (0 or more) and ranges joined by '+', e.g. 0-7+12.
 * Returns 0, or the 1-based number of the first item it cannot take (nothing is
 * changed then), among them one that would leave more than
 * TAVCI_SIM_MAX_CHANNELS channel files. A null or empty layout changes nothing.
 *
 * The shared build of the simulated adapter (libtavci64-sim.so, which a program
 * linked against libtavci64.so.3 can preload) applies the environment variable
 * TAVCI_SIM_LAYOUT this way when it is loaded.
 */
int tavci_sim_configure(const char *items);

/* What stands at one of the two device directory paths. */
void tavci_sim_set_directory(const char *path, TavCiSimNode node);

/* Text of the driver's channel count file; NULL removes the file. */
void tavci_sim_set_count_file(const char *text);

/*
 * The most channel files the simulated host has at once. Channel numbers run
 * from 0, as a driver's count numbers them, to at most INT_MAX; the adapter
 * keeps each channel in memory, so a range of millions is refused rather than
 * taking gigabytes.
 */
#define TAVCI_SIM_MAX_CHANNELS 65536

/* State of the device files of channels first to last. Returns 0, or -1 when
 * the range holds a negative number or would leave more than
 * TAVCI_SIM_MAX_CHANNELS channel files (nothing is changed then). Removing
 * files (TAVCI_SIM_NO_CHANNEL) takes any range; first > last changes nothing. */
int tavci_sim_set_channels(int first, int last, TavCiSimChannelState state);

/*
 * Files and the user. Channel device files start as character devices owned by
 * root:root with mode 0666; the application runs as nobody (65534:65534). An
 * open that the file's mode does not allow this user (read and write, by owner,
 * group or other; uid 0 may open anything) fails with EACCES, as on a real host.
 */

/* Channel files first to last exist with mode (type and permission bits, as
 * st_mode), uid and gid. Returns 0, or -1 as tavci_sim_set_channels() does. */
int tavci_sim_set_channel_files(int first, int last, unsigned mode, unsigned uid, unsigned gid);

/* The user the application runs as. */
void tavci_sim_set_user(unsigned uid, unsigned gid);
void tavci_sim_user(unsigned *uid, unsigned *gid);

/* Mode, owner and group of a simulated device directory or channel file:
 * 0, or ENOENT when nothing is there. */
int tavci_sim_file_info(const char *path, unsigned *mode, unsigned *uid, unsigned *gid);

/* 0 when the user may open the channel file for reading and writing, EACCES
 * when its mode forbids it, ENOENT when there is none. */
int tavci_sim_access(const char *path);

/* The numbers of the channels that have a file, ascending: stores at most
 * capacity of them and returns how many there are. */
size_t tavci_sim_channel_files(int *numbers, size_t capacity);

/* Another process holds the channel open (exclusive or shared) until released. */
void tavci_sim_hold_channel(int channel, int exclusive);
void tavci_sim_release_channel(int channel);

/* 0: the driver reports every channel readable at once, as some drivers do. */
void tavci_sim_set_readiness(int reported);

/* Messages each channel's send fifo takes before writes fail with EBUSY. */
void tavci_sim_set_send_capacity(size_t messages);

/* Result (and errno, when negative) of the control request. */
void tavci_sim_set_ioctl_result(int result, int err);

/* The adapter sends a message to whoever reads the channel. Returns 0, -1 for no channel. */
int tavci_sim_queue_message(int channel, const void *data, size_t length);

/* Takes the oldest message the application sent on the channel (kept only while
 * no responder is installed). Returns its length (copying at most capacity
 * bytes), or -1 when there is none. */
int64_t tavci_sim_take_sent(int channel, void *buffer, size_t capacity);

/* Messages waiting: sent by the application, and queued for it. */
size_t tavci_sim_sent_count(int channel);
size_t tavci_sim_queued_count(int channel);

/* Installs a responder; NULL keeps sent messages in the send fifo instead. */
void tavci_sim_set_responder(TavCiSimResponder responder, void *context);

/* The default responder: the message comes back on its channel. */
void tavci_sim_echo(void *context, int channel, const void *message, size_t length);

/* The next call of this kind fails with err. */
void tavci_sim_fail_next(TavCiSimOp op, int err);

/* The next wait is interrupted by a signal (EINTR) after_ms into it. */
void tavci_sim_interrupt_next_poll(uint64_t after_ms);

/* Channel descriptors the application holds open, and handles not yet freed. */
int tavci_sim_open_descriptors(void);
int tavci_sim_live_handles(void);

/*
 * A channel's descriptor is a real one of this process (an eventfd, with
 * FD_CLOEXEC set; in another process of a shared run, one end of a socket pair
 * whose other end the host holds), so its number never stands for another file
 * of the program.
 * It polls readable (poll, epoll, an event loop) exactly while a message is
 * queued for the channel, or always where readiness=off or while a replay has
 * calls left, as a poll of the driver would answer; a descriptor whose channel
 * went away (tavci_sim_reset(), the shared host gone) polls readable so that a
 * waiter wakes to find it so. Only the simulated driver reads it.
 *
 * The log names descriptors by the adapter's own numbers, the lowest free from
 * 3, as a process that opened nothing else would get them; in a shared run, the
 * hosting process's. tavci_sim_descriptor_number() tells which is which.
 */

/* The channel an open descriptor of the application refers to, or -1. */
int tavci_sim_descriptor_channel(int fd);

/* The number the log names an open descriptor of the application by, or -1. */
int tavci_sim_descriptor_number(int fd);

/* Drops a handle that outlived tavci_sim_reset() without a call of the library
 * (which a binding no longer makes on it, as its number may stand for a later
 * channel): its descriptor is closed and its memory freed, and nothing is
 * logged. Returns 0, or -1 (nothing done) for any other handle. */
int tavci_sim_forget_handle(TavCiHandle *handle);

/* The simulated clock, in ms, and the number of 1 ms pauses taken. */
uint64_t tavci_sim_now_ms(void);
uint64_t tavci_sim_pauses(void);

/*
 * The log of driver calls, one line each, for instance
 *   "stat /dev/zukel/d0ccb15 = chr"   "open /dev/zukel/d0ccb15 RDWR|EXCL = 3"
 *   "count = 3"   "poll 3 500 = 0"   "read 3 64 = EAGAIN"   "write 3 10 = 10"
 *   "ioctl 3 256 = 0"   "close 3"   "pause"   "alloc"   "free"
 * It is on from the start (tavci_sim_set_logging(0) turns it off) and keeps
 * the most recent TAVCI_SIM_LOG_LINES lines, of at most 255 bytes each: once
 * it is full, each new line takes the place of the oldest, and
 * tavci_sim_log_dropped() counts the lines given up so. Index 0 is the oldest
 * line kept. A line stays as it is, even as other threads add lines, until the
 * log is cleared or the adapter reset, or TAVCI_SIM_LOG_LINES newer lines have
 * come; after that it stays readable until the log is cleared or the adapter
 * reset, holding the text of a newer line. The log takes at most 32 MiB (its
 * lines, and as many given up that may still be read).
 */
#define TAVCI_SIM_LOG_LINES 65536
void tavci_sim_set_logging(int on);
size_t tavci_sim_log_size(void);
const char *tavci_sim_log_line(size_t index);
/* Lines the log gave up to keep its bound, since it was last cleared. */
uint64_t tavci_sim_log_dropped(void);
void tavci_sim_clear_log(void);

/*
 * Replay of a capture (a pcapng file written by libtavci64-capture.so, or by
 * "tavci capture"): the adapter answers as the recorded one did.
 *
 * tavci_sim_replay() lays out the host the capture shows (its device directory,
 * the channels it used, a channel count just above the highest) on top of what
 * is there, and queues, per channel and in recorded order, the outcome of every
 * recorded Recv and Ioctl that reached the driver: the bytes received, a wait
 * that ran out, nothing there (EAGAIN), a lost channel; for Ioctl the result and
 * the buffer's recorded contents. A reply is written only within the program's
 * buffer, at most the Length it gives (for Ioctl too, whose Length the library
 * does not pass on). Each Send gets its recorded outcome. Calls beyond the
 * capture find an empty channel. Each process is judged against its own records:
 * a live process takes, at its first call, the first recorded process (in the
 * order they began) that no other took, so a forked child takes the next one;
 * one beyond the capture's finds empty channels. The files path.<pid> that a
 * capture's other processes wrote beside path are read after it, in name order,
 * as one capture (regular files of path's owner alone, not links). A new
 * replay replaces the last one; tavci_sim_reset() ends it.
 *
 * With TAVCI_SIM_REPLAY_STRICT, every Send must carry the recorded bytes, in the
 * recorded order per channel, and every recorded reply must fit the program's
 * buffer; the first difference is kept for tavci_sim_replay_mismatch(). Records
 * cut at the snap length are compared as far as they go, and by length.
 *
 * Returns 0, or -1 when the file cannot be used (tavci_sim_replay_error() says
 * why, in one line); the adapter is unchanged then.
 */
#define TAVCI_SIM_REPLAY_STRICT 1
int tavci_sim_replay(const char *path, int flags);

/* Why the last tavci_sim_replay() failed; after one that succeeded, NULL, or a
 * note that the capture's last block is cut short (the records before it replay). */
const char *tavci_sim_replay_error(void);

typedef struct TavCiSimReplayMismatch {
    uint64_t call; /* 1-based position of the recorded Send in the capture; 0 for a
                      Send beyond what the capture has on its channel */
    uint64_t send; /* 1-based number of the program's Send on the channel; 0 for a
                      reply that does not fit the program's buffer, or a process
                      the capture has no records for */
    int channel;
    int64_t offset;   /* first byte that differs, -1 for a Send never made (or a
                         process without records); for a reply that does not fit,
                         the program's Length */
    int expected;     /* recorded byte there, or -1 past the recorded message */
    int got;          /* sent byte there, or -1 past the sent message */
    const char *text; /* all of it in one line, e.g.
                         "call 5 (Send 1 on channel 15): byte 2 is 0x6d, the capture has 0x6c" */
} TavCiSimReplayMismatch;

/* The first strict mismatch of the replay, or NULL while every Send matched.
 * It stays valid until the next tavci_sim_replay() or tavci_sim_reset(). */
const TavCiSimReplayMismatch *tavci_sim_replay_mismatch(void);

/* Recorded calls (Sends and replies) the program has not reached yet. */
size_t tavci_sim_replay_remaining(void);

/*
 * Ends a strict replay: a recorded Send the program never made becomes the
 * mismatch, unless the program opened no channel at all (a process that does
 * not use the adapter has nothing to answer for). Returns
 * tavci_sim_replay_mismatch().
 */
const TavCiSimReplayMismatch *tavci_sim_replay_finish(void);

/*
 * One adapter for every process of a run. tavci_sim_host_start() makes this
 * process's simulated adapter the one that every other process of the run
 * reaches: it listens on a Unix-domain socket in a private directory (mode
 * 0700, under $TMPDIR or /tmp) and puts its path in the environment variable
 * TAVCI_SIM_SHARED, which the programs this process starts inherit. A process
 * with TAVCI_SIM_SHARED set (libtavci64-sim.so preloaded in front of
 * libtavci64.so.3, or a program linked against libtavci64-sim.a), and a child
 * this one forks, sends its driver calls there: one request and reply each.
 * Channels, their messages, exclusive holds and faults are then those of this
 * adapter, driven here with the functions above while the programs run; the
 * responder is called on the host's thread. A process that ends, however it
 * ends, lets go of its channels; a child forked without exec holds what its
 * parent held (a child of the hosting process starts with none). Log lines
 * start with the pid of the process that made the call, this one's included:
 * "[1234] open /dev/zukel/d0ccb15 RDWR = 3".
 *
 * Time is real in a shared run: a wait of another process lasts until a
 * message arrives for it or its time-out passes, and its 1 ms pauses are
 * slept; the simulated clock only moves for this process's own calls. When
 * the host is gone, every further call of the other processes fails at once
 * (a transfer with status 38).
 *
 * A process holds a connection to the host while it holds a channel, and each
 * call it has under way at once one of its own (it keeps at most 8 idle for
 * its next calls). The host raises its soft RLIMIT_NOFILE to the hard limit
 * (the processes it forks start with the limit it had) and takes as many
 * connections as that lets it, so every process and thread of a run is
 * served as far as the descriptor limits go. Past them (the host's, or the
 * calling process's own), a call that needs another connection
 * is refused, that call alone: a Send reports status 20 (send fifo full), a
 * Recv or Ioctl status 21 (nothing received) at once, Initialize status 2 and
 * Create or Open status 1, as for a program out of descriptors; the host logs
 * "[1234] out of descriptors: a connection was turned away", and the
 * process's next call tries again. A Close refused so reaches the host with
 * the process's next call.
 *
 * Returns 0 (also when this process hosts already), or an errno value.
 */
int tavci_sim_host_start(void);

/* Ends the hosting: every other process's channels close, its next call fails.
 * Called on the host's own thread (by a responder), it does nothing. */
void tavci_sim_host_stop(void);

/* The socket's path while this process hosts, else NULL. */
const char *tavci_sim_host_socket(void);

/*
 * The shared build of the simulated adapter, for a test that hosts it to
 * preload (LD_PRELOAD) in the programs it starts: $TAVCI64_SIM_LIBRARY when
 * that is set (a build tree's, say); else, in libtavci64-sim.so, its own path;
 * else where the build installs it, LIBDIR/tavci64/libtavci64-sim.so (the
 * pkg-config variable "preload" of tavci64-sim and the CMake variable
 * TAVCI64_SIM_PRELOAD say the same of an installed tree).
 */
const char *tavci_sim_preload_path(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVCI64_SIM_H */
