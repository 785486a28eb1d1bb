/* SPDX-License-Identifier: MIT */
/* The bytes the allocator has handed out and not had back: glibc's count, or
 * the sanitizer's, whose allocator then takes malloc's place. */
#ifndef TAVCI_TESTS_ALLOCATED_H
#define TAVCI_TESTS_ALLOCATED_H

#include <malloc.h>
#include <stddef.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#ifdef __cplusplus
extern "C" {
#endif
size_t __sanitizer_get_current_allocated_bytes(void);
#ifdef __cplusplus
}
#endif
#endif

static inline size_t allocated_bytes(void) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

#endif
