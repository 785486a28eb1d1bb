/* What the tools need to know about the host beyond the library's API: the
 * driver's channel count and whether a channel's device file is there. Served
 * by the same driver layer the library is linked with, so a tool built on the
 * simulated adapter sees the simulated host. */
#ifndef TAVCI_TOOLS_HOST_H
#define TAVCI_TOOLS_HOST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the driver's channel count file into text (NUL-terminated); 0 when it cannot be read. */
int host_channel_count_text(char *text, size_t size);

/* 1 when the device file at path exists. */
int host_file_present(const char *path);

#ifdef __cplusplus
}
#endif

#endif
