// SPDX-License-Identifier: MIT
// tavci show: prints a capture file, one line (or JSON object) per call.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

#include "commands.h"
#include "json.h"
#include "parse.h"
#include "pcapng.h"

namespace {

// Reads a capture file twice and prints its calls as table lines or JSON objects. run parses the
// options, then scans the file with a Survey, which counts records and notes the first monotonic
// time, and only if that succeeds scans it again with a Printer. Printer takes its limit and its
// time origin from the finished Survey, so the order of the two scans is fixed. Both sinks apply
// the same selected test, and Printer hands the matches to print_line or print_json. An error in
// the first scan therefore leaves standard output empty.
int run(int argc, char **argv);

} // namespace

extern "C" const struct tool_command command_show = {
    "show",
    run,
    "show [--dump | --json] [--channel N] [--pid N] FILE",
    "one line per recorded call of a capture file",
    "  --dump, -x         add each message as the library's dump\n"
    "  --json             one JSON object per call\n"
    "  --channel N        only the calls on channel N\n"
    "  --pid N            only the calls of process N\n",
    nullptr,
    0};

namespace {

namespace cap = tavci::capture;

// Filled by run, then shared by reference with both sinks. The "all" value for channel is -2
// because -1 can be asked for: --channel -1 picks the records whose channel is -1, which
// print_line shows as "-".
struct ShowOptions {
    bool hex = false;
    bool json = false;
    long long channel = -2; // -2: all
    long long pid = -1;     // -1: all
};

// What the library's opens of the channels answered, briefly: "15-14 EACCES,
// 13-0 absent"; the same runs as JSON objects.
std::string open_answer(int error) {
    if (error == 0)
        return "opened";
    if (error == ENOENT)
        return "absent";
    // An error number the C library has no name for gives null here and falls through to the
    // number itself, as in "errno 4000".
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
        // Appended piece by piece: GCC 12 at -O3 takes "-" + std::string for
        // an overlapping copy (-Wrestrict).
        if (run.last != run.first) {
            text += '-';
            text += std::to_string(run.last);
        }
        text += ' ';
        text += open_answer(run.error);
    }
    if (cut)
        text += ", ...";
    return text;
}

// Continues the object print_json has open, hence the leading comma. A record without opens adds
// neither key, so a reader must treat "opens" and "opens_cut" as optional.
void print_open_runs_json(const cap::Record &r) {
    bool cut;
    const std::vector<cap::OpenRun> runs = cap::decode_opens(r, &cut);
    if (r.opens.empty())
        return;
    printf(",\"opens\":[");
    for (size_t i = 0; i < runs.size(); ++i) {
        const std::string answer = open_answer(runs[i].error);
        printf("%s{\"first\":%d,\"last\":%d,\"errno\":%d,\"answer\":\"%s\"}", i > 0 ? "," : "",
               runs[i].first, runs[i].last, runs[i].error, answer.c_str());
    }
    printf("],\"opens_cut\":%s", cut ? "true" : "false");
}

// For these two calls the record's data is printed as a path, otherwise as message bytes. Both
// printers branch on this, so a new call that records a path has to be added here.
bool carries_path(uint8_t call) {
    return call == static_cast<uint8_t>(cap::Call::Create) ||
           call == static_cast<uint8_t>(cap::Call::Open);
}

// Recorded text, which may hold any byte: what a terminal would act on (control
// characters, bytes outside ASCII) and the backslash come out as \xHH, \\.
void print_text(const uint8_t *s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // Doubling the backslash keeps the output unambiguous: a recorded ESC byte prints as \x1b,
        // while the four recorded characters \x1b print as \\x1b.
        if (s[i] == '\\')
            fputs("\\\\", stdout);
        else if (s[i] < 0x20 || s[i] >= 0x7F)
            printf("\\x%02x", s[i]);
        else
            putchar(s[i]);
    }
}

void print_json(const cap::Record &r, size_t index, uint64_t relative) {
    printf("{\"index\":%zu,\"time_ns\":%llu,\"relative_ns\":%llu,\"pid\":%u,\"tid\":%u,"
           "\"call\":\"%s\",\"channel\":%d,\"status\":%u,\"status_text\":",
           index, static_cast<unsigned long long>(r.time_ns),
           static_cast<unsigned long long>(relative), r.pid, r.tid, cap::call_name(r.call),
           r.channel, r.status);
    const char *text = TavCiStatusMessage(r.status);
    json_text(stdout, text);
    printf(",\"handle\":\"0x%llx\",\"result\":%lld,\"length\":%llu,\"wait\":",
           static_cast<unsigned long long>(r.handle), static_cast<long long>(r.result),
           static_cast<unsigned long long>(r.length));
    if (r.flags & cap::kWaitGiven)
        printf("%llu", static_cast<unsigned long long>(r.wait));
    else
        printf("null");
    printf(",\"duration_ns\":%llu,\"errno\":%d", static_cast<unsigned long long>(r.duration_ns),
           r.errno_value);
    if (r.flags & cap::kNamespacePids)
        printf(",\"ns_pid\":%u,\"ns_tid\":%u", r.ns_pid, r.ns_tid);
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
        json_string(stdout, reinterpret_cast<const char *>(r.data.data()), r.data.size());
    } else {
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
    // These widths must match the format in print_line, where the time is 5 digits, a point and 9
    // digits, together the 15 of TIME.
    printf("%15s %15s %11s %4s %-10s %6s  %s\n", "TIME", "PID/TID", "DURATION", "CHAN", "CALL",
           "RESULT", "STATUS");
}

void print_line(const cap::Record &r, uint64_t relative, const ShowOptions &o) {
    char channel[16] = "-";
    if (r.channel >= 0)
        snprintf(channel, sizeof channel, "%d", r.channel);
    char ids[24];
    snprintf(ids, sizeof ids, "%u/%u", r.pid, r.tid);
    // In ms to the µs, one field however long the call took.
    char duration[32];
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
        printf("  length %u", r.message_length);
        if (r.flags & cap::kTruncated)
            printf(" (%zu kept)", r.data.size());
    }
    if (r.flags & cap::kWaitGiven)
        printf("%swait %llu ms", carries_path(r.call) && r.data.empty() ? "  " : ", ",
               static_cast<unsigned long long>(r.wait));
    // A process in a pid namespace of its own knows itself by other numbers.
    if ((r.flags & cap::kNamespacePids) && (r.ns_pid != r.pid || r.ns_tid != r.tid))
        printf("  (%u/%u in its pid namespace)", r.ns_pid, r.ns_tid);
    putchar('\n');
    if (o.hex && !carries_path(r.call) && r.call >= static_cast<uint8_t>(cap::Call::Send)) {
        // The library's own dump, so a capture reads like its trace.
        const uint32_t saved = TavCiTestFlag;
        TavCiTestFlag = 2;
        TavCiPrintBuffer(r.data.data(), r.data.size());
        TavCiTestFlag = saved;
    }
}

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
    void record(const cap::Record &r) override {
        if (records == 0)
            start = r.monotonic_ns;
        ++records;
        matching += selected(r, o_) ? 1 : 0;
    }
    void note(std::string_view text) override { notes.emplace_back(text); }
    size_t records = 0, matching = 0;
    std::vector<std::string> notes;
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
        // The index advances before the filter is asked, so it counts every record and keeps step
        // with survey_.records; counting only matches would let records beyond the surveyed ones
        // through.
        if (++index_ > survey_.records || !selected(r, o_))
            return;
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

    // True once every surveyed record has been seen, whether printed or filtered out; run then
    // ignores an error the second scan meets further on.
    bool done() const { return index_ >= survey_.records; }

  private:
    const ShowOptions &o_;
    const Survey &survey_;
    size_t index_ = 0;
    bool headed_ = false;
};

int run(int argc, char **argv) {
    enum { OPT_JSON = 256, OPT_CHANNEL, OPT_PID, OPT_HELP };
    static const option options[] = {{"dump", no_argument, nullptr, 'x'},
                                     {"json", no_argument, nullptr, OPT_JSON},
                                     {"channel", required_argument, nullptr, OPT_CHANNEL},
                                     {"pid", required_argument, nullptr, OPT_PID},
                                     {"help", no_argument, nullptr, OPT_HELP},
                                     {nullptr, 0, nullptr, 0}};
    ShowOptions o;
    optind = 1;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "x", options, nullptr)) != -1) {
        switch (c) {
        case 'x': o.hex = true; break;
        case OPT_JSON: o.json = true; break;
        case OPT_CHANNEL:
            if (!parse_number(optarg, -1, INT32_MAX, &o.channel))
                return tool_command_error(&command_show, "not a channel number: %s", optarg);
            break;
        case OPT_PID:
            if (!parse_number(optarg, 0, UINT32_MAX, &o.pid))
                return tool_command_error(&command_show, "not a process id: %s", optarg);
            break;
        case OPT_HELP: return tool_command_help("show");
        default:
            return tool_command_error(&command_show, "unknown or incomplete option: %s",
                                      argv[optind - 1]);
        }
    }
    if (argc - optind != 1)
        return tool_command_error(&command_show, "%s", "give one capture file");
    const char *path = argv[optind];
    if (o.json && o.hex)
        return tool_command_error(&command_show, "%s", "--dump and --json exclude each other");
    Survey survey(o);
    std::string error, tail;
    if (!cap::scan_capture_file(path, survey, error, tail)) {
        fprintf(stderr, "%s show: %s: %s\n", tool_program, path, error.c_str());
        return EXIT_IO;
    }
    Printer printer(o, survey);
    std::string again;
    if (!cap::scan_capture_file(path, printer, error, again) && !printer.done()) {
        fprintf(stderr, "%s show: %s: %s\n", tool_program, path, error.c_str());
        return EXIT_IO;
    }
    if (!tail.empty())
        fprintf(stderr, "%s show: %s: %s\n", tool_program, path, tail.c_str());
    // What the writer noted: why it stopped recording, or the calls it lost.
    for (const std::string &note : survey.notes)
        fprintf(stderr, "%s show: %s: %s\n", tool_program, path, note.c_str());
    if (survey.records == 0)
        fprintf(stderr, "%s show: %s: no calls recorded\n", tool_program, path);
    else if (survey.matching == 0)
        fprintf(stderr, "%s show: %s: no calls match\n", tool_program, path);
    return 0;
}

} // namespace
