/* SPDX-License-Identifier: MIT */
#include "json.h"

#include <string.h>

size_t utf8_sequence(const char *bytes, size_t left) {
    const unsigned char *text = (const unsigned char *)bytes;
    const unsigned char c = text[0];
    size_t n;
    unsigned char low = 0x80, high = 0xbf; /* the range of the second byte */
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0)
            low = 0xa0; /* overlong below */
        else if (c == 0xed)
            high = 0x9f; /* surrogates above */
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0)
            low = 0x90; /* overlong below */
        else if (c == 0xf4)
            high = 0x8f; /* past U+10FFFF above */
    } else {
        return 0;
    }
    if (left < n || text[1] < low || text[1] > high)
        return 0;
    for (size_t i = 2; i < n; ++i)
        if (text[i] < 0x80 || text[i] > 0xbf)
            return 0;
    return n;
}

void json_string(FILE *out, const char *text, size_t length) {
    const unsigned char *bytes = (const unsigned char *)text;
    fputc('"', out);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            fprintf(out, "\\%c", c);
        } else if (c == '\n') {
            fputs("\\n", out);
        } else if (c == '\t') {
            fputs("\\t", out);
        } else if (c >= 0x80) {
            const size_t n = utf8_sequence(text + i, length - i);
            if (n == 0) {
                fprintf(out, "\\u%04x", c);
            } else {
                fwrite(bytes + i, 1, n, out);
                i += n - 1;
            }
        } else if (c < 0x20 || c == 0x7f) {
            fprintf(out, "\\u%04x", c);
        } else {
            fputc(c, out);
        }
    }
    fputc('"', out);
}

void json_text(FILE *out, const char *text) {
    if (text == NULL)
        fputs("null", out);
    else
        json_string(out, text, strlen(text));
}
