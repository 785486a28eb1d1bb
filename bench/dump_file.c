/* Dumps a whole file with TavCiPrintBuffer (level 2, 16 bytes a row) to stdout. */
#include <stdio.h>
#include <stdlib.h>

#include "tavci64.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    FILE *f = fopen(argv[1], "rb");
    if (f == NULL || fseek(f, 0, SEEK_END) != 0) {
        perror(argv[1]);
        return 1;
    }
    long size = ftell(f);
    rewind(f);
    unsigned char *data = malloc(size > 0 ? (size_t)size : 1);
    if (data == NULL || fread(data, 1, (size_t)size, f) != (size_t)size) {
        perror(argv[1]);
        return 1;
    }
    fclose(f);
    TavCiTestFlag = 2;
    TavCiPrintBuffer(data, (uint64_t)size);
    free(data);
    return fflush(stdout) == 0 ? 0 : 1;
}
