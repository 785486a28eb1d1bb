/* SPDX-License-Identifier: MIT */
/* The parsers of the tools' arguments: each takes the whole text or refuses it. */
#ifndef TAVCI_TOOLS_PARSE_H
#define TAVCI_TOOLS_PARSE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The longest message the tools send or receive. */
#define MAX_MESSAGE (1u << 20)
/* The longest wait the library takes as a time-out (its low 32 bits, signed). */
#define MAX_WAIT_MS 2147483647LL
/* A wait whose low 32 bits are negative: the library waits without limit. */
#define WAIT_FOREVER UINT64_C(0xffffffff)
/* The trace setting is three bytes: level, dump limit, row width. */
#define MAX_SETTING 0xffffffLL

/* A whole decimal number within [min, max]: 1, or 0 when text is not one. */
int parse_number(const char *text, long long min, long long max, long long *value);

/* The trace setting: decimal or 0x hex, at most the setting's three bytes. */
int parse_setting(const char *text, uint32_t *value);

/* A wait: whole milliseconds with an optional unit (ms, s, m), or forever. */
int parse_wait(const char *text, uint64_t *ms);

/* Hex pairs, with blanks or colons between them, into out (at most cap bytes):
 * their number, or -1 when text is not that. */
long parse_hex(const char *text, unsigned char *out, size_t cap);

/* The bytes of path (- for standard input), at most cap; -1 with *why set when
 * they cannot be had, EFBIG when there are more. */
long read_file(const char *path, unsigned char *out, size_t cap, int *why);

/* 1 when arg is the option name (--name) alone or as --name=VALUE. */
int option_named(const char *arg, const char *name);

/* The value of the option at argv[*i], whose name is n characters long: what
 * follows its '=', else the next word (*i then at it), else NULL. */
const char *option_value(int argc, char **argv, int *i, size_t n);

/* "" for 1, else "s". */
const char *plural(long long n);

#ifdef __cplusplus
}
#endif

#endif
