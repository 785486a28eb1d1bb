#include "host.h"

#include "driver/driver.h"

extern "C" int host_channel_count_text(char *text, size_t size) {
    if (size == 0)
        return 0;
    const ssize_t n = tavci::driver::read_channel_count(text, size - 1);
    if (n < 0)
        return 0;
    text[n] = '\0';
    return 1;
}

extern "C" int host_file_present(const char *path) {
    unsigned mode;
    return tavci::driver::stat_mode(path, &mode) ? 1 : 0;
}
