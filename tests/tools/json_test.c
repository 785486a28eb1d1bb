/* SPDX-License-Identifier: MIT */
/* The one JSON string writer of the tools and the diagnosis (info --json,
 * status --json, show --json): every byte comes out as valid JSON, a newline
 * and a tab as their short escapes. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "json.h"

static const struct {
    const char *in;
    size_t length;
    const char *out;
} cases[] = {
    {"plain", 5, "\"plain\""},
    {"a\nb\tc", 5, "\"a\\nb\\tc\""},
    {"\"\\", 2, "\"\\\"\\\\\""},
    {"\x01\x1f\x7f\x80\xff", 5, "\"\\u0001\\u001f\\u007f\\u0080\\u00ff\""},
    {"\r", 1, "\"\\u000d\""},
    {"a\0b", 3, "\"a\\u0000b\""},
};

int main(void) {
    int failed = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char *text = NULL;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        json_string(out, cases[i].in, cases[i].length);
        fclose(out);
        if (strcmp(text, cases[i].out) != 0) {
            printf("FAIL: case %zu wrote %s, not %s\n", i, text, cases[i].out);
            failed = 1;
        }
        free(text);
    }
    char *text = NULL;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    json_text(out, NULL);
    fclose(out);
    if (strcmp(text, "null") != 0) {
        printf("FAIL: NULL wrote %s, not null\n", text);
        failed = 1;
    }
    free(text);
    return failed;
}
