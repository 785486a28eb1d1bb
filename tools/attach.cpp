// SPDX-License-Identifier: MIT
// tavci capture --pid/--all: uprobes and uretprobes on the library's seven
// calls (capture/attach.bpf.c, built into the tool as a libbpf skeleton) hand
// each call to this process through a ring buffer; the records are those the
// preload module makes (capture/record.h), written as they come.
//
// The traced programs are only read: no descriptor, signal, environment or
// memory of theirs is touched, and a full ring drops events (counted) rather
// than slow them.
#include <algorithm>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <linux/capability.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <linux/types.h>

#include "attach.h"
#include "attach.skel.h"
#include "attach_event.h"
#include "core.h"
#include "host/facts.h"
#include "parse.h"
#include "pcapng.h"
#include "record.h"
#include "tavci64.h"
#include "tool.h"

#ifndef TAVCI_VERSION
#define TAVCI_VERSION "unknown"
#endif

namespace {

using tavci::capture::Call;
using tavci::capture::clock_ns;
using tavci::capture::Record;

volatile sig_atomic_t stop_signal = 0;
void on_stop(int sig) { stop_signal = sig; }

std::string who() { return std::string(tool_program) + " capture"; }

// ---- privilege and kernel ---------------------------------------------------

// What this process lacks of root or CAP_BPF and CAP_PERFMON, or "".
std::string missing_privilege() {
    if (geteuid() == 0)
        return {};
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return "CAP_BPF, CAP_PERFMON";
    auto has = [&](int cap) { return (data[cap / 32].effective & (1u << (cap % 32))) != 0; };
    const bool bpf = has(39), perfmon = has(38); // CAP_BPF, CAP_PERFMON
    if (bpf && perfmon)
        return {};
    return !bpf && !perfmon ? "CAP_BPF, CAP_PERFMON" : !bpf ? "CAP_BPF" : "CAP_PERFMON";
}

// What the kernel lacks for attach, or "".
std::string missing_kernel() {
    if (access("/sys/kernel/btf/vmlinux", R_OK) != 0)
        return "this kernel has no BTF (/sys/kernel/btf/vmlinux)";
    if (access("/sys/bus/event_source/devices/uprobe", F_OK) != 0)
        return "this kernel has no uprobes (/sys/bus/event_source/devices/uprobe)";
    if (FILE *f = fopen("/sys/kernel/security/lockdown", "r"); f != nullptr) {
        char line[128] = "";
        const bool read = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
        if (read && strstr(line, "[none]") == nullptr)
            return "this kernel is locked down, which forbids reading a program's memory "
                   "from BPF";
    }
    return {};
}

// ---- which library file -------------------------------------------------------

// Whether the ELF file at path defines the library's calls in its dynamic symbols.
bool defines_calls(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool found = false;
    elf_version(EV_CURRENT);
    if (Elf *elf = elf_begin(fd, ELF_C_READ, nullptr); elf != nullptr) {
        for (Elf_Scn *scn = nullptr; !found && (scn = elf_nextscn(elf, scn)) != nullptr;) {
            GElf_Shdr sh;
            if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_DYNSYM || sh.sh_entsize == 0)
                continue;
            Elf_Data *d = elf_getdata(scn, nullptr);
            for (size_t i = 0; d != nullptr && i < sh.sh_size / sh.sh_entsize; ++i) {
                GElf_Sym sym;
                if (gelf_getsym(d, static_cast<int>(i), &sym) == nullptr ||
                    sym.st_shndx == SHN_UNDEF)
                    continue;
                const char *name = elf_strptr(elf, sh.sh_link, sym.st_name);
                if (name != nullptr && strcmp(name, "TavCiCreate") == 0) {
                    found = true;
                    break;
                }
            }
        }
        elf_end(elf);
    }
    close(fd);
    return found;
}

// The files mapped in process pid that define the calls, reached through its
// mappings (a process in a chroot or another mount namespace). The preload capture module, which
// passes each call on, is left out: its calls reach the library too.
// *error is the errno of a /proc entry that could not be read (0: another reason).
bool library_files_of(int pid, std::vector<std::string> &files, std::string &why, int *error) {
    const std::string maps = "/proc/" + std::to_string(pid) + "/maps";
    *error = 0;
    FILE *f = fopen(maps.c_str(), "r");
    if (f == nullptr) {
        *error = errno;
        why = *error == ENOENT ? "no process " + std::to_string(pid)
                               : "cannot read " + maps + ": " + strerror(*error);
        return false;
    }
    std::vector<std::string> seen;
    char line[PATH_MAX + 256];
    while (fgets(line, sizeof line, f) != nullptr) {
        const char *slash = strchr(line, '/');
        if (slash == nullptr)
            continue;
        std::string path(slash);
        while (!path.empty() && (path.back() == '\n'))
            path.pop_back();
        if (std::find(seen.begin(), seen.end(), path) != seen.end())
            continue;
        seen.push_back(path);
        // A file removed or replaced since it was mapped (a library upgraded
        // under a running program) is reached through its mapping alone.
        const bool deleted =
            path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0;
        if (deleted)
            path.resize(path.size() - 10);
        if (path.find("libtavci64-capture") != std::string::npos)
            continue;
        // The mapping itself, which opens the file whatever the process's
        // root and mounts are (a chroot, a container); else through its root.
        const std::string proc = "/proc/" + std::to_string(pid);
        const std::string mapped = proc + "/map_files/" + std::string(line, strcspn(line, " "));
        const std::string through_root = proc + "/root" + path;
        for (const std::string &f : {mapped, through_root})
            if (access(f.c_str(), R_OK) == 0 || deleted) {
                if (defines_calls(f))
                    files.push_back(f);
                break;
            }
    }
    fclose(f);
    if (files.empty()) {
        why = "process " + std::to_string(pid) + " has not loaded libtavci64";
        return false;
    }
    return true;
}

// Where errno is from the thread pointer in process pid, the same for each of
// its threads: the C library's own code reads it from a slot of its global
// offset table that the loader filled (a TPOFF64 relocation at errno's place
// in the library's thread storage), which is read here. False where the
// process has no such C library (or it does not read as expected).
bool errno_offset(int pid, int64_t *offset) {
    const std::string proc = "/proc/" + std::to_string(pid);
    FILE *f = fopen((proc + "/maps").c_str(), "r");
    if (f == nullptr)
        return false;
    char line[PATH_MAX + 256];
    std::string range;
    uint64_t base = 0;
    while (range.empty() && fgets(line, sizeof line, f) != nullptr) {
        unsigned long long start, file_offset;
        if (strstr(line, "/libc.so.6") != nullptr &&
            sscanf(line, "%llx-%*x %*s %llx", &start, &file_offset) == 2 && file_offset == 0) {
            range.assign(line, strcspn(line, " "));
            base = start;
        }
    }
    fclose(f);
    if (range.empty())
        return false;
    const int fd = open((proc + "/map_files/" + range).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint64_t slot = 0;
    elf_version(EV_CURRENT);
    if (Elf *elf = elf_begin(fd, ELF_C_READ, nullptr); elf != nullptr) {
        // errno's place in the library's thread storage, and the dynamic symbols.
        int64_t place = -1;
        size_t dynsym = 0;
        for (Elf_Scn *scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
            GElf_Shdr sh;
            if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_DYNSYM || sh.sh_entsize == 0)
                continue;
            dynsym = elf_ndxscn(scn);
            Elf_Data *d = elf_getdata(scn, nullptr);
            for (size_t i = 0; d != nullptr && i < sh.sh_size / sh.sh_entsize; ++i) {
                GElf_Sym sym;
                const char *name = gelf_getsym(d, static_cast<int>(i), &sym) != nullptr
                                       ? elf_strptr(elf, sh.sh_link, sym.st_name)
                                       : nullptr;
                if (name != nullptr && strcmp(name, "errno") == 0 &&
                    GELF_ST_TYPE(sym.st_info) == STT_TLS)
                    place = static_cast<int64_t>(sym.st_value);
            }
        }
        for (Elf_Scn *scn = nullptr; place >= 0 && slot == 0 && (scn = elf_nextscn(elf, scn));) {
            GElf_Shdr sh;
            if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_RELA ||
                sh.sh_link != dynsym || sh.sh_entsize == 0)
                continue;
            Elf_Data *d = elf_getdata(scn, nullptr);
            for (size_t i = 0; d != nullptr && i < sh.sh_size / sh.sh_entsize; ++i) {
                GElf_Rela rela;
                if (gelf_getrela(d, static_cast<int>(i), &rela) != nullptr &&
                    GELF_R_TYPE(rela.r_info) == R_X86_64_TPOFF64 && GELF_R_SYM(rela.r_info) == 0 &&
                    rela.r_addend == place) {
                    slot = rela.r_offset;
                    break;
                }
            }
        }
        elf_end(elf);
    }
    close(fd);
    if (slot == 0)
        return false;
    iovec local = {offset, sizeof *offset};
    iovec remote = {reinterpret_cast<void *>(base + slot), sizeof *offset};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == sizeof *offset;
}

// The library the dynamic linker finds (ldconfig's cache).
std::string linker_library() {
    FILE *p = popen("/sbin/ldconfig -p 2>/dev/null", "r");
    if (p == nullptr)
        return {};
    std::string found;
    char line[PATH_MAX + 128];
    while (fgets(line, sizeof line, p) != nullptr) {
        if (!found.empty() || strstr(line, "libtavci64.so.3 ") == nullptr)
            continue;
        if (const char *arrow = strstr(line, "=> "); arrow != nullptr) {
            found = arrow + 3;
            while (!found.empty() && found.back() == '\n')
                found.pop_back();
        }
    }
    pclose(p);
    return found;
}

// ---- the capture file ------------------------------------------------------------

class Output {
  public:
    bool open_file(const char *file) {
        if (strcmp(file, "-") == 0) {
            fd_ = STDOUT_FILENO;
            name_ = "standard output";
        } else {
            fd_ = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            name_ = file;
            if (fd_ < 0)
                return false;
        }
        struct stat st;
        regular_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
        return true;
    }
    void header(const std::string &command_line, uint32_t snap_length) {
        std::string h;
        tavci::capture::append_file_header(h, command_line,
                                           "tavci capture " TAVCI_VERSION " (attach)", snap_length);
        append(h.data(), h.size());
        whole();
    }
    void record(const Record &r) {
        uint8_t
            head[tavci::capture::kPacketPrefixSize + tavci::capture::kMaxRecordHeaderSizeWithPids];
        uint8_t tail[tavci::capture::kPacketMaxSuffixSize];
        size_t tail_size;
        const uint32_t total = tavci::capture::format_packet(r, head, tail, &tail_size);
        // In a file, a record within a page never crosses one (as the module writes).
        if (regular_) {
            if (const uint32_t fill = tavci::capture::filler_size(end_, total); fill > 0) {
                uint8_t filler[tavci::capture::kMaxFillerSize];
                tavci::capture::format_filler(filler, fill);
                append(filler, fill);
            }
        }
        append(head, total - r.data.size() - tail_size);
        append(r.data.data(), r.data.size());
        append(tail, tail_size);
        whole();
    }
    void note(const std::string &text) {
        std::string n;
        tavci::capture::append_note(n, text);
        append(n.data(), n.size());
        whole();
    }
    // Writes what is gathered; false when the write failed (error says why).
    bool flush() {
        size_t done = 0;
        while (error_ == 0 && done < buf_.size()) {
            const ssize_t w = write(fd_, buf_.data() + done, buf_.size() - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                error_ = w < 0 ? errno : ENOSPC;
            else
                done += static_cast<size_t>(w);
        }
        // A file that could not take it all ends at its last whole block, so
        // that it reads (a full disk, a file size limit).
        if (error_ != 0 && regular_ && done > 0) {
            size_t keep = 0;
            for (size_t end : ends_)
                if (end <= done)
                    keep = end;
            if (keep < done && ftruncate(fd_, static_cast<off_t>(written_ + keep)) == 0)
                done = keep;
        }
        written_ += done;
        buf_.clear();
        ends_.clear();
        return error_ == 0;
    }
    bool finish() {
        const bool ok = flush();
        if (fd_ != STDOUT_FILENO && fd_ >= 0 && close(fd_) != 0 && error_ == 0)
            error_ = errno;
        return ok && error_ == 0;
    }
    int error() const { return error_; }
    bool regular() const { return regular_; }
    // A pipe or FIFO whose reader has gone, seen without a write.
    bool reader_gone() {
        pollfd p = {fd_, 0, 0};
        if (regular_ || poll(&p, 1, 0) != 1 || (p.revents & POLLERR) == 0)
            return false;
        error_ = EPIPE;
        return true;
    }
    const std::string &name() const { return name_; }
    size_t pending() const { return buf_.size(); }

  private:
    void append(const void *p, size_t n) {
        buf_.insert(buf_.end(), static_cast<const uint8_t *>(p),
                    static_cast<const uint8_t *>(p) + n);
        end_ += n;
    }
    // Where a block ends in buf_.
    void whole() { ends_.push_back(buf_.size()); }
    int fd_ = -1;
    bool regular_ = false;
    uint64_t written_ = 0;     // bytes in the file before buf_
    std::vector<size_t> ends_; // ends of the blocks in buf_
    uint64_t end_ = 0;
    int error_ = 0;
    std::string name_;
    std::vector<uint8_t> buf_;
};

// ---- events to records ---------------------------------------------------------

// A bound on what is kept between events: handles' channels and threads'
// open answers. Past it the oldest process's are forgotten (its channels then
// read -1).
constexpr size_t kMaxHandles = 65536;
constexpr size_t kMaxThreadsOpening = 4096;

struct Opening {
    tavci::capture::OpenLog log;
    int channel = -1; // the channel file that opened
    std::string path;
};

// The channel of each handle a traced process made, sorted by process and handle.
struct HandleChannel {
    uint32_t pid;
    uint64_t handle;
    int channel;
    bool operator<(const HandleChannel &o) const {
        return pid != o.pid ? pid < o.pid : handle < o.handle;
    }
};

class Channels {
  public:
    void set(uint32_t pid, uint64_t handle, int channel) {
        const HandleChannel key{pid, handle, channel};
        auto it = std::lower_bound(v_.begin(), v_.end(), key);
        if (it != v_.end() && it->pid == pid && it->handle == handle) {
            it->channel = channel;
            return;
        }
        if (v_.size() >= kMaxHandles)
            v_.clear();
        v_.insert(std::lower_bound(v_.begin(), v_.end(), key), key);
    }
    // The channel of a handle (-1: not known); erase drops it (a Close).
    int get(uint32_t pid, uint64_t handle, bool erase) {
        auto it = std::lower_bound(v_.begin(), v_.end(), HandleChannel{pid, handle, -1});
        if (it == v_.end() || it->pid != pid || it->handle != handle)
            return -1;
        const int channel = it->channel;
        if (erase)
            v_.erase(it);
        return channel;
    }

  private:
    std::vector<HandleChannel> v_;
};

struct State {
    Output out;
    uint32_t snap_length = tavci::capture::kDefaultSnapLength;
    int64_t realtime_offset = 0; // CLOCK_REALTIME - CLOCK_MONOTONIC
    long long records = 0;
    long long count = 0; // -c
    Channels channels;
    std::vector<std::pair<uint32_t, Opening>> opening; // threads in a Create or Open
    int errno_map = -1;
    std::vector<uint32_t> errno_tried; // processes whose errno was looked for
};

void on_open(State &s, const tavci_attach_open &o) {
    static constexpr const char *kStems[] = {TAVCI_HOST_NATIVE_STEM, TAVCI_HOST_ESXI_STEM};
    char path[TAVCI_ATTACH_PATH + 1];
    memcpy(path, o.path, TAVCI_ATTACH_PATH);
    path[TAVCI_ATTACH_PATH] = '\0';
    int channel;
    if (!tavci::capture::channel_of_file(path, kStems, 2, &channel))
        return;
    auto it = std::find_if(s.opening.begin(), s.opening.end(),
                           [&](const auto &e) { return e.first == o.tid; });
    if (it == s.opening.end()) {
        if (s.opening.size() >= kMaxThreadsOpening)
            s.opening.clear();
        s.opening.emplace_back(o.tid, Opening{});
        it = s.opening.end() - 1;
    }
    Opening &op = it->second;
    op.log.add(channel, o.result >= 0 ? 0 : -o.result);
    if (o.result >= 0) {
        op.channel = channel;
        op.path = path;
    }
}

// From a process's first call on (its errno first found then, with --all),
// errno is read after each call.
void find_errno(State &s, uint32_t pid) {
    if (std::find(s.errno_tried.begin(), s.errno_tried.end(), pid) != s.errno_tried.end())
        return;
    if (s.errno_tried.size() >= kMaxThreadsOpening)
        s.errno_tried.clear();
    s.errno_tried.push_back(pid);
    int64_t offset;
    if (errno_offset(static_cast<int>(pid), &offset))
        bpf_map_update_elem(s.errno_map, &pid, &offset, BPF_ANY);
}

// With --all, the processes that already map one of the files probed: their
// errno is found before their next call, as with --pid (a process started
// later has it found at its first call, which its next ones may outrun).
void find_errno_of_running(State &s, const std::vector<std::string> &files) {
    std::vector<std::pair<dev_t, ino_t>> probed;
    for (const std::string &f : files)
        if (struct stat st; stat(f.c_str(), &st) == 0)
            probed.emplace_back(st.st_dev, st.st_ino);
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return;
    while (const dirent *e = readdir(proc)) {
        long long pid;
        if (!parse_number(e->d_name, 1, UINT32_MAX, &pid))
            continue;
        FILE *f = fopen(("/proc/" + std::string(e->d_name) + "/maps").c_str(), "r");
        if (f == nullptr)
            continue;
        bool maps = false;
        char line[PATH_MAX + 256];
        while (!maps && fgets(line, sizeof line, f) != nullptr) {
            unsigned major, minor;
            unsigned long long inode;
            if (sscanf(line, "%*x-%*x %*s %*x %x:%x %llu", &major, &minor, &inode) == 3 &&
                inode != 0)
                maps = std::find(probed.begin(), probed.end(),
                                 std::make_pair(static_cast<dev_t>(makedev(major, minor)),
                                                static_cast<ino_t>(inode))) != probed.end();
        }
        fclose(f);
        if (maps)
            find_errno(s, static_cast<uint32_t>(pid));
    }
    closedir(proc);
}

void on_call(State &s, const tavci_attach_call &c, const uint8_t *data) {
    if ((c.flags & TAVCI_ATTACH_ERRNO) == 0)
        find_errno(s, c.pid);
    Record r;
    r.call = c.call;
    r.time_ns = c.entry_ns + static_cast<uint64_t>(s.realtime_offset);
    r.monotonic_ns = c.entry_ns;
    r.duration_ns = c.duration_ns;
    r.pid = c.pid;
    r.tid = c.tid;
    r.ns_pid = c.ns_pid;
    r.ns_tid = c.ns_tid;
    r.flags |= tavci::capture::kNamespacePids;
    if (c.flags & TAVCI_ATTACH_ERRNO)
        r.errno_value = c.errno_value;
    if (c.flags & TAVCI_ATTACH_WAIT)
        tavci::capture::set_wait(r, c.wait);
    const Call call = static_cast<Call>(c.call);
    const int status = static_cast<int>(c.result);
    tavci::capture::EncodedOpens encoded;
    Opening op;
    switch (call) {
    case Call::Initialize:
        r.handle = c.args[0];
        tavci::capture::set_lifecycle(r, status);
        break;
    case Call::Create:
    case Call::Open:
        tavci::capture::set_lifecycle(r, status);
        if (call == Call::Create)
            tavci::capture::set_create(r, c.args[2], c.args[3], c.args[4], c.args[5],
                                       static_cast<int>(c.args[6]));
        if (auto it = std::find_if(s.opening.begin(), s.opening.end(),
                                   [&](const auto &e) { return e.first == c.tid; });
            it != s.opening.end()) {
            op = std::move(it->second);
            s.opening.erase(it);
        }
        if (c.flags & TAVCI_ATTACH_OPENS_LOST)
            op.log.cut = true; // some opens were not seen: the runs say so
        if (c.flags & TAVCI_ATTACH_KEY)
            tavci::capture::set_key(r, c.key_index);
        tavci::capture::set_opens(r, op.log, status, encoded);
        if (c.flags & TAVCI_ATTACH_HANDLE) {
            r.flags |= tavci::capture::kHandleGiven;
            if (status == TAVCI_SUCCESS && c.handle != 0) {
                r.handle = c.handle;
                r.channel = op.channel >= 0                ? op.channel
                            : (c.flags & TAVCI_ATTACH_KEY) ? static_cast<int>(c.key_index)
                                                           : -1;
                s.channels.set(c.pid, c.handle, r.channel);
                const size_t kept = tavci::capture::keep_message(r, op.path.size(), s.snap_length);
                r.data = {reinterpret_cast<const uint8_t *>(op.path.data()), kept};
            }
        }
        break;
    case Call::Close:
        r.handle = c.args[0];
        r.channel = s.channels.get(c.pid, c.args[0], true);
        tavci::capture::set_lifecycle(r, status);
        break;
    case Call::Send:
    case Call::Recv:
    case Call::Ioctl: {
        tavci::capture::set_transfer(r, c.args[0], c.args[2], c.result,
                                     (c.flags & TAVCI_ATTACH_ERROR) != 0, c.status);
        r.channel = s.channels.get(c.pid, c.args[0], false);
        const size_t kept = tavci::capture::keep_message(
            r, tavci::capture::kept_message_length(call, c.result, c.args[2]), s.snap_length);
        if (c.data_length < kept)
            tavci::capture::cut_unreadable(r);
        r.data = {data, c.data_length < kept ? c.data_length : kept};
        break;
    }
    default: return;
    }
    s.out.record(r);
    ++s.records;
}

int on_event(void *context, void *data, size_t size) {
    State &s = *static_cast<State *>(context);
    if (s.count > 0 && s.records >= s.count)
        return 1;
    uint32_t kind;
    if (size < sizeof kind)
        return 0;
    memcpy(&kind, data, sizeof kind);
    if (kind == TAVCI_EVENT_OPEN && size >= sizeof(tavci_attach_open)) {
        tavci_attach_open o;
        memcpy(&o, data, sizeof o);
        on_open(s, o);
    } else if (kind == TAVCI_EVENT_CALL && size >= sizeof(tavci_attach_call)) {
        tavci_attach_call c;
        memcpy(&c, data, sizeof c);
        if (c.data_length > size - sizeof c)
            c.data_length = static_cast<uint32_t>(size - sizeof c);
        on_call(s, c, static_cast<const uint8_t *>(data) + sizeof c);
    }
    return s.count > 0 && s.records >= s.count ? 1 : 0;
}

// Whether process pid still runs (not gone, not a zombie).
bool alive(uint32_t pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(stat.c_str(), "r");
    if (f == nullptr)
        return false;
    char text[512] = "";
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    const char *p = strrchr(text, ')');
    return p != nullptr && p[1] == ' ' && p[2] != 'Z' && p[2] != 'X';
}

// Drops the traced processes that have ended; false when none is left.
bool targets_alive(int map) {
    std::vector<uint32_t> gone;
    bool any = false;
    uint32_t key, next;
    for (uint32_t *at = nullptr; bpf_map_get_next_key(map, at, &next) == 0; at = &key) {
        key = next;
        if (alive(key))
            any = true;
        else
            gone.push_back(key);
    }
    for (uint32_t pid : gone)
        bpf_map_delete_elem(map, &pid);
    return any;
}

int quiet_libbpf(enum libbpf_print_level, const char *f, va_list ap) {
    return getenv("TAVCI_ATTACH_DEBUG") ? vfprintf(stderr, f, ap) : 0;
}

uint64_t ring_size(uint64_t want) {
    uint64_t size = kAttachMinBuffer;
    while (size < want && size < kAttachMaxBuffer)
        size <<= 1;
    return size;
}

// How long a record may wait in the ring before the reader looks (ms): the
// probes wake it at the first record after 10 ms without a wake.
constexpr int kPollMs = 10;

const char *const kCalls[] = {"TavCiInitialize", "TavCiCreate", "TavCiOpen", "TavCiClose",
                              "TavCiSend",       "TavCiRecv",   "TavCiIoctl"};

} // namespace

int capture_attach(const AttachOptions &o, int, char **) {
    const std::string me = who();
    if (const std::string lacking = missing_privilege(); !lacking.empty()) {
        fprintf(stderr, "%s: attach needs root, or CAP_BPF and CAP_PERFMON (missing: %s)\n",
                me.c_str(), lacking.c_str());
        return EXIT_NOT_PERMITTED;
    }
    if (const std::string lacking = missing_kernel(); !lacking.empty()) {
        fprintf(stderr, "%s: cannot attach: %s\n", me.c_str(), lacking.c_str());
        return EXIT_NO_ATTACH;
    }
    // The library files to probe.
    std::vector<std::string> files;
    if (o.all) {
        files = o.libraries;
        if (files.empty()) {
            const std::string found = linker_library();
            if (found.empty()) {
                fprintf(stderr,
                        "%s: the dynamic linker finds no libtavci64.so.3 (ldconfig -p); "
                        "name it with --library FILE\n",
                        me.c_str());
                return EXIT_IO;
            }
            files.push_back(found);
        }
        for (const std::string &f : files)
            if (!defines_calls(f)) {
                fprintf(stderr, "%s: %s does not define the library's calls\n", me.c_str(),
                        f.c_str());
                return EXIT_IO;
            }
    } else {
        for (int pid : o.pids) {
            std::string why;
            int error;
            if (!library_files_of(pid, files, why, &error)) {
                fprintf(stderr, "%s: %s\n", me.c_str(), why.c_str());
                return error == EACCES || error == EPERM ? EXIT_NOT_PERMITTED : EXIT_IO;
            }
        }
    }
    // The same file seen twice (two processes of one library) is probed once.
    {
        std::vector<std::string> unique;
        std::vector<std::pair<dev_t, ino_t>> seen;
        for (const std::string &f : files) {
            struct stat st;
            if (stat(f.c_str(), &st) != 0 ||
                std::find(seen.begin(), seen.end(), std::make_pair(st.st_dev, st.st_ino)) !=
                    seen.end())
                continue;
            seen.emplace_back(st.st_dev, st.st_ino);
            unique.push_back(f);
        }
        files = unique;
    }

    libbpf_set_print(quiet_libbpf);
    attach_bpf *skel = attach_bpf::open();
    if (skel == nullptr) {
        fprintf(stderr, "%s: cannot open the BPF program: %s\n", me.c_str(), strerror(errno));
        return EXIT_NO_ATTACH;
    }
    skel->rodata->trace_all = o.all;
    const uint32_t snap = o.snap_length;
    skel->rodata->snap_length = snap;
    skel->rodata->key_index_offset = offsetof(TavCiKey, ChannelIndex);
    const int cpus = libbpf_num_possible_cpus();
    bpf_map__set_max_entries(skel->maps.scratch, static_cast<uint32_t>(cpus > 0 ? cpus : 1));
    const uint64_t ring = ring_size(o.buffer != 0 ? o.buffer : kAttachDefaultBuffer);
    bpf_map__set_max_entries(skel->maps.events, static_cast<uint32_t>(ring));
    // The reader is woken when a quarter of the ring waits, or by the poll's
    // timeout below: the rest of the ring is room for the time it takes to come.
    skel->rodata->wake_bytes = ring / 4;
    int err = attach_bpf::load(skel);
    if (err != 0) {
        // Without the kernel function that opens files, the opens are not seen.
        attach_bpf::destroy(skel);
        skel = attach_bpf::open();
        if (skel != nullptr) {
            skel->rodata->trace_all = o.all;
            skel->rodata->snap_length = snap;
            bpf_map__set_max_entries(skel->maps.scratch,
                                     static_cast<uint32_t>(cpus > 0 ? cpus : 1));
            bpf_map__set_max_entries(skel->maps.events, static_cast<uint32_t>(ring));
            skel->rodata->wake_bytes = ring / 4;
            bpf_program__set_autoload(skel->progs.open_entered, false);
            bpf_program__set_autoload(skel->progs.open_returned, false);
            err = attach_bpf::load(skel);
        }
        if (skel == nullptr || err != 0) {
            const int e = -err;
            fprintf(stderr, "%s: cannot load the BPF program: %s\n", me.c_str(), strerror(e));
            if (skel != nullptr)
                attach_bpf::destroy(skel);
            return e == EPERM || e == EACCES ? EXIT_NOT_PERMITTED : EXIT_NO_ATTACH;
        }
        fprintf(stderr,
                "%s: the kernel's open of files cannot be probed: failed Create and Open "
                "records carry no open answers\n",
                me.c_str());
    }
    struct Cleanup {
        attach_bpf *skel;
        std::vector<bpf_link *> links;
        ring_buffer *rb = nullptr;
        ~Cleanup() {
            if (rb != nullptr)
                ring_buffer__free(rb);
            for (bpf_link *l : links)
                bpf_link__destroy(l);
            attach_bpf::destroy(skel);
        }
    } cleanup{skel, {}};
    // The targets first, so that no call of theirs is missed between the probes.
    for (int pid : o.pids) {
        const uint32_t key = static_cast<uint32_t>(pid);
        const uint8_t one = 1;
        bpf_map_update_elem(bpf_map__fd(skel->maps.targets), &key, &one, BPF_ANY);
    }
    bpf_program *enter[] = {skel->progs.enter_initialize, skel->progs.enter_create,
                            skel->progs.enter_open,       skel->progs.enter_close,
                            skel->progs.enter_send,       skel->progs.enter_recv,
                            skel->progs.enter_ioctl};
    bpf_program *leave[] = {skel->progs.leave_initialize, skel->progs.leave_create,
                            skel->progs.leave_open,       skel->progs.leave_close,
                            skel->progs.leave_send,       skel->progs.leave_recv,
                            skel->progs.leave_ioctl};
    for (const std::string &file : files) {
        for (int i = 0; i < 7; ++i) {
            for (bool ret : {false, true}) {
                LIBBPF_OPTS(bpf_uprobe_opts, opts, .retprobe = ret, .func_name = kCalls[i]);
                bpf_link *l = bpf_program__attach_uprobe_opts(ret ? leave[i] : enter[i], -1,
                                                              file.c_str(), 0, &opts);
                if (l == nullptr) {
                    const int e = errno;
                    fprintf(stderr, "%s: cannot probe %s in %s: %s\n", me.c_str(), kCalls[i],
                            file.c_str(), strerror(e));
                    return e == EPERM || e == EACCES ? EXIT_NOT_PERMITTED : EXIT_NO_ATTACH;
                }
                cleanup.links.push_back(l);
            }
        }
    }
    if (bpf_program__autoload(skel->progs.open_entered)) {
        for (bpf_program *p : {skel->progs.open_entered, skel->progs.open_returned})
            if (bpf_link *l = bpf_program__attach(p); l != nullptr)
                cleanup.links.push_back(l);
    }
    for (bpf_program *p : {skel->progs.forked, skel->progs.exited}) {
        bpf_link *l = bpf_program__attach(p);
        if (l == nullptr) {
            fprintf(stderr, "%s: cannot follow forks and exits: %s\n", me.c_str(), strerror(errno));
            return EXIT_NO_ATTACH;
        }
        cleanup.links.push_back(l);
    }

    State s;
    s.errno_map = bpf_map__fd(skel->maps.errno_at);
    for (int pid : o.pids)
        find_errno(s, static_cast<uint32_t>(pid));
    if (o.all)
        find_errno_of_running(s, files);
    s.snap_length = snap;
    s.count = o.count;
    s.realtime_offset = static_cast<int64_t>(clock_ns(CLOCK_REALTIME)) -
                        static_cast<int64_t>(clock_ns(CLOCK_MONOTONIC));
    if (!s.out.open_file(o.file)) {
        fprintf(stderr, "%s: cannot write %s: %s\n", me.c_str(), o.file, strerror(errno));
        return EXIT_IO;
    }
    s.out.header(o.command_line, snap);
    if (!s.out.flush()) {
        fprintf(stderr, "%s: cannot write %s: %s\n", me.c_str(), s.out.name().c_str(),
                strerror(s.out.error()));
        return EXIT_WRITE;
    }
    cleanup.rb = ring_buffer__new(bpf_map__fd(skel->maps.events), on_event, &s, nullptr);
    if (cleanup.rb == nullptr) {
        fprintf(stderr, "%s: cannot read the ring buffer: %s\n", me.c_str(), strerror(errno));
        return EXIT_NO_ATTACH;
    }
    // The reader of -w - going away is a write that fails with EPIPE, not a signal.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Tests and scripts wait for this line: from here on, every call is seen.
    fprintf(stderr, "%s: attached to %zu library %s, writing %s\n", me.c_str(), files.size(),
            files.size() == 1 ? "file" : "files", s.out.name().c_str());
    const uint64_t deadline =
        o.duration > 0 ? clock_ns(CLOCK_MONOTONIC) + static_cast<uint64_t>(o.duration * 1e9) : 0;
    // Into a pipe or FIFO (-w -, Wireshark's extcap), each record goes as it comes.
    const bool live = !s.out.regular();
    bool reader_gone = false;
    const int targets = bpf_map__fd(skel->maps.targets);
    uint64_t next_check = 0;
    for (;;) {
        // The probes wake this only now and then (see wake_flags in
        // attach.bpf.c): what a timeout finds waiting is read as well, so that
        // no record waits longer than a poll.
        int n = ring_buffer__poll(cleanup.rb, kPollMs);
        if (n == 0)
            n = ring_buffer__consume(cleanup.rb);
        if (s.out.pending() > 0 && (live || s.out.pending() > (1u << 20)) && !s.out.flush())
            break;
        if (stop_signal != 0 || (n < 0 && n != -EINTR) || (s.count > 0 && s.records >= s.count))
            break;
        const uint64_t now = clock_ns(CLOCK_MONOTONIC);
        if ((deadline != 0 && now >= deadline) || (live && s.out.reader_gone()))
            break;
        if (!o.all && now >= next_check) {
            next_check = now + 100000000;
            if (!targets_alive(targets))
                break;
        }
    }
    // What the ring still holds was taken before the stop: it goes in the file.
    for (bpf_link *l : cleanup.links)
        bpf_link__destroy(l);
    cleanup.links.clear();
    if (s.out.error() == 0)
        ring_buffer__consume(cleanup.rb);
    uint64_t lost = 0;
    const uint32_t zero = 0;
    bpf_map_lookup_elem(bpf_map__fd(skel->maps.lost), &zero, &lost);
    char text[128];
    snprintf(text, sizeof text, "%llu %s lost: the ring buffer was full (raise --buffer)",
             static_cast<unsigned long long>(lost), lost == 1 ? "call" : "calls");
    if (lost > 0)
        s.out.note(text);
    const bool written = s.out.finish();
    if (!written && s.out.error() == EPIPE)
        reader_gone = true;
    fprintf(stderr, "%s: %lld %s captured in %s%s", me.c_str(), s.records,
            s.records == 1 ? "call" : "calls", s.out.name().c_str(),
            reader_gone ? " (its reader went away)" : "");
    if (lost > 0)
        fprintf(stderr, "; %s", text);
    fputc('\n', stderr);
    if (!written && !reader_gone) {
        fprintf(stderr, "%s: cannot write %s: %s\n", me.c_str(), s.out.name().c_str(),
                strerror(s.out.error()));
        return EXIT_WRITE;
    }
    return EXIT_OK;
}
