// SPDX-License-Identifier: MIT
// The parts of the host layer both builds share. The count file and the probe
// open go through the driver seam the tool is linked with, so they are the
// library's own; names of ids come from the real host (which has root and
// nobody, the simulated adapter's owners and user, as well).
#include "host.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>

#include "driver/driver.h"

extern "C" long host_count_file(char *text, size_t size) {
    if (size == 0)
        return -EINVAL;
    const ssize_t n = tavci::driver::read_channel_count(text, size - 1);
    if (n < 0) {
        text[0] = '\0';
        return -(errno != 0 ? errno : EIO);
    }
    text[n] = '\0';
    return static_cast<long>(n);
}

extern "C" int host_probe_open(const char *path, int exclusive) {
    errno = 0;
    const int fd = tavci::driver::open_channel(path, O_RDWR | (exclusive ? O_EXCL : 0));
    if (fd < 0)
        return errno != 0 ? errno : EIO;
    tavci::driver::close_channel(fd);
    return 0;
}

namespace {

// The last name looked up: a directory of channel files has one owner and
// group, and each lookup reads the user and group databases again.
struct NameCache {
    bool valid = false;
    unsigned id = 0;
    bool found = false;
    char name[256] = {};

    template <typename Lookup> const char *get(unsigned wanted, Lookup lookup) {
        if (!valid || id != wanted) {
            const char *n = lookup(wanted);
            found = n != nullptr && strlen(n) < sizeof name;
            if (found)
                strcpy(name, n);
            id = wanted;
            valid = true;
        }
        return found ? name : nullptr;
    }
};

NameCache users, groups;

} // namespace

extern "C" const char *host_user_name(unsigned uid) {
    return users.get(uid, [](unsigned u) -> const char * {
        const struct passwd *p = getpwuid(u);
        return p != nullptr ? p->pw_name : nullptr;
    });
}

extern "C" const char *host_group_name(unsigned gid) {
    return groups.get(gid, [](unsigned g) -> const char * {
        const struct group *gr = getgrgid(g);
        return gr != nullptr ? gr->gr_name : nullptr;
    });
}
