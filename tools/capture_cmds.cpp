// SPDX-License-Identifier: MIT
// tavci capture: runs a program with libtavci64-capture.so preloaded.
// tavci show: prints a capture file, one line (or JSON object) per call.
#include "capture_cmds.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "pcapng.h"
#include "tavci64.h"

#ifndef TAVCI_LIBDIR
// Used when the build sets no library directory. It must be a string literal, since find_module
// joins it to its neighbours at compile time, giving "/../lib/tavci64/libtavci64-capture.so".
#define TAVCI_LIBDIR "lib"
#endif

namespace {

namespace cap = tavci::capture;

// tavci's exit codes (tools/tavci.c).
constexpr int kUsage = 2;
// Returned by both commands for files that cannot be read or written, and by capture also when the
// module is missing or the fork fails.
constexpr int kIo = 3;

const char capture_usage[] = "capture -w FILE [--snaplen N] [--append] -- PROGRAM [ARGS...]";
const char show_usage[] = "show [-x | --json] [--channel N] [--pid N] FILE";

// The complaint is a printf format that takes exactly one string. Callers with a fixed message
// pass "%s" as the format and the message as its argument.
int usage(const char *text, const char *complaint, const char *arg) {
    fprintf(stderr, "tavci: ");
    fprintf(stderr, complaint, arg);
    fprintf(stderr, " (%s)\n", text);
    return kUsage;
}

// Accepts a decimal number only when the whole text is used and it lies within min and max, both
// included. *value is written on success only, so an option keeps its default when its text is
// refused.
bool whole_number(const char *text, long long min, long long max, long long *value) {
    // Refused up front, because strtoll turns an empty text into 0 with nothing left over, which
    // would pass the checks below.
    if (text == nullptr || *text == '\0')
        return false;
    char *end;
    // strtoll reports overflow through errno but does not clear it on success, so an older error
    // would look like an overflow.
    errno = 0;
    const long long v = strtoll(text, &end, 10);
    // In "12x" the conversion stops at the x, so *end is not the terminator.
    if (*end != '\0' || errno != 0 || v < min || v > max)
        return false;
    *value = v;
    return true;
}

// The module beside this tool: installed under the library directory, or in
// the build tree's capture/ directory. TAVCI_CAPTURE_MODULE overrides both.
std::string find_module() {
    // Returned without checking that the file exists. An empty value counts as not set.
    if (const char *given = getenv("TAVCI_CAPTURE_MODULE"); given != nullptr && *given != '\0')
        return given;
    char exe[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for the null written below.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return {};
    exe[n] = '\0';
    std::string dir(exe);
    // Leaves the tool's directory: /usr/bin/tavci becomes /usr/bin, and the first candidate then
    // leads to the library directory under /usr.
    dir.erase(dir.rfind('/'));
    for (const char *rel : {"/../" TAVCI_LIBDIR "/tavci64/libtavci64-capture.so",
                            "/../capture/libtavci64-capture.so"}) {
        const std::string path = dir + rel;
        if (access(path.c_str(), R_OK) == 0)
            return path;
    }
    // An empty string means that no module was found; cmd_capture stops on it before touching the
    // capture file.
    return {};
}

// Counts a capture's records and keeps its notes, holding one block at a time.
class Counter final : public cap::CaptureSink {
  public:
    // Sections are not counted apart, so a file that was appended to gives the total over all its
    // sections.
    void section(const cap::Section &) override {}
    void record(const cap::Record &) override { ++records; }
    // Copied into strings, so the notes remain after the scan.
    void note(std::string_view text) override { notes.emplace_back(text); }
    long long records = 0;
    std::vector<std::string> notes;
};

// Records in the file, or -1 when it does not read as a capture; the texts of
// its note blocks go to *notes.
long long records_in(const char *path, std::string *why,
                     std::vector<std::string> *notes = nullptr) {
    Counter counter;
    std::string error, tail;
    // The tail text is dropped here; only cmd_show prints it.
    if (!cap::scan_capture_file(path, counter, error, tail)) {
        if (why != nullptr)
            *why = error;
        return -1;
    }
    // Moved out only after a successful scan; on failure the caller's vector is left as it was.
    if (notes != nullptr)
        *notes = std::move(counter.notes);
    return counter.records;
}

// The files FILE.<pid> that processes other than the one started wrote during
// this run (forked or executed children), in name order.
std::vector<std::string> children_files(const char *file, const timespec &since) {
    std::vector<std::string> found;
    const std::string path(file);
    // For out/run.pcapng the directory is "out/" and the prefix "run.pcapng."; without a slash the
    // current directory is searched.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened counts as having no such files.
    if (d == nullptr)
        return found;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        // The name must go on past the prefix with digits only: run.pcapng.4312 is taken,
        // run.pcapng.old is not.
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
            continue;
        // Built in the form the user gave, so messages show a path that works from the same
        // directory.
        const std::string child = slash == std::string::npos ? name : dir + name;
        struct stat st;
        // Drops files left by earlier runs under the same name. An equal time is accepted, because
        // the coarse clock can give the start and a new file the same stamp.
        if (stat(child.c_str(), &st) == 0 &&
            (st.st_mtim.tv_sec > since.tv_sec ||
             (st.st_mtim.tv_sec == since.tv_sec && st.st_mtim.tv_nsec >= since.tv_nsec)))
            found.push_back(child);
    }
    closedir(d);
    // Sorted as text, so .1000 comes before .999.
    std::sort(found.begin(), found.end());
    return found;
}

// Follows the shell's convention: a program ended by SIGINT, signal 2, gives 130.
int exit_status_of(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

// Acts only on a regular file of size 0, which is what cmd_capture's own open leaves behind when
// nothing has written to it since. A file with any content stays untouched.
void write_header_if_empty(const char *file, int argc, char **argv) {
    struct stat st;
    if (stat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0)
        return;
    std::string command_line;
    for (int i = 0; i < argc; ++i) {
        // Arguments are joined by single spaces without quoting, so one that holds a space cannot
        // be told from two.
        if (i > 0)
            command_line += ' ';
        command_line += argv[i];
    }
    std::string header;
    cap::append_file_header(header, command_line, "tavci capture (no process loaded the module)",
                            cap::kDefaultSnapLength);
    // A failure to open is not reported here; cmd_capture reads the file again right afterwards.
    if (FILE *f = fopen(file, "ab"); f != nullptr) {
        fwrite(header.data(), 1, header.size(), f);
        fclose(f);
    }
}

// Goes to stderr, which keeps the captured program's stdout free of it. The last argument is a
// suffix and may be empty.
void summary(long long calls, const char *file, const char *whose) {
    fprintf(stderr, "tavci capture: %lld %s captured in %s%s\n", calls,
            calls == 1 ? "call" : "calls", file, whose);
}

} // namespace

// The count for C callers: -1 when the file does not read as a capture, with the reason dropped.
extern "C" long long capture_calls(const char *path) { return records_in(path, nullptr); }

// Checks everything that can fail before the program starts, then forks, sets the environment that
// loads the module and runs the program. Once it has ended, the file is read back to count the
// calls, followed by the files its child processes wrote. After a successful fork the result is
// the program's own exit code, even when the capture cannot be read back.
extern "C" int cmd_capture(int argc, char **argv) {
    // Values from 256 up cannot collide with an option character such as 'w'.
    enum { OPT_SNAPLEN = 256, OPT_APPEND, OPT_HELP };
    static const option options[] = {{"write", required_argument, nullptr, 'w'},
                                     {"snaplen", required_argument, nullptr, OPT_SNAPLEN},
                                     {"append", no_argument, nullptr, OPT_APPEND},
                                     {"help", no_argument, nullptr, OPT_HELP},
                                     {nullptr, 0, nullptr, 0}};
    const char *file = nullptr;
    const char *snaplen = nullptr;
    bool append = false;
    // getopt keeps its position in globals, so it is set back to the start of this command's
    // arguments. With opterr at 0 getopt prints nothing itself and usage() does the reporting.
    optind = 1;
    opterr = 0;
    int c;
    long long v;
    // The leading + stops at the first argument that is not an option, so options meant for the
    // program, such as its own -w, are left alone.
    while ((c = getopt_long(argc, argv, "+w:", options, nullptr)) != -1) {
        switch (c) {
        case 'w': file = optarg; break;
        case OPT_SNAPLEN:
            // The number is only checked here; the text itself is handed on through the
            // environment.
            if (!whole_number(optarg, 0, 0x7FFFFFFF, &v))
                return usage(capture_usage, "not a snap length in bytes: %s", optarg);
            snaplen = optarg;
            break;
        case OPT_APPEND: append = true; break;
        case OPT_HELP: return tool_command_help("capture");
        default: return usage(capture_usage, "unknown or incomplete option: %s", argv[optind - 1]);
        }
    }
    if (file == nullptr)
        return usage(capture_usage, "%s", "give the capture file with -w FILE");
    // The options used up all arguments, so there is nothing to run.
    if (optind == argc)
        return usage(capture_usage, "%s", "give the program to run after --");
    const std::string module = find_module();
    if (module.empty()) {
        fprintf(stderr, "tavci capture: libtavci64-capture.so is not installed beside tavci "
                        "(TAVCI_CAPTURE_MODULE names it)\n");
        return kIo;
    }
    // A section goes only after sections of a capture: anything else is left
    // as it is, before the program runs.
    if (struct stat st; append && stat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        std::string why;
        if (records_in(file, &why) < 0) {
            fprintf(stderr, "tavci capture: cannot append to %s: %s\n", file, why.c_str());
            return kIo;
        }
    }
    // Refused here rather than in the program, where it could only be reported.
    if (FILE *f = fopen(file, append ? "ab" : "wb"); f != nullptr) {
        fclose(f);
    } else {
        fprintf(stderr, "tavci capture: cannot write %s: %s\n", file, strerror(errno));
        return kIo;
    }
    // Gives -1 for a file that holds no capture yet, such as one just created; the sums below
    // count that as 0.
    const long long before = append ? records_in(file, nullptr) : 0;
    // The clock file systems stamp files with, so a child's file is never older.
    timespec started;
    clock_gettime(CLOCK_REALTIME_COARSE, &started);

    // Like system(3): the program alone decides what a terminal's ^C does.
    struct sigaction ignore = {}, old_int, old_quit;
    // Set before the fork, so there is no moment in which ^C would end this process and lose the
    // summary.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    // Pending output is written before the fork, so it comes ahead of the program's and the child
    // starts with empty buffers.
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "tavci capture: cannot start %s: %s\n", argv[optind], strerror(errno));
        return kIo;
    }
    if (child == 0) {
        // An ignored signal stays ignored across exec, so the program would be deaf to ^C without
        // this.
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        std::string preload = module;
        // Libraries the user already preloads are kept, after the module, so the module's symbols
        // are found first.
        if (const char *old = getenv("LD_PRELOAD"); old != nullptr && *old != '\0')
            preload += std::string(" ") + old;
        setenv("LD_PRELOAD", preload.c_str(), 1);
        setenv("TAVCI_CAPTURE", file, 1);
        // The child's own id, which exec keeps. It marks the process that was started, as opposed
        // to processes it creates later, which write FILE.PID.
        setenv("TAVCI_CAPTURE_PID", std::to_string(getpid()).c_str(), 1);
        if (snaplen != nullptr)
            setenv("TAVCI_CAPTURE_SNAPLEN", snaplen, 1);
        // Removed when not appending, so a value inherited from the surrounding environment has no
        // effect.
        if (append)
            setenv("TAVCI_CAPTURE_APPEND", "1", 1);
        else
            unsetenv("TAVCI_CAPTURE_APPEND");
        // Searches PATH, and returns only on failure. The rest of argv already ends in a null
        // pointer, as exec requires.
        execvp(argv[optind], argv + optind);
        fprintf(stderr, "tavci capture: cannot run %s: %s\n", argv[optind], strerror(errno));
        // Leaves without running the exit handlers inherited from the parent.
        _exit(errno == ENOENT ? 127 : 126);
    }
    int status = 0;
    // A signal that is handled here can interrupt the wait; the child is still running then, so
    // the wait starts over.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);

    // The child said why it could not run the program; a summary would only add noise.
    const int code = exit_status_of(status);
    // A program may itself end with 126 or 127. If the file reads as a capture, the normal summary
    // follows; only otherwise is the code taken to mean that it never ran.
    if (WIFEXITED(status) && (code == 126 || code == 127) && records_in(file, nullptr) < 0)
        return code;
    // No process loaded the module (a statically linked program, or one that
    // runs nothing linked against the library): the file gets its header, so
    // it reads as the capture of no calls that it is.
    write_header_if_empty(file, argc - optind, argv + optind);
    std::string why;
    std::vector<std::string> main_notes;
    const long long now = records_in(file, &why, &main_notes);
    const std::vector<std::string> children = children_files(file, started);
    struct stat st;
    // A device such as /dev/null can be written but not read back, so it gets its own message
    // instead of a complaint about its format.
    if (now < 0 && stat(file, &st) == 0 && !S_ISREG(st.st_mode))
        fprintf(stderr, "tavci capture: %s is not a regular file: its calls are not counted\n",
                file);
    else if (now < 0)
        fprintf(stderr, "tavci capture: %s does not read back: %s\n", file, why.c_str());
    else
        summary(now - (before > 0 ? before : 0), file, "");
    // Only this run's calls: 40 records before and 52 now give 12. A file that does not read back
    // adds nothing.
    long long total = now > 0 ? now - (before > 0 ? before : 0) : 0;
    // The module's own word on why it stopped (the program closed the file's
    // descriptor) is the truth, not a guess about how the program was linked.
    size_t notes = main_notes.size();
    // Printed even when calls were counted, since a note can explain why the count is short.
    for (const std::string &note : main_notes)
        fprintf(stderr, "tavci capture: %s: %s\n", file, note.c_str());
    for (const std::string &child : children) {
        std::vector<std::string> child_notes;
        const long long n = records_in(child.c_str(), &why, &child_notes);
        // One unreadable file is reported and skipped; the others are still counted.
        if (n < 0) {
            fprintf(stderr, "tavci capture: %s does not read back: %s\n", child.c_str(),
                    why.c_str());
            continue;
        }
        summary(n, child.c_str(), " (another process)");
        total += n;
        notes += child_notes.size();
        for (const std::string &note : child_notes)
            fprintf(stderr, "tavci capture: %s: %s\n", child.c_str(), note.c_str());
    }
    // Said only when the main file reads back and neither it nor any child's file holds a call or
    // a note, as a note already gives a reason.
    if (now >= 0 && total == 0 && notes == 0)
        fprintf(stderr,
                "tavci capture: %s never called libtavci64.so.3 through the capture "
                "module: it did not load the library, or loaded it without the preload "
                "(statically linked, or through dlopen)\n",
                argv[optind]);
    return code;
}

namespace {

// Filled in by cmd_show and read by reference in both passes, so it must not change between them.
struct ShowOptions {
    bool hex = false;
    bool json = false;
    // The mark for all channels is -2 because -1 can be asked for: it selects records without a
    // channel, which print_line shows as "-".
    long long channel = -2; // -2: all
    // 0 is accepted as a process id, so the mark for all lies below it.
    long long pid = -1;     // -1: all
};

void json_string(const char *s, size_t n) {
    putchar('"');
    for (size_t i = 0; i < n; ++i) {
        // Made unsigned first, as a plain char of 0x80 or more may be negative and would print as
        // eight hex digits.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\')
            printf("\\%c", c);
        else if (c < 0x20 || c >= 0x7F)
            printf("\\u%04x", c);
        else
            putchar(c);
    }
    putchar('"');
}

// What the library's opens of the channels answered, briefly: "15-14 EACCES,
// 13-0 absent"; the same runs as JSON objects.
std::string open_answer(int error) {
    if (error == 0)
        return "opened";
    if (error == ENOENT)
        return "absent";
    // Gives the symbolic name, such as EACCES, or null for a number it does not know, which then
    // appears as "errno" and the number.
    if (const char *name = strerrorname_np(error); name != nullptr)
        return name;
    std::string text = "errno ";
    text += std::to_string(error);
    return text;
}

std::string open_runs_text(const cap::Record &r) {
    bool cut;
    std::string text;
    for (const cap::OpenRun &run : cap::decode_opens(r, &cut)) {
        text += text.empty() ? "" : ", ";
        text += std::to_string(run.first);
        // A run of a single channel prints its number once, as in "7 opened".
        if (run.last != run.first) {
            text += '-';
            text += std::to_string(run.last);
        }
        text += ' ';
        text += open_answer(run.error);
    }
    // Marks a list that was recorded only in part.
    if (cut)
        text += ", ...";
    return text;
}

void print_open_runs_json(const cap::Record &r) {
    bool cut;
    const std::vector<cap::OpenRun> runs = cap::decode_opens(r, &cut);
    // Both keys are left out when no opens were recorded, so a reader must not expect an empty
    // array.
    if (r.opens.empty())
        return;
    printf(",\"opens\":[");
    for (size_t i = 0; i < runs.size(); ++i) {
        // Needs no JSON escaping: the answers consist of letters, digits and spaces.
        const std::string answer = open_answer(runs[i].error);
        printf("%s{\"first\":%d,\"last\":%d,\"errno\":%d,\"answer\":\"%s\"}", i > 0 ? "," : "",
               runs[i].first, runs[i].last, runs[i].error, answer.c_str());
    }
    printf("],\"opens_cut\":%s", cut ? "true" : "false");
}

// For these two calls the record's data holds a path; otherwise it is treated as message bytes.
// Code that prints the data has to ask this first.
bool carries_path(uint8_t call) {
    return call == static_cast<uint8_t>(cap::Call::Create) ||
           call == static_cast<uint8_t>(cap::Call::Open);
}

// Recorded text, which may hold any byte: what a terminal would act on (control
// characters, bytes outside ASCII) and the backslash come out as \xHH, \\.
void print_text(const uint8_t *s, size_t n) {
    // Doubling the backslash keeps the output unambiguous: a recorded escape byte prints as \x1b,
    // while those four characters as text print as \\x1b.
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == '\\')
            fputs("\\\\", stdout);
        else if (s[i] < 0x20 || s[i] >= 0x7F)
            printf("\\x%02x", s[i]);
        else
            putchar(s[i]);
    }
}

// Writes one object on one line. The index counts from 1 over all records in the file, so a filter
// does not change it.
void print_json(const cap::Record &r, size_t index, uint64_t relative) {
    printf("{\"index\":%zu,\"time_ns\":%llu,\"relative_ns\":%llu,\"pid\":%u,\"tid\":%u,"
           "\"call\":\"%s\",\"channel\":%d,\"status\":%u,\"status_text\":",
           index, static_cast<unsigned long long>(r.time_ns),
           static_cast<unsigned long long>(relative), r.pid, r.tid, cap::call_name(r.call),
           r.channel, r.status);
    const char *text = TavCiStatusMessage(r.status);
    json_string(text, strlen(text));
    // The handle is a hex string, because many JSON readers do not hold 64-bit integers exactly.
    printf(",\"handle\":\"0x%llx\",\"result\":%lld,\"length\":%llu,\"wait\":",
           static_cast<unsigned long long>(r.handle), static_cast<long long>(r.result),
           static_cast<unsigned long long>(r.length));
    // null stands for a call without a wait, which differs from a wait of 0.
    if (r.flags & cap::kWaitGiven)
        printf("%llu", static_cast<unsigned long long>(r.wait));
    else
        printf("null");
    printf(",\"duration_ns\":%llu,\"errno\":%d", static_cast<unsigned long long>(r.duration_ns),
           r.errno_value);
    if (r.flags & cap::kKeyGiven)
        printf(",\"key_index\":%lld", static_cast<long long>(r.key_index));
    if (r.call == static_cast<uint8_t>(cap::Call::Create))
        printf(",\"send_packets\":%llu,\"send_packet_size\":%llu,\"recv_packets\":%llu,"
               "\"recv_packet_size\":%llu,\"priority\":%d",
               static_cast<unsigned long long>(r.send_packets),
               static_cast<unsigned long long>(r.send_packet_size),
               static_cast<unsigned long long>(r.recv_packets),
               static_cast<unsigned long long>(r.recv_packet_size), r.priority);
    if (carries_path(r.call)) {
        print_open_runs_json(r);
        printf(",\"path\":");
        json_string(reinterpret_cast<const char *>(r.data.data()), r.data.size());
    } else {
        // message_length is the full length, while the data may hold fewer bytes when the capture
        // had a snap length; truncated tells the two cases apart.
        printf(",\"message_length\":%u,\"truncated\":%s,\"data\":\"", r.message_length,
               (r.flags & cap::kTruncated) ? "true" : "false");
        for (uint8_t b : r.data)
            printf("%02x", b);
        putchar('"');
    }
    printf("}\n");
}

// The columns of print_line, named once at the top.
void print_header() {
    // The widths have to match print_line: the 15 of TIME are 5 digits, a point and 9 digits.
    printf("%15s %15s %11s %4s %-10s %6s  %s\n", "TIME", "PID/TID", "DURATION", "CHAN", "CALL",
           "RESULT", "STATUS");
}

void print_line(const cap::Record &r, uint64_t relative, const ShowOptions &o) {
    char channel[16] = "-";
    if (r.channel >= 0)
        snprintf(channel, sizeof channel, "%d", r.channel);
    // Room for two 32-bit numbers of up to 10 digits, the slash and the terminator, 22 in all.
    char ids[24];
    snprintf(ids, sizeof ids, "%u/%u", r.pid, r.tid);
    // In ms to the µs, one field however long the call took.
    char duration[32];
    // Cut off, not rounded: 1234567 ns prints as 1.234ms.
    snprintf(duration, sizeof duration, "%llu.%03llums",
             static_cast<unsigned long long>(r.duration_ns / 1000000u),
             static_cast<unsigned long long>(r.duration_ns / 1000u % 1000u));
    printf("%5llu.%09llu %15s %11s %4s %-10s %6lld  %3u %s", //
           static_cast<unsigned long long>(relative / 1000000000u),
           static_cast<unsigned long long>(relative % 1000000000u), ids, duration, channel,
           cap::call_name(r.call), static_cast<long long>(r.result), r.status,
           TavCiStatusMessage(r.status));
    if (carries_path(r.call)) {
        if (!r.data.empty()) {
            fputs("  ", stdout);
            print_text(r.data.data(), r.data.size());
        }
        if (!r.opens.empty())
            printf("  channels: %s", open_runs_text(r).c_str());
    } else if (r.call >= static_cast<uint8_t>(cap::Call::Send)) {
        // Shown for calls from Send upward, so this depends on the order of the values in
        // cap::Call.
        printf("  length %u", r.message_length);
        if (r.flags & cap::kTruncated)
            printf(" (%zu kept)", r.data.size());
    }
    // After a path call without a path nothing may have been printed behind the status, so two
    // spaces open the field instead of a comma.
    if (r.flags & cap::kWaitGiven)
        printf("%swait %llu ms", carries_path(r.call) && r.data.empty() ? "  " : ", ",
               static_cast<unsigned long long>(r.wait));
    putchar('\n');
    if (o.hex && !carries_path(r.call) && r.call >= static_cast<uint8_t>(cap::Call::Send)) {
        // The library's own dump, so a capture reads like its trace.
        const uint32_t saved = TavCiTestFlag;
        // TavCiPrintBuffer goes by this global level, so it is raised for the dump and then put
        // back.
        TavCiTestFlag = 2;
        TavCiPrintBuffer(r.data.data(), r.data.size());
        TavCiTestFlag = saved;
    }
}

// Both filters must match. Survey and Printer share this test, so the count of matches agrees with
// what is printed.
bool selected(const cap::Record &r, const ShowOptions &o) {
    return (o.channel == -2 || r.channel == o.channel) &&
           (o.pid < 0 || r.pid == static_cast<uint64_t>(o.pid));
}

// The first reading: the file is checked whole before anything is printed,
// and counted, holding one block at a time.
class Survey final : public cap::CaptureSink {
  public:
    explicit Survey(const ShowOptions &o) : o_(o) {}
    void section(const cap::Section &) override {}
    // The start time comes from the first record in the file, whether or not it matches, so the
    // times shown do not shift with the filters.
    void record(const cap::Record &r) override {
        if (records == 0)
            start = r.monotonic_ns;
        ++records;
        matching += selected(r, o_) ? 1 : 0;
    }
    size_t records = 0, matching = 0;
    uint64_t start = 0;

  private:
    const ShowOptions &o_;
};

// The second: prints the records the first one counted (a file still being
// written may have more by now).
class Printer final : public cap::CaptureSink {
  public:
    Printer(const ShowOptions &o, const Survey &survey) : o_(o), survey_(survey) {}
    void section(const cap::Section &) override {}
    void record(const cap::Record &r) override {
        // The index advances before the filter is applied, so it numbers all records: with the
        // first two filtered out, the first one printed is 3.
        if (++index_ > survey_.records || !selected(r, o_))
            return;
        // Printed just before the first matching line, so neither JSON output nor a search without
        // matches gets a header.
        if (!o_.json && !headed_) {
            print_header();
            headed_ = true;
        }
        // Monotonic, so a clock step during the capture does not reorder it.
        const uint64_t relative =
            r.monotonic_ns >= survey_.start ? r.monotonic_ns - survey_.start : 0;
        if (o_.json)
            print_json(r, index_, relative);
        else
            print_line(r, relative, o_);
    }

    // True once every record the survey counted has gone by, printed or filtered out.
    bool done() const { return index_ >= survey_.records; }

  private:
    const ShowOptions &o_;
    // Must be complete before printing starts, as its count sets the limit and its start time the
    // zero point.
    const Survey &survey_;
    size_t index_ = 0;
    bool headed_ = false;
};

} // namespace

// Reads the file twice: Survey checks it whole and counts, then Printer prints. A damaged file
// thus fails before any output. Remarks go to stderr, so JSON on stdout stays clean.
extern "C" int cmd_show(int argc, char **argv) {
    enum { OPT_JSON = 256, OPT_CHANNEL, OPT_PID, OPT_HELP };
    static const option options[] = {{"json", no_argument, nullptr, OPT_JSON},
                                     {"channel", required_argument, nullptr, OPT_CHANNEL},
                                     {"pid", required_argument, nullptr, OPT_PID},
                                     {"help", no_argument, nullptr, OPT_HELP},
                                     {nullptr, 0, nullptr, 0}};
    ShowOptions o;
    optind = 1;
    opterr = 0;
    int c;
    // No leading + here, so options may also come after the file name.
    while ((c = getopt_long(argc, argv, "x", options, nullptr)) != -1) {
        switch (c) {
        case 'x': o.hex = true; break;
        case OPT_JSON: o.json = true; break;
        case OPT_CHANNEL:
            if (!whole_number(optarg, -1, INT32_MAX, &o.channel))
                return usage(show_usage, "not a channel number: %s", optarg);
            break;
        case OPT_PID:
            if (!whole_number(optarg, 0, UINT32_MAX, &o.pid))
                return usage(show_usage, "not a process id: %s", optarg);
            break;
        case OPT_HELP: return tool_command_help("show");
        default: return usage(show_usage, "unknown or incomplete option: %s", argv[optind - 1]);
        }
    }
    if (argc - optind != 1)
        return usage(show_usage, "%s", "give one capture file");
    const char *path = argv[optind];
    if (o.json && o.hex)
        return usage(show_usage, "%s", "-x and --json exclude each other");
    Survey survey(o);
    std::string error, tail;
    // A failure here ends the command with nothing on stdout.
    if (!cap::scan_capture_file(path, survey, error, tail)) {
        fprintf(stderr, "tavci show: %s: %s\n", path, error.c_str());
        return kIo;
    }
    Printer printer(o, survey);
    std::string again;
    // A file that is still being written may fail to read further on the second time. That is an
    // error only if records counted by the first reading were not reached.
    if (!cap::scan_capture_file(path, printer, error, again) && !printer.done()) {
        fprintf(stderr, "tavci show: %s: %s\n", path, error.c_str());
        return kIo;
    }
    // The remark from the first reading, which is the one that set how much is printed; the second
    // reading's is dropped.
    if (!tail.empty())
        fprintf(stderr, "tavci show: %s: %s\n", path, tail.c_str());
    // Finding no calls, or none that match, is worth a remark but not a failure: the exit code is
    // still 0.
    if (survey.records == 0)
        fprintf(stderr, "tavci show: %s: no calls recorded\n", path);
    else if (survey.matching == 0)
        fprintf(stderr, "tavci show: %s: no calls match\n", path);
    return 0;
}
