// SPDX-License-Identifier: MIT
// The host layer of the real tool: the operating system's own answers.
#include "host.h"

#include <cerrno>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

// Clears the whole record first, so on failure only err is set and mode, uid and gid read as 0.
// Callers must check err before using them.
extern "C" void host_stat(const char *path, struct host_file *file) {
    struct stat st;
    *file = host_file{};
    if (stat(path, &st) != 0) {
        file->err = errno;
        return;
    }
    file->mode = st.st_mode;
    file->uid = st.st_uid;
    file->gid = st.st_gid;
}

extern "C" int host_access(const char *path) {
    // The effective ids decide, as they do for the library's open.
    return faccessat(AT_FDCWD, path, R_OK | W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// With a null fn the entries are only counted. The name handed to fn belongs to the directory
// stream and may be overwritten by the next readdir, so fn must copy what it keeps.
extern "C" long host_list_directory(const char *dir, void (*fn)(const char *, void *),
                                    void *context) {
    DIR *d = opendir(dir);
    if (d == nullptr)
        return -errno;
    long n = 0;
    while (const struct dirent *e = readdir(d)) {
        // Only "." and ".." are skipped; another name with a leading dot, such as ".x", is counted
        // and passed on.
        if (e->d_name[0] == '.' &&
            (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0')))
            continue;
        ++n;
        if (fn != nullptr)
            fn(e->d_name, context);
    }
    closedir(d);
    return n;
}

extern "C" int host_user(struct host_user *user, int groups_too) {
    user->uid = geteuid();
    user->gid = getegid();
    user->groups = 0;
    user->group = nullptr;
    if (!groups_too)
        return 0;
    // Asked for their number first, then for them: should another thread add
    // groups in between, the second call fails and both are asked again.
    for (;;) {
        const int n = getgroups(0, nullptr);
        if (n <= 0)
            return 0;
        auto *groups = static_cast<gid_t *>(malloc(static_cast<size_t>(n) * sizeof(gid_t)));
        if (groups == nullptr)
            return ENOMEM;
        const int got = getgroups(n, groups);
        if (got < 0) {
            free(groups);
            if (errno == EINVAL)
                continue;
            return 0;
        }
        static_assert(sizeof(gid_t) == sizeof(unsigned), "a gid is an unsigned int");
        user->group = reinterpret_cast<unsigned *>(groups);
        user->groups = got;
        return 0;
    }
}

#ifdef TAVCI_DIAG_CARRIED
// Built into a tool, which loads no library once it has started: a simulated
// adapter in its process was preloaded, and the loader has bound this weak
// reference to it. A dlsym that fails allocates its message, and so would be
// the one allocation of a start that needs none.
extern "C" int tavci_sim_configure(const char *items) __attribute__((weak));

extern "C" int host_elsewhere(void) { return &tavci_sim_configure != nullptr ? 1 : 0; }
#else
extern "C" int host_elsewhere(void) {
    return dlsym(RTLD_DEFAULT, "tavci_sim_configure") != nullptr ? 1 : 0;
}
#endif

extern "C" const char *host_elsewhere_stem(void) {
    const auto probe = reinterpret_cast<const char *(*)()>(dlsym(RTLD_DEFAULT, "dev_file_probe"));
    return probe != nullptr ? probe() : nullptr;
}
