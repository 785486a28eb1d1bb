// SPDX-License-Identifier: MIT
#include "records.h"

#include <string_view>

#include "pcapng.h"

namespace {

namespace cap = tavci::capture;

// Counts a capture's records and keeps its notes.
class Counter final : public cap::CaptureSink {
  public:
    // The list is borrowed and must outlive the counter; NULL means that notes are dropped.
    explicit Counter(std::vector<std::string> *notes) : notes_(notes) {}
    void section(const cap::Section &) override {}
    void record(const cap::Record &) override { ++records; }
    // The view is copied into a string of its own, so the list does not depend on the scanner's
    // buffer.
    void note(std::string_view text) override {
        if (notes_ != nullptr)
            notes_->emplace_back(text);
    }
    long long records = 0;

  private:
    std::vector<std::string> *notes_;
};

} // namespace

// Notes gather in a local list and move to the caller only after a full scan, so -1 leaves *notes
// untouched, even when some were read.
long long capture_scan(const char *path, std::string *why, std::vector<std::string> *notes) {
    std::vector<std::string> kept;
    Counter counter(notes != nullptr ? &kept : nullptr);
    std::string error, tail;
    if (!cap::scan_capture_file(path, counter, error, tail)) {
        if (why != nullptr)
            *why = error;
        return -1;
    }
    if (notes != nullptr)
        *notes = std::move(kept);
    return counter.records;
}

extern "C" long long capture_records(const char *path) {
    return capture_scan(path, nullptr, nullptr);
}

extern "C" long long capture_run_records(const char *path) {
    long long n = capture_records(path);
    for (const std::string &file : cap::process_files(path))
        if (const long long more = capture_records(file.c_str()); n >= 0 && more > 0)
            n += more;
    return n;
}
