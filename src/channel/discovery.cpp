// SPDX-License-Identifier: MIT
// Finding the driver's device directory.
#include <sys/stat.h>

#include "channel/state.h"
#include "driver/driver.h"
#include "host/facts.h"
#include "trace/trace.h"

extern "C" {
// Probes two fixed directories, the native one first, and publishes the matching path stem that
// channel creation and opening build device paths from. Until a probe succeeds the stem is null
// and both report the driver as not loaded, so initialization comes first.
void *TavCi = nullptr;
int isVmware = 0;
}

namespace tavci {

std::atomic<const char *> dev_file_prefix{nullptr};
std::atomic<int> poll_supported{0};

void reset_process_state() {
    trace::flag().store(trace::kUnloaded, std::memory_order_relaxed);
    std::atomic_ref<void *>(TavCi).store(nullptr, std::memory_order_relaxed);
    std::atomic_ref<int>(isVmware).store(0, std::memory_order_relaxed);
    dev_file_prefix.store(nullptr, std::memory_order_relaxed);
    poll_supported.store(0, std::memory_order_relaxed);
}

} // namespace tavci

namespace {
constexpr const char kNativeDir[] = TAVCI_HOST_NATIVE_DIR;
constexpr const char kNativeStem[] = TAVCI_HOST_NATIVE_STEM;
constexpr const char kEsxiDir[] = TAVCI_HOST_ESXI_DIR;
constexpr const char kEsxiStem[] = TAVCI_HOST_ESXI_STEM;
} // namespace

extern "C" {

int is_dir(const char *path) {
    unsigned mode;
    // A failed stat counts as no directory, and the short circuit keeps mode from being read
    // unset.
    if (path == nullptr || !tavci::driver::stat_mode(path, &mode))
        return 0;
    return (mode & S_IFMT) == S_IFDIR ? 1 : 0;
}

const char *dev_file_probe(void) {
    if (is_dir(kNativeDir))
        return kNativeStem;
    if (is_dir(kEsxiDir)) {
        std::atomic_ref<int>(isVmware).store(1, std::memory_order_relaxed);
        return kEsxiStem;
    }
    tavci::trace::no_device_found();
    return nullptr;
}

int TavCiInitialize(void *context) {
    const char *stem = dev_file_probe();
    // Stored even when null, so a failed call withdraws an earlier stem; the release pairs with
    // the acquire load in stem().
    tavci::dev_file_prefix.store(stem, std::memory_order_release);
    if (stem == nullptr) {
        tavci::trace::initialize_failed();
        return TAVCI_DEVICE_NOT_FOUND;
    }
    // A null context becomes all one bits, which leaves TavCi non-null after success.
    void *value = context != nullptr ? context : reinterpret_cast<void *>(~uintptr_t{0});
    std::atomic_ref<void *>(TavCi).store(value, std::memory_order_relaxed);
    return TAVCI_SUCCESS;
}

} // extern "C"
