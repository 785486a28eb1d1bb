/* SPDX-License-Identifier: MIT */
#include "parse.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Turns the words of a command line into checked numbers, settings, waits and bytes, and splits
   options from their values. The numeric parsers write their result only after the last check, so
   refused text leaves the caller's variable as it was. parse_hex fills its buffer as it goes, so
   after -1 the buffer may hold a partial message. option_value moves the caller's index, which
   ties it to loops that step over one word at a time. */
int parse_number(const char *text, long long min, long long max, long long *value) {
    if (text == NULL || *text == '\0' || (*text != '-' && (*text < '0' || *text > '9')))
        return 0;
    char *end;
    /* strtoll reports overflow through errno, which it does not clear on success. */
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (*end != '\0' || errno != 0 || v < min || v > max)
        return 0;
    *value = v;
    return 1;
}

int parse_setting(const char *text, uint32_t *value) {
    if (text == NULL || *text < '0' || *text > '9')
        return 0;
    int hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = hex ? text + 2 : text;
    /* A bare "0x" is refused. Decimal text keeps base 10 even with a leading zero, so "010" is
       ten. */
    if (*digits == '\0' ||
        strspn(digits, hex ? "0123456789abcdefABCDEF" : "0123456789") != strlen(digits))
        return 0;
    errno = 0;
    unsigned long long v = strtoull(digits, NULL, hex ? 16 : 10);
    if (errno != 0 || v > MAX_SETTING)
        return 0;
    *value = (uint32_t)v;
    return 1;
}

int parse_wait(const char *text, uint64_t *ms) {
    if (text == NULL)
        return 0;
    if (strcmp(text, "forever") == 0) {
        *ms = WAIT_FOREVER;
        return 1;
    }
    size_t digits = strspn(text, "0123456789");
    /* Twelve digits at most cannot overflow strtoll below. */
    if (digits == 0 || digits > 12)
        return 0;
    const char *unit = text + digits;
    long long scale = strcmp(unit, "") == 0 || strcmp(unit, "ms") == 0 ? 1
                      : strcmp(unit, "s") == 0                         ? 1000
                      : strcmp(unit, "m") == 0                         ? 60000
                                                                       : 0;
    long long v = strtoll(text, NULL, 10);
    /* Dividing the limit avoids overflow in the product: for "s" it is 2147483, so "2147483s"
       passes and "2147484s" does not. The zero scale of an unknown unit is caught before the
       division. */
    if (scale == 0 || v > MAX_WAIT_MS / scale)
        return 0;
    *ms = (uint64_t)(v * scale);
    return 1;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

long parse_hex(const char *text, unsigned char *out, size_t cap) {
    size_t n = 0;
    for (const char *p = text; *p != '\0';) {
        if (strchr(" \t\n:", *p) != NULL) {
            ++p;
            continue;
        }
        /* The second character is read only after a valid first one, so an odd digit at the end
           stops at the NUL. Blanks may part pairs but not split one: "4 f" is refused. */
        int high = hex_digit(p[0]), low = high < 0 ? -1 : hex_digit(p[1]);
        if (low < 0 || n == cap)
            return -1;
        out[n++] = (unsigned char)(high << 4 | low);
        p += 2;
    }
    return (long)n;
}

long read_file(const char *path, unsigned char *out, size_t cap, int *why) {
    FILE *f = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
    if (f == NULL) {
        *why = errno;
        return -1;
    }
    errno = 0;
    size_t n = fread(out, 1, cap, f);
    /* When the buffer is exactly full, one more read tells a file that just fits from one that is
       too long. */
    const int more = !ferror(f) && n == cap && fgetc(f) != EOF;
    *why = ferror(f) ? (errno != 0 ? errno : EIO) : more ? EFBIG : 0;
    if (f != stdin)
        fclose(f);
    return *why != 0 ? -1 : (long)n;
}

int option_named(const char *arg, const char *name) {
    const size_t n = strlen(name);
    /* "--trace" matches "--trace=2" but not "--traces". */
    return strncmp(arg, name, n) == 0 && (arg[n] == '\0' || arg[n] == '=');
}

const char *option_value(int argc, char **argv, int *i, size_t n) {
    if (argv[*i][n] == '=')
        return argv[*i] + n + 1;
    return *i + 1 < argc ? argv[++*i] : NULL;
}

const char *plural(long long n) { return n == 1 ? "" : "s"; }
