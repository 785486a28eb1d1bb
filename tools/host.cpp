// SPDX-License-Identifier: MIT
// The parts of the host layer both builds share. The count file and the probe
// open go through the driver seam the tool is linked with, so they are the
// library's own; names of ids come from the real host (which has root and
// nobody, the simulated adapter's owners and user, as well).
#include "host.h"

#include <cerrno>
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

extern "C" const char *host_user_name(unsigned uid) {
    const struct passwd *p = getpwuid(uid);
    return p != nullptr ? p->pw_name : nullptr;
}

extern "C" const char *host_group_name(unsigned gid) {
    const struct group *g = getgrgid(gid);
    return g != nullptr ? g->gr_name : nullptr;
}
