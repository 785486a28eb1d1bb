/* SPDX-License-Identifier: MIT */
#include "json.h"

#include <string.h>

void json_string(FILE *out, const char *text, size_t length) {
    fputc('"', out);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = (unsigned char)text[i];
        if (c == '"' || c == '\\')
            fprintf(out, "\\%c", c);
        else if (c == '\n')
            fputs("\\n", out);
        else if (c == '\t')
            fputs("\\t", out);
        else if (c < 0x20 || c >= 0x7f)
            fprintf(out, "\\u%04x", c);
        else
            fputc(c, out);
    }
    fputc('"', out);
}

/* An empty text gives "", not null, so a reader can tell it from a missing one. */
void json_text(FILE *out, const char *text) {
    if (text == NULL)
        fputs("null", out);
    else
        json_string(out, text, strlen(text));
}
