// SPDX-License-Identifier: MIT
// Finding what is installed beside the tool: the capture module, the attach helper.
#include <climits>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "beside.h"

#ifndef TAVCI_LIBDIR
#define TAVCI_LIBDIR "lib"
#endif

// A file installed in the library directory's tavci64/ beside this tool, or in
// the build tree's folder build_dir; the variable env overrides both.
std::string find_beside_tool(const char *env, const char *name, const char *build_dir) {
    if (const char *given = getenv(env); given != nullptr && *given != '\0')
        return given;
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return {};
    exe[n] = '\0';
    std::string dir(exe);
    dir.erase(dir.rfind('/'));
    for (const std::string &rel : {"/../" TAVCI_LIBDIR "/tavci64/" + std::string(name),
                                   "/../" + std::string(build_dir) + "/" + name}) {
        const std::string path = dir + rel;
        if (access(path.c_str(), R_OK) == 0)
            return path;
    }
    return {};
}
