/* SPDX-License-Identifier: MIT */
/* Dumps a whole file with TavCiPrintBuffer (level 2, 16 bytes a row) to stdout.
 * The file is mapped rather than read, so the process spends its time on the
 * dump, as a program that dumps a message it already holds would. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavci64.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        perror(argv[1]);
        return 1;
    }
    size_t size = (size_t)st.st_size;
    void *data = size ? mmap(NULL, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0) : NULL;
    if (data == MAP_FAILED) {
        perror(argv[1]);
        return 1;
    }
    close(fd);
    TavCiTestFlag = 2;
    TavCiPrintBuffer(data, (uint64_t)size);
    return fflush(stdout) == 0 ? 0 : 1;
}
