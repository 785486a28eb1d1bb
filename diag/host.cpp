// SPDX-License-Identifier: MIT
// The parts of the host layer both builds share. The device directory, the
// count file and the probe open go through the driver seam the diagnosis is
// linked with, so they are the library's own; names of ids come from the real
// host (which has root and nobody, the simulated adapter's owners and user,
// as well).
#include "host.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/driver.h"

namespace {

pthread_mutex_t diagnosis_lock = PTHREAD_MUTEX_INITIALIZER;

bool is_directory(const char *path) {
    unsigned mode;
    return tavci::driver::stat_mode(path, &mode) && S_ISDIR(mode);
}

} // namespace

extern "C" void host_user_free(struct host_user *user) {
    free(user->group);
    user->group = nullptr;
    user->groups = 0;
}

extern "C" void host_lock(void) { pthread_mutex_lock(&diagnosis_lock); }
extern "C" void host_unlock(void) { pthread_mutex_unlock(&diagnosis_lock); }

// The library's own rule and stems (its initialisation), without the trace
// record it writes when it finds neither directory.
extern "C" const char *host_stem(void) {
    if (is_directory(HOST_NATIVE_DIR))
        return HOST_NATIVE_STEM;
    if (is_directory(HOST_ESXI_DIR))
        return HOST_ESXI_STEM;
    return nullptr;
}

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

// Names of ids. The name service reads the user and group files itself when
// /etc/nsswitch.conf names "files" first for the database, but it loads its
// configuration, asks for a cache daemon and reads the file again on every
// call, which costs info more than all else it does. In that configuration
// the tool reads the file itself, taking the first entry with the id as the
// service would; it asks the service whenever the file may answer otherwise
// (no entry with the id, compat "+" or "-" entries, a line the service might
// read differently) or the configuration is anything else.
struct Database {
    const char *name; // as in nsswitch.conf
    const char *file;
    bool numeric_fourth; // the fourth field of an entry is a number (passwd: the gid)
    // The service's name for id into name (size bytes): whether it has one that fits.
    bool (*service)(unsigned id, char *name, size_t size);
};

// The reentrant forms, so that the application's own results of getpwuid and
// getgrgid stay as they were, in room taken for the call: a buffer kept in the
// program's zeroed data would put the pages of its other data apart. A name
// that does not fit is taken as none; so is every name when no room is had.
constexpr size_t kServiceRoom = 16384;

template <typename Entry, typename Lookup>
bool service_name(unsigned id, char *name, size_t size, Lookup lookup, char *Entry::*field) {
    char *room = static_cast<char *>(malloc(kServiceRoom));
    if (room == nullptr)
        return false;
    Entry entry, *found = nullptr;
    lookup(id, &entry, room, kServiceRoom, &found);
    const bool fits = found != nullptr && strlen(found->*field) < size;
    if (fits)
        strcpy(name, found->*field);
    free(room);
    return fits;
}

const Database passwd_db = {
    "passwd", "/etc/passwd", true, [](unsigned uid, char *name, size_t size) {
        return service_name<struct passwd>(uid, name, size, getpwuid_r, &passwd::pw_name);
    }};
const Database group_db = {"group", "/etc/group", false, [](unsigned gid, char *name, size_t size) {
                               return service_name<struct group>(gid, name, size, getgrgid_r,
                                                                 &group::gr_name);
                           }};

// Reads path a line at a time (without its newline); fn returns nonzero to
// stop, and that is returned. -1 when the file cannot be read or has a line
// longer than the buffer.
template <typename Fn> int each_line(const char *path, Fn fn) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[4096];
    size_t start = 0, have = 0; // the lines not yet seen are buf[start, have)
    bool eof = false;
    int result = 0;
    while (result == 0) {
        const char *line = buf + start;
        const char *end = static_cast<const char *>(memchr(line, '\n', have - start));
        if (end == nullptr && !eof) {
            if (start == 0 && have == sizeof buf) {
                result = -1;
                break;
            }
            memmove(buf, line, have - start);
            have -= start;
            start = 0;
            const ssize_t n = read(fd, buf + have, sizeof buf - have);
            if (n < 0) {
                result = -1;
                break;
            }
            eof = n == 0;
            have += static_cast<size_t>(n);
            continue;
        }
        if (end == nullptr && start == have)
            break;
        const size_t length = static_cast<size_t>((end != nullptr ? end : buf + have) - line);
        result = fn(std::string_view(line, length));
        start += length + (end != nullptr ? 1 : 0);
    }
    close(fd);
    return result;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// string_view::substr without its exception (the library carries no C++
// runtime): a start past the end gives an empty part.
std::string_view part(std::string_view s, size_t at, size_t n = std::string_view::npos) {
    if (at > s.size())
        return {};
    return std::string_view(s.data() + at, std::min(n, s.size() - at));
}

// Whether the service takes each database's answer from its file when the file
// has one: "files" is the first source named on the database's one line, with
// no action given after it, and no cache daemon answers in the service's place.
// The configuration is read once, for both databases.
bool files_first(const Database &db) {
    static const Database *const databases[] = {&passwd_db, &group_db};
    static bool known, first[2];
    if (!known) {
        known = true;
        int lines[2] = {}, files[2] = {};
        if (access("/var/run/nscd/socket", F_OK) != 0 &&
            each_line("/etc/nsswitch.conf", [&](std::string_view line) {
                line = part(line, 0, line.find('#'));
                size_t at = 0;
                while (at < line.size() && is_blank(line[at]))
                    ++at;
                const size_t colon = line.find(':', at);
                const std::string_view name = part(line, at, colon - at);
                std::string_view words[2];
                size_t n = 0;
                for (at = colon; colon != std::string_view::npos && ++at < line.size() && n < 2;) {
                    if (is_blank(line[at]))
                        continue;
                    const size_t to = std::min(line.find_first_of(" \t", at), line.size());
                    words[n++] = part(line, at, to - at);
                    at = to;
                }
                for (size_t k = 0; k < 2; ++k)
                    if (colon != std::string_view::npos && name == databases[k]->name) {
                        ++lines[k];
                        files[k] = words[0] == "files" && (n < 2 || words[1][0] != '[');
                    }
                return 0;
            }) == 0)
            for (size_t k = 0; k < 2; ++k)
                first[k] = lines[k] == 1 && files[k];
    }
    return first[&db == databases[0] ? 0 : 1];
}

// A field of decimal digits that fits an id.
bool parse_id(std::string_view field, unsigned *id) {
    if (field.empty() || field.size() > 10)
        return false;
    unsigned long long v = 0;
    for (const char c : field) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0xffffffffu)
        return false;
    *id = static_cast<unsigned>(v);
    return true;
}

// The name of the first entry of db's file with id: 1 (name set), 0 when no
// entry has it, -1 when the service might answer otherwise or the file cannot
// be read.
int name_in_file(const Database &db, unsigned id, char *name, size_t size) {
    return each_line(db.file, [&](std::string_view line) {
        if (line.empty() || line[0] == '#')
            return 0;
        std::string_view field[4];
        size_t n = 0;
        while (n < 4) {
            const size_t colon = line.find(':');
            field[n++] = part(line, 0, colon);
            if (colon == std::string_view::npos)
                break;
            line.remove_prefix(colon + 1);
        }
        unsigned entry_id, fourth;
        if (n < (db.numeric_fourth ? 4u : 3u) || field[0].empty() || field[0][0] == '+' ||
            field[0][0] == '-' || is_blank(field[0][0]) || !parse_id(field[2], &entry_id) ||
            (db.numeric_fourth && !parse_id(field[3], &fourth)))
            return -1;
        if (entry_id != id)
            return 0;
        if (field[0].size() >= size)
            return -1;
        memcpy(name, field[0].data(), field[0].size());
        name[field[0].size()] = '\0';
        return 1;
    });
}

// The last name looked up: a directory of channel files has one owner and
// group, and each lookup reads the user and group databases again.
struct NameCache {
    bool valid = false;
    unsigned id = 0;
    bool found = false;
    char name[256] = {};

    const char *get(const Database &db, unsigned wanted) {
        if (!valid || id != wanted) {
            const int in_file = files_first(db) ? name_in_file(db, wanted, name, sizeof name) : -1;
            found = in_file == 1;
            if (!found)
                found = db.service(wanted, name, sizeof name);
            id = wanted;
            valid = true;
        }
        return found ? name : nullptr;
    }
};

NameCache users, groups;

} // namespace

extern "C" const char *host_user_name(unsigned uid) { return users.get(passwd_db, uid); }

extern "C" const char *host_group_name(unsigned gid) { return groups.get(group_db, gid); }
