// SPDX-License-Identifier: MIT
// The host layer of tavci-sim: the simulated adapter's files and user.
#include "host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tavci64-sim.h"

// Answers host questions from the simulated adapter's state: file facts, access and ids come
// straight from tavci_sim calls, while directory entries are built from channel numbers, since
// there is no real directory to read.
extern "C" void host_stat(const char *path, struct host_file *file) {
    *file = host_file{};
    file->err = tavci_sim_file_info(path, &file->mode, &file->uid, &file->gid);
}

extern "C" int host_access(const char *path) { return tavci_sim_access(path); }

extern "C" long host_list_directory(const char *dir, void (*fn)(const char *, void *),
                                    void *context) {
    // The entry prefix is the stem's text after its last slash, so a stem /a/b with channel 3
    // lists b3.
    const char *prefix = strcmp(dir, HOST_NATIVE_DIR) == 0 ? strrchr(HOST_NATIVE_STEM, '/') + 1
                         : strcmp(dir, HOST_ESXI_DIR) == 0 ? strrchr(HOST_ESXI_STEM, '/') + 1
                                                           : nullptr;
    struct host_file d;
    host_stat(dir, &d);
    // A stat error takes precedence; a directory that exists but is neither of the driver's two
    // gives -ENOENT.
    if (d.err != 0 || prefix == nullptr)
        return -(d.err != 0 ? d.err : ENOENT);
    // The first call passes no buffer and only sizes the vector; the second fills it, and its
    // result sets the final length.
    std::vector<int> numbers(tavci_sim_channel_files(nullptr, 0));
    numbers.resize(tavci_sim_channel_files(numbers.data(), numbers.size()));
    for (const int n : numbers) {
        char name[64];
        snprintf(name, sizeof name, "%s%d", prefix, n);
        if (fn != nullptr)
            fn(name, context);
    }
    return static_cast<long>(numbers.size());
}

extern "C" int host_user(struct host_user *user, int groups) {
    tavci_sim_user(&user->uid, &user->gid);
    user->groups = 0;
    user->group = nullptr;
    if (!groups)
        return 0;
    // On the heap because the caller releases it with host_user_free; the sole entry repeats the
    // primary gid.
    user->group = static_cast<unsigned *>(malloc(sizeof(unsigned)));
    if (user->group == nullptr)
        return ENOMEM;
    user->groups = 1;
    user->group[0] = user->gid;
    return 0;
}

extern "C" int host_elsewhere(void) { return 0; }

extern "C" const char *host_elsewhere_stem(void) { return nullptr; }
