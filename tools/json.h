/* SPDX-License-Identifier: MIT */
/* Just enough JSON writing for the tool's machine-readable output. */
#ifndef TAVCI_TOOLS_JSON_H
#define TAVCI_TOOLS_JSON_H

#include <stddef.h>
#include <stdio.h>

/* A JSON string of length bytes. Bytes outside printable ASCII are written as
 * \u00XX, one escape per byte, so any byte (a path's, a file's) survives and
 * the document stays valid. */
void json_string(FILE *out, const char *text, size_t length);
/* The same for a NUL-terminated text, or null for NULL. */
void json_text(FILE *out, const char *text);

#endif
