// SPDX-License-Identifier: MIT
// tavci capture: runs a program with libtavci64-capture.so preloaded.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "attach.h"
#include "beside.h"
#include "commands.h"
#include "launch.h"
#include "parse.h"
#include "pcapng.h"
#include "records.h"

namespace {

int run(int argc, char **argv);

} // namespace

extern "C" const struct tool_command command_capture = {
    "capture",
    run,
    "capture -w FILE [--snaplen N] [--append] -- PROGRAM [ARGS...]\n"
    "       capture -w FILE|- --pid PID[,PID...] | --all [--library FILE]... [--snaplen N]\n"
    "               [--buffer SIZE] [-c COUNT] [--duration SECONDS]",
    "run PROGRAM with every library call it makes recorded in the capture FILE (pcapng), "
    "or record the calls of programs that already run (attach)",
    "  -w FILE            the capture file (a forked child writes FILE.PID; attach: - for "
    "standard output)\n"
    "  --snaplen N        record at most N bytes of each message\n"
    "  --append           add to FILE instead of replacing it\n"
    "  --pid PID,...      attach to these processes (and the children they fork)\n"
    "  --all              attach to every process that maps the library\n"
    "  --library FILE     with --all: the library file to probe (repeatable)\n"
    "  --buffer SIZE      the ring buffer, in bytes or with K, M, G (default 4M)\n"
    "  -c COUNT           attach: stop after COUNT calls\n"
    "  --duration SECONDS attach: stop after SECONDS\n",
    nullptr,
    0};

namespace {

// The module beside this tool. TAVCI_CAPTURE_MODULE overrides it.
std::string find_module() {
    return find_beside_tool("TAVCI_CAPTURE_MODULE", "libtavci64-capture.so", "capture");
}

// Whether the file at path is empty or begins with a section header, as each
// file the module writes does.
bool begins_as_capture(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    unsigned char head[4];
    const ssize_t n = read(fd, head, sizeof head);
    close(fd);
    return n == 0 || (n == 4 && memcmp(head, "\x0a\x0d\x0d\x0a", 4) == 0);
}

// The files FILE.<pid> that processes other than the one started wrote during
// this run (forked or executed children), in name order.
std::vector<std::string> children_files(const char *file, const timespec &since) {
    std::vector<std::string> found;
    for (const std::string &child : tavci::capture::process_files(file)) {
        struct stat st;
        if (stat(child.c_str(), &st) == 0 &&
            (st.st_mtim.tv_sec > since.tv_sec ||
             (st.st_mtim.tv_sec == since.tv_sec && st.st_mtim.tv_nsec >= since.tv_nsec)))
            found.push_back(child);
    }
    return found;
}

// No process loaded the module (a statically linked program, or one that runs
// nothing linked against the library): the file gets its header, so it reads
// as the capture of no calls that it is.
void write_header_if_empty(const char *file, int argc, char **argv) {
    struct stat st;
    if (stat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0)
        return;
    std::string command_line;
    // Appended piece by piece: GCC 12 at -O3 takes "" + std::string for an
    // overlapping copy (-Wrestrict).
    for (int i = 0; i < argc; ++i) {
        if (i > 0)
            command_line += ' ';
        command_line += argv[i];
    }
    std::string header;
    tavci::capture::append_file_header(header, command_line,
                                       "tavci capture (no process loaded the module)",
                                       tavci::capture::kDefaultSnapLength);
    if (FILE *f = fopen(file, "ab"); f != nullptr) {
        fwrite(header.data(), 1, header.size(), f);
        fclose(f);
    }
}

void summary(const char *who, long long calls, const char *file, const char *whose) {
    fprintf(stderr, "%s: %lld %s captured in %s%s\n", who, calls, calls == 1 ? "call" : "calls",
            file, whose);
}

// What the program started needs to write the capture: set in its process.
struct Recording {
    const std::string *module;
    const char *file;
    const char *snaplen;
    bool append;
};

void prepare(void *context) {
    const Recording &r = *static_cast<const Recording *>(context);
    std::string preload = *r.module;
    if (const char *old = getenv("LD_PRELOAD"); old != nullptr && *old != '\0')
        preload += std::string(" ") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("TAVCI_CAPTURE", r.file, 1);
    setenv("TAVCI_CAPTURE_PID", std::to_string(getpid()).c_str(), 1);
    if (r.snaplen != nullptr)
        setenv("TAVCI_CAPTURE_SNAPLEN", r.snaplen, 1);
    if (r.append)
        setenv("TAVCI_CAPTURE_APPEND", "1", 1);
    else
        unsetenv("TAVCI_CAPTURE_APPEND");
}

// A size in bytes, with K, M or G for KiB, MiB, GiB.
bool parse_size(const char *text, uint64_t *size) {
    std::string digits(text);
    uint64_t unit = 1;
    if (!digits.empty()) {
        switch (digits.back()) {
        case 'K':
        case 'k': unit = 1u << 10; break;
        case 'M':
        case 'm': unit = 1u << 20; break;
        case 'G':
        case 'g': unit = 1u << 30; break;
        default: break;
        }
        if (unit != 1)
            digits.pop_back();
    }
    // Bounded before the unit is applied, so that no product wraps.
    long long v;
    if (!parse_number(digits.c_str(), 1, static_cast<long long>(kAttachMaxBuffer / unit), &v))
        return false;
    *size = static_cast<uint64_t>(v) * unit;
    return true;
}

// --pid PID[,PID...]
bool parse_pids(const char *text, std::vector<int> &pids) {
    std::string list(text);
    size_t at = 0;
    for (;;) {
        const size_t comma = list.find(',', at);
        const std::string one = list.substr(at, comma == std::string::npos ? comma : comma - at);
        long long v;
        if (!parse_number(one.c_str(), 1, 0x3FFFFFFF, &v))
            return false;
        pids.push_back(static_cast<int>(v));
        if (comma == std::string::npos)
            return true;
        at = comma + 1;
    }
}

int run(int argc, char **argv) {
    enum {
        OPT_SNAPLEN = 256,
        OPT_APPEND,
        OPT_HELP,
        OPT_PID,
        OPT_ALL,
        OPT_LIBRARY,
        OPT_BUFFER,
        OPT_DURATION
    };
    static const option options[] = {{"write", required_argument, nullptr, 'w'},
                                     {"snaplen", required_argument, nullptr, OPT_SNAPLEN},
                                     {"append", no_argument, nullptr, OPT_APPEND},
                                     {"pid", required_argument, nullptr, OPT_PID},
                                     {"all", no_argument, nullptr, OPT_ALL},
                                     {"library", required_argument, nullptr, OPT_LIBRARY},
                                     {"buffer", required_argument, nullptr, OPT_BUFFER},
                                     {"count", required_argument, nullptr, 'c'},
                                     {"duration", required_argument, nullptr, OPT_DURATION},
                                     {"help", no_argument, nullptr, OPT_HELP},
                                     {nullptr, 0, nullptr, 0}};
    const char *file = nullptr;
    const char *snaplen = nullptr;
    bool append = false;
    AttachOptions attach;
    optind = 1;
    opterr = 0;
    int c;
    long long v;
    while ((c = getopt_long(argc, argv, "+w:c:", options, nullptr)) != -1) {
        switch (c) {
        case 'w': file = optarg; break;
        case OPT_SNAPLEN:
            if (!parse_number(optarg, 0, 0x7FFFFFFF, &v))
                return tool_command_error(&command_capture, "not a snap length in bytes: %s",
                                          optarg);
            snaplen = optarg;
            break;
        case OPT_APPEND: append = true; break;
        case OPT_PID:
            if (!parse_pids(optarg, attach.pids))
                return tool_command_error(&command_capture, "not a list of process ids: %s",
                                          optarg);
            break;
        case OPT_ALL: attach.all = true; break;
        case OPT_LIBRARY: attach.libraries.push_back(optarg); break;
        case OPT_BUFFER:
            if (!parse_size(optarg, &attach.buffer))
                return tool_command_error(&command_capture,
                                          "not a buffer size (bytes, K, M or G; at most 1G): %s",
                                          optarg);
            break;
        case 'c':
            if (!parse_number(optarg, 1, LLONG_MAX, &attach.count))
                return tool_command_error(&command_capture, "not a count of calls: %s", optarg);
            break;
        case OPT_DURATION: {
            char *end;
            errno = 0;
            attach.duration = strtod(optarg, &end);
            if (*optarg == '\0' || *end != '\0' || errno != 0 || !(attach.duration > 0) ||
                attach.duration > 1e7)
                return tool_command_error(&command_capture, "not a duration in seconds: %s",
                                          optarg);
            break;
        }
        case OPT_HELP: return tool_command_help("capture");
        default:
            return tool_command_error(&command_capture, "unknown or incomplete option: %s",
                                      argv[optind - 1]);
        }
    }
    if (file == nullptr)
        return tool_command_error(&command_capture, "%s", "give the capture file with -w FILE");
    const bool attaching = attach.all || !attach.pids.empty();
    if (attaching) {
        if (attach.all && !attach.pids.empty())
            return tool_command_error(&command_capture, "%s", "give --pid or --all, not both");
        if (optind != argc)
            return tool_command_error(&command_capture, "%s",
                                      "attach (--pid, --all) runs no program: drop it");
        if (append)
            return tool_command_error(&command_capture, "%s",
                                      "attach writes a new file: no --append");
        if (!attach.libraries.empty() && !attach.all)
            return tool_command_error(&command_capture, "%s", "--library goes with --all");
        attach.file = file;
        attach.snap_length = snaplen == nullptr
                                 ? tavci::capture::kDefaultSnapLength
                                 : static_cast<uint32_t>(std::min<long long>(
                                       atoll(snaplen), tavci::capture::kMaxSnapLength));
        attach.command_line = tool_program;
        for (int i = 0; i < argc; ++i) {
            attach.command_line += ' ';
            attach.command_line += argv[i];
        }
        return capture_attach(attach, argc, argv);
    }
    if (!attach.libraries.empty() || attach.buffer != 0 || attach.count != 0 ||
        attach.duration != 0)
        return tool_command_error(&command_capture, "%s",
                                  "--library, --buffer, -c and --duration go with --pid or --all");
    if (optind == argc)
        return tool_command_error(&command_capture, "%s", "give the program to run after --");
    // Messages name the command: "tavci capture: ..."
    const std::string who = std::string(tool_program) + " capture";
    const std::string module = find_module();
    if (module.empty()) {
        fprintf(stderr,
                "%s: libtavci64-capture.so is not installed beside %s "
                "(TAVCI_CAPTURE_MODULE names it)\n",
                who.c_str(), tool_program);
        return EXIT_IO;
    }
    // A section goes only after sections of a capture: anything else is left
    // as it is, before the program runs.
    if (struct stat st; append && stat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        std::string why;
        if (capture_scan(file, &why, nullptr) < 0) {
            fprintf(stderr, "%s: cannot append to %s: %s\n", who.c_str(), file, why.c_str());
            return EXIT_IO;
        }
    }
    // Refused here rather than in the program, where it could only be reported.
    if (FILE *f = fopen(file, append ? "ab" : "wb"); f != nullptr) {
        fclose(f);
    } else {
        fprintf(stderr, "%s: cannot write %s: %s\n", who.c_str(), file, strerror(errno));
        return EXIT_IO;
    }
    // A capture replaced takes with it the files of its other processes, which
    // replay reads as part of it: those that begin as the module begins a file.
    for (const std::string &earlier :
         append ? std::vector<std::string>{} : tavci::capture::process_files(file))
        if (begins_as_capture(earlier.c_str()) && unlink(earlier.c_str()) != 0 && errno != ENOENT)
            fprintf(stderr, "%s: cannot remove %s of the capture replaced: %s\n", who.c_str(),
                    earlier.c_str(), strerror(errno));
    const long long before = append ? capture_records(file) : 0;
    // The clock file systems stamp files with, so a child's file is never older.
    timespec started;
    clock_gettime(CLOCK_REALTIME_COARSE, &started);

    Recording recording{&module, file, snaplen, append};
    const int code = tool_launch(who.c_str(), argv + optind, prepare, &recording);
    // The child said why it could not run the program; a summary would only add noise.
    if ((code == 126 || code == 127) && capture_records(file) < 0)
        return code;
    write_header_if_empty(file, argc - optind, argv + optind);
    std::string why;
    std::vector<std::string> main_notes;
    const long long now = capture_scan(file, &why, &main_notes);
    const std::vector<std::string> children = children_files(file, started);
    struct stat st;
    if (now < 0 && stat(file, &st) == 0 && !S_ISREG(st.st_mode))
        fprintf(stderr, "%s: %s is not a regular file: its calls are not counted\n", who.c_str(),
                file);
    else if (now < 0)
        fprintf(stderr, "%s: %s does not read back: %s\n", who.c_str(), file, why.c_str());
    else
        summary(who.c_str(), now - (before > 0 ? before : 0), file, "");
    long long total = now > 0 ? now - (before > 0 ? before : 0) : 0;
    // The module's own word on why it stopped (the program closed the file's
    // descriptor) is the truth, not a guess about how the program was linked.
    size_t notes = main_notes.size();
    for (const std::string &note : main_notes)
        fprintf(stderr, "%s: %s: %s\n", who.c_str(), file, note.c_str());
    for (const std::string &child : children) {
        std::vector<std::string> child_notes;
        const long long n = capture_scan(child.c_str(), &why, &child_notes);
        if (n < 0) {
            fprintf(stderr, "%s: %s does not read back: %s\n", who.c_str(), child.c_str(),
                    why.c_str());
            continue;
        }
        summary(who.c_str(), n, child.c_str(), " (another process)");
        total += n;
        notes += child_notes.size();
        for (const std::string &note : child_notes)
            fprintf(stderr, "%s: %s: %s\n", who.c_str(), child.c_str(), note.c_str());
    }
    if (now >= 0 && total == 0 && notes == 0)
        fprintf(stderr,
                "%s: %s never called libtavci64.so.3 through the capture "
                "module: it did not load the library, or loaded it without the preload "
                "(statically linked, or through dlopen)\n",
                who.c_str(), argv[optind]);
    return code;
}

} // namespace
