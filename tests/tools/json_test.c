/* SPDX-License-Identifier: MIT */
/* The one JSON string writer of the tools and the diagnosis (info --json,
 * status --json, show --json): every byte comes out as valid JSON, a newline
 * and a tab as their short escapes, valid UTF-8 as it is and every other byte
 * above 0x7e as an escape of its own. */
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
    /* Valid UTF-8 passes through: the shortest and longest of each length. */
    {"gr\xc3\xbcppe", 7, "\"gr\xc3\xbcppe\""},
    {"\xc2\x80\xdf\xbf", 4, "\"\xc2\x80\xdf\xbf\""},
    {"\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf", 12,
     "\"\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\""},
    {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", 8, "\"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\""},
    /* Overlong forms, one escape per byte. */
    {"\xc0\xaf\xc1\xbf", 4, "\"\\u00c0\\u00af\\u00c1\\u00bf\""},
    {"\xe0\x9f\xbf", 3, "\"\\u00e0\\u009f\\u00bf\""},
    {"\xf0\x8f\xbf\xbf", 4, "\"\\u00f0\\u008f\\u00bf\\u00bf\""},
    /* Surrogates, and past U+10FFFF. */
    {"\xed\xa0\x80", 3, "\"\\u00ed\\u00a0\\u0080\""},
    {"\xf4\x90\x80\x80", 4, "\"\\u00f4\\u0090\\u0080\\u0080\""},
    {"\xf5\x80\x80\x80", 4, "\"\\u00f5\\u0080\\u0080\\u0080\""},
    /* Cut short: at the end, or by a byte that cannot follow. */
    {"a\xe2\x82", 3, "\"a\\u00e2\\u0082\""},
    {"\xe2\x82x\xc3", 4, "\"\\u00e2\\u0082x\\u00c3\""},
    {"\xf0\x9f\x98\xc3\xbc", 5, "\"\\u00f0\\u009f\\u0098\xc3\xbc\""},
    /* A stray continuation byte, then a valid character. */
    {"\x80\xe2\x82\xac", 4, "\"\\u0080\xe2\x82\xac\""},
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
