/* SPDX-License-Identifier: MIT */
/* Just enough JSON writing for the tools' and the diagnosis's machine-readable
 * output: the one writer of JSON strings. */
#ifndef TAVCI_JSON_H
#define TAVCI_JSON_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A JSON string of length bytes. Valid UTF-8 is written as it is; a newline
 * and a tab as \n and \t; a quote and a backslash escaped; other control
 * characters, DEL and every byte that is not part of a valid UTF-8 sequence
 * (a stray continuation byte, an overlong form, a surrogate, a code point
 * past U+10FFFF, a sequence cut short) as \u00XX, one escape per byte, so any
 * byte (a path's, a file's) survives and the document stays valid. */
void json_string(FILE *out, const char *text, size_t length);
/* The same for a NUL-terminated text, or null for NULL. */
void json_text(FILE *out, const char *text);

/* The length of the valid UTF-8 sequence of more than one byte at text (left
 * bytes there), or 0 when the bytes there are not one (the shortest form
 * only, no surrogate, nothing past U+10FFFF). */
size_t utf8_sequence(const char *text, size_t left);

#ifdef __cplusplus
}
#endif

#endif
