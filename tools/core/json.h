/* SPDX-License-Identifier: MIT */
/* Just enough JSON writing for the tools' and the diagnosis's machine-readable
 * output: the one writer of JSON strings. */
#ifndef TAVCI_TOOLS_JSON_H
#define TAVCI_TOOLS_JSON_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A JSON string of length bytes. A newline and a tab are written as \n and
 * \t, other bytes outside printable ASCII as \u00XX, one escape per byte, so
 * any byte (a path's, a file's) survives and the document stays valid. */
void json_string(FILE *out, const char *text, size_t length);
/* The same for a NUL-terminated text, or null for NULL. */
void json_text(FILE *out, const char *text);

#ifdef __cplusplus
}
#endif

#endif
