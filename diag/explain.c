/* SPDX-License-Identifier: MIT */
/*
 * The library answers a failed search for a channel with one status ("driver
 * is not loaded") whatever the cause. These paragraphs retrace its steps on
 * the host (the same directories, count file, search order and open flags) and
 * say what stood in its way, and what would clear it.
 */
#define _GNU_SOURCE
#include "explain.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "json.h"
#include "tavci64.h"

#define PROBE_STEP TAVCI_HOST_PROBE_STEP
/* What the library takes when the count file gives no count. */
#define TAKEN "; the library takes %d channels (%d to 0)\n"
#define TAKEN_ARGS TAVCI_HOST_DEFAULT_CHANNELS, TAVCI_HOST_DEFAULT_CHANNELS - 1
#define WRONG_PARAMETER "the driver's " TAVCI_HOST_COUNT_PARAMETER " parameter is wrong"
/* The channels examined one by one: a range of more is taken from the
 * directory's entries (a run of absent channels costs nothing), and of its
 * channel files those nearest the search's start, this many, are examined. */
#define MOST_LISTED 1024
/* Beyond this many stats the presence probe is retraced from the directory's
 * entries: a count far above the files present would take as long to retrace
 * as it takes the library. Past this many absent channels it says so. */
#define MOST_RETRACED 64
/* The user's other groups named in a sentence; the JSON lists them all. */
#define MOST_GROUPS_NAMED 8

int explain_out_of_memory;

/* The user, asked once a diagnosis: each verdict and fix needs it, and a user
 * in 65536 groups costs a copy of them all each time; its groups only where
 * asked for (groups nonzero). explain_reset forgets it. */
static struct host_user the_user;
static int user_known; /* 1: the ids, 2: the groups too */

static const struct host_user *user_facts(int groups) {
    const int wanted = groups ? 2 : 1;
    if (user_known < wanted) {
        host_user_free(&the_user);
        if (host_user(&the_user, groups) != 0)
            explain_out_of_memory = 1;
        user_known = wanted;
    }
    return &the_user;
}

void explain_reset(void) {
    explain_out_of_memory = 0;
    if (user_known) {
        host_user_free(&the_user);
        user_known = 0;
    }
}

void count_facts(struct count_facts *c) {
    c->got = host_count_file(c->text, sizeof c->text);
    char *end = c->text;
    c->value = c->got > 0 ? (int32_t)(uint32_t)strtol(c->text, &end, 10) : 0;
    c->numeric = end != c->text;
    c->highest = tavci_host_highest(c->value);
}

/* A negative probe means the file is not to be opened; otherwise the value goes to host_probe_open
   as the way to open it. The stem must leave room in path for the number, and the number must fit
   an int. */
void channel_facts(const char *stem, long long number, int probe, struct channel_facts *f) {
    f->number = number;
    snprintf(f->path, sizeof f->path, "%s%d", stem, (int)number);
    host_stat(f->path, &f->file);
    /* A file that could not be examined hands its stat error on as the access error, so access is
       0 only when both checks passed. */
    f->access = f->file.err != 0 ? f->file.err : host_access(f->path);
    /* The result is -1 when no open was tried, 0 when it worked and an errno otherwise. Callers
       must test for -1 before passing it to strerror. */
    f->probe = probe < 0 || f->file.err != 0 ? -1 : host_probe_open(f->path, probe);
}

const char *file_type_name(unsigned mode) {
    switch (mode & S_IFMT) {
    case S_IFCHR: return "character device";
    case S_IFBLK: return "block device";
    case S_IFREG: return "regular file";
    case S_IFIFO: return "FIFO";
    case S_IFDIR: return "directory";
    case S_IFSOCK: return "socket";
    case S_IFLNK: return "symbolic link";
    default: return "file of unknown type";
    }
}

/* Writes the ten characters ls -l shows and a terminator: mode 0020660 gives "crw-rw----". The
   set-id and sticky bits do not appear here; channel_json shows them in its octal field. */
void mode_text(unsigned mode, char text[11]) {
    /* Indexed by the file type bits shifted down to 0 to 15: S_IFCHR is 0020000, which gives 2 and
       so 'c'. Values that stand for no type handled here hold '?'. */
    static const char types[] = "?pc?d?b?-?l?s???";
    static const char rwx[] = "rwxrwxrwx";
    text[0] = types[(mode & S_IFMT) >> 12];
    /* The mask starts at the owner's read bit, 0400, and moves right one bit a turn, down to 01,
       execute for others. */
    for (int i = 0; i < 9; ++i)
        text[i + 1] = (mode & (0400u >> i)) ? rwx[i] : '-';
    text[10] = '\0';
}

/* An id without a name is shown as its number, so owner_text can give "root:990" for a group the
   host has no name for. */
static void id_text(const char *name, unsigned id, char *text, size_t size) {
    if (name != NULL)
        snprintf(text, size, "%s", name);
    else
        snprintf(text, size, "%u", id);
}

void owner_text(const struct host_file *file, char *text, size_t size) {
    char user[64], group[64];
    id_text(host_user_name(file->uid), file->uid, user, sizeof user);
    id_text(host_group_name(file->gid), file->gid, group, sizeof group);
    snprintf(text, size, "%s:%s", user, group);
}

/* Takes the probe field of channel_facts. The negative test comes first, as -1 is no errno and
   would otherwise read as "refused". */
const char *probe_word(int probe) {
    return probe < 0 ? "not tried" : probe == 0 ? "free" : probe == EBUSY ? "busy" : "refused";
}

static int in_group(const struct host_user *u, unsigned gid) {
    /* The primary group is tested by itself, because the list of further groups need not repeat
       it. */
    if (u->gid == gid)
        return 1;
    for (int i = 0; i < u->groups; ++i)
        if (u->group[i] == gid)
            return 1;
    return 0;
}

/* "you are nobody (uid 65534), group nogroup (65534), in no other group" */
static void user_text(char *text, size_t size) {
    const struct host_user *u = user_facts(1);
    const char *name = host_user_name(u->uid);
    const char *group = host_group_name(u->gid);
    int n = snprintf(text, size, "you are %s (uid %u), group %s (%u)", name ? name : "uid", u->uid,
                     group ? group : "gid", u->gid);
    int others = 0, named = 0;
    for (int i = 0; i < u->groups; ++i)
        others += u->group[i] != u->gid;
    for (int i = 0; i < u->groups && named < MOST_GROUPS_NAMED && n > 0 && (size_t)n < size; ++i) {
        if (u->group[i] == u->gid)
            continue;
        const char *g = host_group_name(u->group[i]);
        n += snprintf(text + n, size - (size_t)n, "%s%s (%u)", named++ ? ", " : ", also in ",
                      g ? g : "gid", u->group[i]);
    }
    if (n > 0 && (size_t)n < size) {
        if (others == 0)
            snprintf(text + n, size - (size_t)n, ", in no other group");
        else if (others > named)
            snprintf(text + n, size - (size_t)n, " and %d other groups", others - named);
    }
}

/* What would let this user open a file its mode denies. */
static void access_fix(const struct host_file *f, char *text, size_t size) {
    const struct host_user *u = user_facts(1);
    const char *group = host_group_name(f->gid);
    const char *user = host_user_name(u->uid);
    if ((f->mode & 060) == 060 && !in_group(u, f->gid) && f->gid != 0) {
        if (group != NULL)
            snprintf(text, size, "join its group: sudo usermod -aG %s %s, then log in again", group,
                     user ? user : "$USER");
        else
            snprintf(text, size, "join its group (gid %u), then log in again", f->gid);
    } else if (u->uid == f->uid || ((f->mode & 060) == 060 && in_group(u, f->gid)) ||
               (f->mode & 06) == 06) {
        snprintf(text, size,
                 "its mode allows you, so something else refuses: a read-only or nodev mount, "
                 "or a security module (see the audit log)");
    } else {
        snprintf(text, size,
                 "only %s may open it: run as root, or have the driver's udev rule give the "
                 "channel files a group of their own and mode 0660 (GROUP=\"...\", "
                 "MODE=\"0660\"), and join that group",
                 f->uid == 0 ? "root" : "its owner");
    }
}

/* Why one channel's file did not open, in a sentence without its path. */
static void verdict(const struct channel_facts *f, char *text, size_t size) {
    char mode[11], owner[160], more[400] = "";
    /* ENOTDIR means that a part of the path above the file is no directory, so the channel file
       cannot exist either. */
    if (f->file.err == ENOENT || f->file.err == ENOTDIR) {
        snprintf(text, size, "absent");
        return;
    }
    if (f->file.err != 0) {
        snprintf(text, size, "cannot be examined: %s", strerror(f->file.err));
        return;
    }
    mode_text(f->file.mode, mode);
    owner_text(&f->file, owner, sizeof owner);
    /* n stays 0 for a character device. For another type of file it is the length of the opening
       words, and the probe's result is appended after them. */
    int n = 0;
    if (!S_ISCHR(f->file.mode))
        n = snprintf(text, size,
                     "a %s, not a character device, so not the driver's: remove it and reload "
                     "the driver; ",
                     file_type_name(f->file.mode));
    /* Both callers pass 1024 bytes, far more than the opening words can take, so rest does not
       wrap. */
    const size_t rest = size - (size_t)n;
    char *at = text + n;
    /* The probe cannot be -1 here: both callers ask for an open, and a file that failed its stat
       has returned above. */
    if (f->probe == 0) {
        snprintf(at, rest, "opens now (%s %s): it was busy a moment ago", mode, owner);
    } else if (f->probe == EBUSY) {
        snprintf(at, rest,
                 "held by another program (busy): wait until it closes the channel "
                 "(fuser -v PATH shows which program)");
    } else if (f->probe == EACCES || f->probe == EPERM) {
        /* The mode and owner, the user's own groups and the advice go into one sentence, so the
           reader can check the advice against the facts. */
        char who[300];
        user_text(who, sizeof who);
        access_fix(&f->file, more, sizeof more);
        snprintf(at, rest, "not accessible: %s %s; %s; %s", mode, owner, who, more);
    } else {
        snprintf(at, rest, "refused: %s (errno %d)", strerror(f->probe), f->probe);
    }
}

static void explain_count(FILE *out, const struct count_facts *c) {
    /* The cases go from no file, to an empty one, to one with text, and the value is looked at
       only in the last. */
    if (c->got < 0) {
        fprintf(out, "  count file %s: %s%s" TAKEN, HOST_COUNT_FILE,
                -c->got == ENOENT ? "missing" : strerror((int)-c->got),
                -c->got == ENOENT ? " (is the zukel module loaded?)" : "", TAKEN_ARGS);
    } else if (c->got == 0) {
        fprintf(out, "  count file %s: empty" TAKEN, HOST_COUNT_FILE, TAKEN_ARGS);
    } else {
        char shown[80];
        /* Shows the first line of the file, at most 60 bytes of it, so the message stays on one
           line. */
        size_t n = strcspn(c->text, "\n");
        snprintf(shown, sizeof shown, "%.*s", (int)(n < 60 ? n : 60), c->text);
        /* Control bytes and bytes from 0x7f up become '?', so the file's content cannot upset a
           terminal. A two-byte UTF-8 letter shows as two of them. */
        for (char *p = shown; *p; ++p)
            if ((unsigned char)*p < 0x20 || (unsigned char)*p >= 0x7f)
                *p = '?';
        /* A value of 0 comes from text without a number as well as from a written 0; numeric tells
           the two apart. It is tested before highest, since here the library takes its default. */
        if (c->value == 0)
            fprintf(out, "  count file %s holds \"%s\", %s" TAKEN, HOST_COUNT_FILE, shown,
                    c->numeric ? "a count of 0" : "no number of channels", TAKEN_ARGS);
        else if (c->highest < 0)
            fprintf(out,
                    "  count file %s holds \"%s\", a negative count: the library gives up "
                    "without looking at any channel; " WRONG_PARAMETER "\n",
                    HOST_COUNT_FILE, shown);
        else if (c->highest == 0)
            fprintf(out, "  count file %s holds \"%s\": channel 0 only\n", HOST_COUNT_FILE, shown);
        else
            fprintf(out, "  count file %s holds \"%s\": channels 0 to %lld\n", HOST_COUNT_FILE,
                    shown, c->highest);
    }
}

/* The directory's entries, when the search found none of its channels. */
struct listing {
    /* Names are appended with a space before each. used is the length so far and shown the number
       of names that fitted whole. */
    char names[512];
    size_t used;
    int shown;
};

/* A name as the text shows it: each control character (C0, DEL, C1) and each
 * byte that is not part of valid UTF-8 as '?', so that a name cannot make
 * lines or terminal controls of its own. Returns the bytes written, or 0
 * when it does not fit in size - 1. */
static size_t shown_name(const char *name, char *text, size_t size) {
    size_t w = 0;
    for (size_t i = 0, length = strlen(name); i < length; ++i) {
        const unsigned char c = (unsigned char)name[i];
        size_t n = c >= 0x80 ? utf8_sequence(name + i, length - i) : 1;
        const int control =
            c < 0x20 || c == 0x7f || n == 0 || (c == 0xc2 && (unsigned char)name[i + 1] < 0xa0);
        if (control)
            n = 1;
        if (w + n >= size)
            return 0;
        if (control)
            text[w] = '?';
        else
            memcpy(text + w, name + i, n);
        w += n;
        i += n - 1;
    }
    text[w] = '\0';
    return w;
}

static void add_name(const char *name, void *context) {
    struct listing *l = context;
    if (l->shown >= 8 || l->used + 2 >= sizeof l->names)
        return;
    l->names[l->used] = ' ';
    const size_t n = shown_name(name, l->names + l->used + 1, sizeof l->names - l->used - 1);
    if (n > 0) {
        l->used += n + 1;
        ++l->shown;
    } else {
        l->names[l->used] = '\0';
    }
}

static void explain_directory_contents(FILE *out, const char *dir) {
    struct listing l = {"", 0, 0};
    /* The return value is the number of entries, or a negative errno. */
    long n = host_list_directory(dir, add_name, &l);
    if (n < 0)
        fprintf(out, "  %s cannot be listed: %s\n", dir, strerror((int)-n));
    else if (n == 0)
        fprintf(out, "  %s is empty: the driver has made no channel files\n", dir);
    else
        fprintf(out, "  %s holds %ld entr%s:%s%s\n", dir, n, n == 1 ? "y" : "ies", l.names,
                n > l.shown ? " ..." : "");
}

static void dir_of(const char *stem, char *dir, size_t size) {
    /* Cuts at the last slash: "/a/b/c" gives "/a/b". A stem without a slash gives an empty
       directory. */
    const char *slash = strrchr(stem, '/');
    snprintf(dir, size, "%.*s", (int)(slash != NULL ? slash - stem : 0), stem);
}

/* Appends to text (size bytes, of which *used are taken) as snprintf would,
 * cutting what does not fit. */
__attribute__((format(printf, 4, 5))) static void append(char *text, size_t size, size_t *used,
                                                         const char *fmt, ...) {
    if (*used + 1 >= size)
        return;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(text + *used, size - *used, fmt, ap);
    va_end(ap);
    if (n > 0)
        *used = *used + (size_t)n < size ? *used + (size_t)n : size - 1;
}

static void explain_directory(char *text, size_t size, size_t *used, const char *path) {
    struct host_file f;
    host_stat(path, &f);
    if (f.err == ENOENT)
        append(text, size, used, "  %s: absent\n", path);
    else if (f.err != 0)
        append(text, size, used, "  %s: cannot be examined: %s\n", path, strerror(f.err));
    else if (!S_ISDIR(f.mode))
        append(text, size, used, "  %s: a %s, not a directory\n", path, file_type_name(f.mode));
}

void no_adapter_text(char *text, size_t size) {
    size_t used = 0;
    if (size == 0)
        return;
    text[0] = '\0';
    append(text, size, &used, "  neither %s (native) nor %s (ESXi) is a directory:\n",
           HOST_NATIVE_DIR, HOST_ESXI_DIR);
    explain_directory(text, size, &used, HOST_NATIVE_DIR);
    explain_directory(text, size, &used, HOST_ESXI_DIR);
    struct count_facts c;
    count_facts(&c);
    if (c.got == -ENOENT)
        append(text, size, &used,
               "  %s is missing too: the zukel driver is not loaded (modprobe zukel)\n",
               HOST_COUNT_FILE);
    else
        append(text, size, &used,
               "  %s is there: the zukel driver is loaded but has made no device "
               "directory (see its kernel messages: dmesg | grep zukel)\n",
               HOST_COUNT_FILE);
}

void explain_no_adapter(FILE *out) {
    char text[TAVCI_DIAG_NO_ADAPTER_MAX];
    no_adapter_text(text, sizeof text);
    fputs(text, out);
}

/* Writes one run of channels that share a verdict. */
static void write_run(FILE *out, const char *dir, const struct channel_facts *first, long long last,
                      const char *text) {
    /* The path must hold a slash. The last channel's name is built from this one by cutting off
       its number: for "ch12" the number takes two digits, leaving "ch" to go before the last
       number. */
    const char *name = strrchr(first->path, '/') + 1;
    if (first->number == last)
        fprintf(out, "  channel %lld (%s): %s\n", first->number, first->path, text);
    else
        fprintf(out, "  channels %lld down to %lld (%s/%s down to %.*s%lld): %s\n", first->number,
                last, dir, name,
                (int)(strlen(name) - (size_t)snprintf(NULL, 0, "%lld", first->number)), name, last,
                text);
}

static void add_tried(struct tried_list *list, const struct channel_facts *f, long long last,
                      const char *text) {
    if (list == NULL || explain_out_of_memory)
        return;
    if (list->n == list->cap) {
        size_t cap = list->cap ? list->cap * 2 : 16;
        struct tried *items = realloc(list->items, cap * sizeof *items);
        if (items == NULL) {
            explain_out_of_memory = 1;
            return;
        }
        list->items = items;
        list->cap = cap;
    }
    char *verdict = strdup(text);
    if (verdict == NULL) {
        explain_out_of_memory = 1;
        return;
    }
    list->items[list->n].facts = *f;
    list->items[list->n].last = last;
    list->items[list->n++].verdict = verdict;
}

/* Also works on a list that nothing was added to. The list is left empty, but out_of_memory keeps
   its value. */
void tried_free(struct tried_list *list) {
    for (size_t i = 0; i < list->n; ++i)
        free(list->items[i].verdict);
    free(list->items);
    list->items = NULL;
    list->n = list->cap = 0;
}

/* The channel files of the stem's directory, from its entries: those named as
 * the library names them (the stem's name and the number in decimal, up to
 * INT32_MAX) that stat finds, each given to fn. */
struct channel_entries {
    const char *stem, *base;
    size_t base_length;
    void (*fn)(void *context, long long number);
    void *context;
};

static void channel_entry(const char *name, void *context) {
    const struct channel_entries *e = context;
    if (strncmp(name, e->base, e->base_length) != 0)
        return;
    const char *digits = name + e->base_length;
    size_t n = strspn(digits, "0123456789");
    if (n == 0 || n > 10 || digits[n] != '\0' || (digits[0] == '0' && n > 1))
        return;
    long long v = strtoll(digits, NULL, 10);
    if (v > INT32_MAX)
        return;
    char path[160];
    struct host_file f;
    snprintf(path, sizeof path, "%s%lld", e->stem, v);
    host_stat(path, &f);
    if (f.err == 0)
        e->fn(e->context, v);
}

/* Returns what host_list_directory does: the entries, or -errno. */
static long each_channel_file(const char *stem, void (*fn)(void *context, long long number),
                              void *context) {
    char dir[128];
    dir_of(stem, dir, sizeof dir);
    struct channel_entries e = {stem, strrchr(stem, '/') + 1, 0, fn, context};
    e.base_length = strlen(e.base);
    return host_list_directory(dir, channel_entry, &e);
}

/* The presence probe retraced from the channel files: where it would stop
 * and the highest channel file of all. */
struct present {
    long long top;     /* where the probe starts */
    long long found;   /* the highest it would stop at, or -1 */
    long long highest; /* the highest channel file, or -1 */
};

static void note_present(void *context, long long v) {
    struct present *p = context;
    if (v > p->highest)
        p->highest = v;
    if (v > 0 && v <= p->top && (p->top - v) % PROBE_STEP == 0 && v > p->found)
        p->found = v;
}

/* ---- The channels from one down to 0, as the open scan tries them. ---- */

/* An item is one channel, or a run of absent channels from facts.number down
 * to last. cut: the highest channel left out (it and all below it), or -1. */
struct scan_item {
    struct channel_facts facts;
    long long last;
};
struct scan_list {
    struct scan_item *items;
    size_t n;
    long long cut;
    int unlisted; /* cut one by one: the directory could not be listed */
};

static void absent_facts(const char *stem, long long number, struct channel_facts *f) {
    memset(f, 0, sizeof *f);
    f->number = number;
    snprintf(f->path, sizeof f->path, "%s%d", stem, (int)number);
    f->file.err = f->access = ENOENT;
    f->probe = -1;
}

/* The channel files from `from` down to bottom, the highest MOST_LISTED of them. */
struct kept_files {
    long long from, bottom;
    long long *numbers; /* room for 2 * MOST_LISTED */
    size_t n;
    long long dropped; /* the highest left out, or -1 */
};

static int higher_first(const void *a, const void *b) {
    const long long x = *(const long long *)a, y = *(const long long *)b;
    return x < y ? 1 : x > y ? -1 : 0;
}

static void keep_highest(struct kept_files *k) {
    qsort(k->numbers, k->n, sizeof *k->numbers, higher_first);
    if (k->n > MOST_LISTED) {
        if (k->numbers[MOST_LISTED] > k->dropped)
            k->dropped = k->numbers[MOST_LISTED];
        k->n = MOST_LISTED;
    }
}

static void keep_file(void *context, long long v) {
    struct kept_files *k = context;
    if (v > k->from || v < k->bottom || v <= k->dropped)
        return;
    if (k->n == 2 * MOST_LISTED)
        keep_highest(k);
    if (v > k->dropped)
        k->numbers[k->n++] = v;
}

/* Examines the channels from `from` down to bottom (probe as channel_facts).
 * Up to MOST_LISTED channels are examined one by one; a longer range is taken from
 * the directory's entries: its highest MOST_LISTED channel files are examined
 * and the absent channels between them make runs. Memory and time are bounded
 * whatever the count: by MOST_LISTED, and by the directory's entries. */
static void scan_channels(const char *stem, long long from, long long bottom, int probe,
                          struct scan_list *list) {
    list->items = NULL;
    list->n = 0;
    list->cut = -1;
    list->unlisted = 0;
    if (from < bottom)
        return;
    struct kept_files k = {from, bottom, NULL, 0, -1};
    int listed = 0;
    if (from - bottom >= MOST_LISTED) {
        k.numbers = malloc(2 * MOST_LISTED * sizeof *k.numbers);
        if (k.numbers == NULL) {
            explain_out_of_memory = 1;
            return;
        }
        listed = each_channel_file(stem, keep_file, &k) >= 0;
        if (listed)
            keep_highest(&k);
    }
    /* One by one, as many as the loop below takes: room for all of them
     * from the allocator's heap, not a mapping of MOST_LISTED made and
     * unmade, where there are few. */
    const size_t room = listed                            ? 2 * k.n + 1
                        : from - bottom + 1 < MOST_LISTED ? (size_t)(from - bottom + 1)
                                                          : MOST_LISTED;
    list->items = malloc(room * sizeof *list->items);
    if (list->items == NULL) {
        explain_out_of_memory = 1;
        free(k.numbers);
        return;
    }
    if (!listed) {
        long long n = from;
        for (; n >= bottom && list->n < MOST_LISTED; --n) {
            channel_facts(stem, n, probe, &list->items[list->n].facts);
            list->items[list->n++].last = n;
        }
        list->cut = n >= bottom ? n : -1;
        list->unlisted = list->cut >= 0;
    } else {
        list->cut = k.dropped;
        long long next = from; /* the highest channel not yet in the list */
        for (size_t i = 0; i <= k.n; ++i) {
            const long long file = i < k.n ? k.numbers[i] : list->cut >= 0 ? list->cut : bottom - 1;
            if (next > file) {
                absent_facts(stem, next, &list->items[list->n].facts);
                list->items[list->n++].last = file + 1;
            }
            if (i < k.n) {
                channel_facts(stem, file, probe, &list->items[list->n].facts);
                list->items[list->n++].last = file;
            }
            next = file - 1;
        }
    }
    free(k.numbers);
}

/* The line that says where a listing stops: what, "examined" or "listed". */
static void cut_line(FILE *out, const char *indent, const struct scan_list *list, long long bottom,
                     const char *what) {
    if (list->cut == bottom)
        fprintf(out, "%schannel %lld is not %s", indent, list->cut, what);
    else
        fprintf(out, "%schannels %lld down to %lld are not %s", indent, list->cut, bottom, what);
    if (list->unlisted)
        fprintf(out,
                ": only the %d highest channels are, one by one, as the directory cannot "
                "be listed\n",
                MOST_LISTED);
    else
        fprintf(out, ": only the %d highest channel files are\n", MOST_LISTED);
}

/* The presence probe retraced one stat at a time, the absent ones listed in
 * tried; it stops after most absent (stopped), a limit only a directory that
 * cannot be listed leaves to it. */
struct probed {
    const char *stem;
    char *tried;
    size_t size, used;
    int tries, most, stopped;
};

static int probe_present(void *context, int64_t n) {
    struct probed *p = context;
    if (p->tries == p->most) {
        p->stopped = 1;
        return 1;
    }
    struct host_file f;
    char path[160];
    snprintf(path, sizeof path, "%s%d", p->stem, (int)n);
    host_stat(path, &f);
    if (f.err == 0)
        return 1;
    int w = snprintf(p->tried + p->used, p->size - p->used, "%s%lld", p->used ? ", " : "",
                     (long long)n);
    if (w > 0 && p->used + (size_t)w < p->size)
        p->used += (size_t)w;
    ++p->tries;
    return 0;
}

static void explain_far_above(FILE *out, const struct present *p, long long absent,
                              long long stop) {
    /* Both phrases are put together first, since each has a form with a number and one without. */
    char highest[64], where[64];
    if (p->highest >= 0)
        snprintf(highest, sizeof highest, "the highest is channel %lld", p->highest);
    else
        snprintf(highest, sizeof highest, "there are none");
    if (stop > 0)
        snprintf(where, sizeof where, "it finds channel %lld", stop);
    else
        snprintf(where, sizeof where, "%s channel 0", stop == 0 ? "it reaches" : "it falls below");
    fprintf(out,
            "  the count is far above the channel files present (%s): the search tests every "
            "eighth channel from %lld down, one stat each, %lld absent before %s, which makes "
            "TavCiCreate slow; " WRONG_PARAMETER "\n",
            highest, p->top, absent, where);
}

/* Where the library's search starts, retraced. The presence probe: the top
 * of each group of eight, until one is there. Over a long way it is retraced
 * from the directory's entries (retraced, with the absent channels it
 * crosses), and said to be slow only where it crosses many; a directory that
 * cannot be listed leaves a few stats (stopped after MOST_RETRACED, the start
 * then unknown). start: where the open scan starts, negative where the probe
 * falls below 0. */
struct search {
    long long start;
    struct present present;
    long listing; /* the directory's entries, -errno, or 0 where not listed */
    int retraced, stopped;
    long long absent;
    char tried[256]; /* the absent channels the stats found, where not retraced */
    size_t used;
    int tries;
};

static void search_start(const char *stem, long long highest, struct search *s) {
    memset(s, 0, sizeof *s);
    s->start = highest;
    s->present = (struct present){highest, -1, -1};
    if (highest / PROBE_STEP > MOST_RETRACED &&
        (s->listing = each_channel_file(stem, note_present, &s->present)) >= 0) {
        /* Where the probe stops: the highest file it meets, else at or below 0. */
        const long long stop =
            s->present.found > 0 ? s->present.found : tavci_host_search_bottom(highest);
        if ((highest - stop) / PROBE_STEP > MOST_RETRACED) {
            s->start = stop;
            s->absent = (highest - stop) / PROBE_STEP;
            s->retraced = 1;
            return;
        }
    }
    /* A few stats at most: each is listed. */
    struct probed probed = {
        stem, s->tried, sizeof s->tried, 0, 0, s->listing < 0 ? MOST_RETRACED : -1, 0};
    s->start = tavci_host_search_start(highest, probe_present, &probed);
    s->used = probed.used;
    s->tries = probed.tries;
    s->stopped = probed.stopped;
}

void explain_no_channel(FILE *out, const char *stem, int exclusive, struct tried_list *list) {
    char dir[128];
    dir_of(stem, dir, sizeof dir);
    fprintf(out, "  device directory: %s (%s host)\n", dir,
            strncmp(stem, HOST_ESXI_DIR, strlen(HOST_ESXI_DIR)) == 0 ? "ESXi" : "native");
    struct count_facts c;
    count_facts(&c);
    explain_count(out, &c);
    if (c.highest < 0)
        return;
    struct search search;
    search_start(stem, c.highest, &search);
    long long n = search.start;
    const char *tried = search.tried;
    const size_t used = search.used;
    const int tries = search.tries;
    if (search.retraced) {
        explain_far_above(out, &search.present, search.absent, n);
        if (n < 0) {
            explain_directory_contents(out, dir);
            return;
        }
        fprintf(out, "  the search starts at channel %lld\n", n);
    }
    if (search.stopped) {
        fprintf(out,
                "  the search tests every eighth channel from %lld down: the first %d are "
                "absent, and %s cannot be listed (%s), so the diagnosis stops there\n",
                c.highest, MOST_RETRACED, dir, strerror((int)-search.listing));
        return;
    }
    const int several = tries > 1;
    if (n < 0) {
        fprintf(out, "  the search starts at the top of each group of 8: %s %s %s absent\n",
                several ? "channels" : "channel", tried, several ? "are" : "is");
        explain_directory_contents(out, dir);
        return;
    }
    if (used > 0)
        fprintf(out, "  %s %s %s absent; the search starts at channel %lld\n",
                several ? "channels" : "channel", tried, several ? "are" : "is", n);
    /* The open scan, from there down; neighbours with the same verdict share a line. */
    struct scan_list scan;
    scan_channels(stem, n, 0, exclusive, &scan);
    struct channel_facts run;
    char run_text[1024] = "", text[1024];
    long long run_last = -1;
    for (size_t i = 0; i < scan.n; ++i) {
        const struct scan_item *item = &scan.items[i];
        verdict(&item->facts, text, sizeof text);
        add_tried(list, &item->facts, item->last, text);
        if (run_last >= 0 && strcmp(text, run_text) == 0) {
            run_last = item->last;
            continue;
        }
        if (run_last >= 0)
            write_run(out, dir, &run, run_last, run_text);
        run = item->facts;
        run_last = item->last;
        snprintf(run_text, sizeof run_text, "%s", text);
    }
    if (run_last >= 0)
        write_run(out, dir, &run, run_last, run_text);
    if (scan.cut >= 0)
        cut_line(out, "  ", &scan, 0, "examined");
    if (list != NULL)
        list->cut = scan.cut;
    free(scan.items);
}

void explain_no_open(FILE *out, const char *stem, long long channel, struct tried_list *list) {
    struct channel_facts f;
    char text[1024];
    channel_facts(stem, channel, 0, &f);
    verdict(&f, text, sizeof text);
    add_tried(list, &f, channel, text);
    fprintf(out, "  channel %lld (%s): %s\n", channel, f.path, text);
    struct count_facts c;
    count_facts(&c);
    if (f.file.err != 0 && c.highest >= 0 && channel > c.highest)
        fprintf(out, "  the driver has channels 0 to %lld\n", c.highest);
}

/* ---- The host as info shows it. ---- */

static void count_line(FILE *out, const struct count_facts *c) {
    /* A failed read must be handled first: it leaves value at 0, which the next test would report
       as what the file holds. */
    if (c->got < 0)
        fprintf(out, "channel count: unknown, %s: %s (taken as %d)\n", HOST_COUNT_FILE,
                strerror((int)-c->got), TAVCI_HOST_DEFAULT_CHANNELS);
    else if (c->value == 0)
        fprintf(out, "channel count: unknown, %s holds %s (taken as %d)\n", HOST_COUNT_FILE,
                c->numeric ? "0" : "no number", TAVCI_HOST_DEFAULT_CHANNELS);
    else if (c->value < 0)
        fprintf(out, "channel count: %d, negative (the library finds no channel)\n", c->value);
    else
        fprintf(out, "channel count: %d (from %s)\n", c->value, HOST_COUNT_FILE);
}

/* Writes no comma before or after its two members; the callers place them. */
static void json_ids(FILE *out, unsigned id, const char *name, const char *id_key,
                     const char *name_key) {
    fprintf(out, "\"%s\": %u, \"%s\": ", id_key, id, name_key);
    json_text(out, name);
}

/* What would let this user open the channel, or "" when nothing stands in the way. */
static void channel_fix(const struct channel_facts *f, char *text, size_t size) {
    /* An empty text is the sign for no advice. A busy channel gets none, since its permissions are
       not what stops the open. */
    text[0] = '\0';
    if (f->file.err == 0 &&
        (f->access == EACCES || f->access == EPERM || f->probe == EACCES || f->probe == EPERM))
        access_fix(&f->file, text, size);
}

/* last: the other end of a run of absent channels, or f->number. */
static void channel_json(FILE *out, const struct channel_facts *f, long long last,
                         const char *verdict_text) {
    fprintf(out, "    {\"number\": %lld, ", f->number);
    if (last != f->number)
        fprintf(out, "\"last\": %lld, ", last);
    fprintf(out, "\"path\": ");
    json_text(out, f->path);
    fprintf(out, ", \"present\": %s", f->file.err == 0 ? "true" : "false");
    if (f->file.err == 0) {
        char mode[11];
        mode_text(f->file.mode, mode);
        fprintf(out, ", \"type\": \"%s\", \"mode\": \"%s\", \"permissions\": \"%04o\", ",
                file_type_name(f->file.mode), mode, f->file.mode & 07777);
        json_ids(out, f->file.uid, host_user_name(f->file.uid), "uid", "owner");
        fprintf(out, ", ");
        json_ids(out, f->file.gid, host_group_name(f->file.gid), "gid", "group");
        fprintf(out, ", \"access\": %s, \"access_error\": ", f->access == 0 ? "true" : "false");
        json_text(out, f->access == 0 ? NULL : strerror(f->access));
        char fix[400];
        channel_fix(f, fix, sizeof fix);
        if (fix[0] != '\0') {
            fprintf(out, ", \"fix\": ");
            json_text(out, fix);
        }
    } else {
        fprintf(out, ", \"error\": ");
        json_text(out, strerror(f->file.err));
    }
    if (f->probe >= 0) {
        fprintf(out, ", \"probe\": \"%s\", \"probe_error\": ", probe_word(f->probe));
        json_text(out, f->probe == 0 ? NULL : strerror(f->probe));
    }
    if (verdict_text != NULL) {
        fprintf(out, ", \"verdict\": ");
        json_text(out, verdict_text);
    }
    fprintf(out, "}");
}

static void channel_line(FILE *out, const struct channel_facts *f) {
    fprintf(out, "channel %lld: %s, ", f->number, f->path);
    if (f->file.err != 0) {
        fprintf(out, "%s", f->file.err == ENOENT ? "absent" : strerror(f->file.err));
    } else {
        char mode[11], owner[160];
        mode_text(f->file.mode, mode);
        owner_text(&f->file, owner, sizeof owner);
        fprintf(out, "%s, %s %s, ", file_type_name(f->file.mode), mode, owner);
        if (f->access == 0)
            fprintf(out, "you may open it");
        else
            fprintf(out, "you may not open it (%s)", strerror(f->access));
    }
    /* A probe of -1 matches neither test, so a channel that was not probed ends its line without a
       word about it. */
    if (f->probe == 0 || f->probe == EBUSY)
        fprintf(out, ", probe: %s", probe_word(f->probe));
    else if (f->probe > 0)
        fprintf(out, ", probe: refused (%s)", strerror(f->probe));
    fprintf(out, "\n");
}

/* A run of absent channels on one line, as the diagnosis writes runs. */
static void absent_run(FILE *out, const struct channel_facts *first, long long last) {
    /* first is the lowest channel here, the other way round from write_run. For 8 to 12 one digit
       is cut from the first name before 12 is put on. */
    if (first->number == last) {
        channel_line(out, first);
        return;
    }
    const char *name = strrchr(first->path, '/') + 1;
    fprintf(out, "channels %lld to %lld: %s to %.*s%lld, absent\n", first->number, last,
            first->path, (int)(strlen(name) - (size_t)snprintf(NULL, 0, "%lld", first->number)),
            name, last);
}

/* The head of the JSON document info prints; the channels follow. count and
 * user are NULL where they are not the host's the process uses. */
static void host_json_head(FILE *out, int status, const char *stem, const char *dir,
                           const struct count_facts *count, const struct host_user *user) {
    fprintf(out, "{\n  \"status\": %d, \"status_text\": ", status);
    json_text(out, TavCiStatusMessage((uint32_t)status));
    fprintf(out, ",\n  \"directory\": ");
    json_text(out, stem != NULL ? dir : NULL);
    fprintf(out, ", \"host\": ");
    json_text(out, stem == NULL ? NULL : strcmp(dir, HOST_ESXI_DIR) == 0 ? "esxi" : "native");
    fprintf(out, ",\n  \"count_file\": ");
    if (count == NULL) {
        fprintf(out, "null");
    } else {
        fprintf(out, "{\"path\": \"%s\", \"error\": ", HOST_COUNT_FILE);
        json_text(out, count->got < 0 ? strerror((int)-count->got) : NULL);
        fprintf(out, ", \"text\": ");
        if (count->got < 0)
            fprintf(out, "null");
        else
            json_string(out, count->text, (size_t)count->got);
        fprintf(out, ", \"value\": %d, \"highest\": %lld}", count->value, count->highest);
    }
    fprintf(out, ",\n  \"user\": ");
    if (user == NULL) {
        fprintf(out, "null");
    } else {
        fprintf(out, "{");
        json_ids(out, user->uid, host_user_name(user->uid), "uid", "name");
        fprintf(out, ", ");
        json_ids(out, user->gid, host_group_name(user->gid), "gid", "group");
        fprintf(out, ", \"groups\": [");
        for (int i = 0; i < user->groups; ++i)
            fprintf(out, "%s%u", i ? ", " : "", user->group[i]);
        fprintf(out, "]}");
    }
    fprintf(out, ",\n  \"channels\": [");
}

/* The end of the channels' array, and where the listing stopped. */
static void channels_json_end(FILE *out, size_t listed, long long cut) {
    fprintf(out, "%s],\n  \"channels_cut\": ", listed > 0 ? "\n  " : "");
    if (cut >= 0)
        fprintf(out, "%lld", cut);
    else
        fprintf(out, "null");
}

void describe_host(FILE *out, const char *stem, int probe, int json, long *opened) {
    const int status = stem != NULL ? 0 : TAVCI_DEVICE_NOT_FOUND;
    /* Without an adapter the text has neither (the diagnosis reads its own). */
    struct count_facts count;
    memset(&count, 0, sizeof count);
    if (json || stem != NULL)
        count_facts(&count);
    const struct host_user *user = json || stem != NULL ? user_facts(json) : NULL;
    char dir[128] = "";
    if (stem != NULL)
        dir_of(stem, dir, sizeof dir);
    if (json) {
        host_json_head(out, status, stem, dir, &count, user);
    } else if (stem != NULL) {
        fprintf(out, "device directory: %s (%s)\n", dir,
                strcmp(dir, HOST_ESXI_DIR) == 0 ? "ESXi" : "native");
        count_line(out, &count);
        char who[64];
        const char *name = host_user_name(user->uid);
        snprintf(who, sizeof who, "%s", name != NULL ? name : "?");
        fprintf(out, "user: %s (uid %u, gid %u)\n", who, user->uid, user->gid);
    }
    /* The channels the search covers, listed from the lowest up: those its
     * open scan tries, from where it starts, the same the diagnosis examines;
     * above them those the presence probe passes over, examined apart, so
     * that they take nothing from the first. Where the start cannot be said
     * (a directory that cannot be listed), all from the highest down. */
    struct scan_list scan = {NULL, 0, -1, 0}, above = {NULL, 0, -1, 0};
    long long start = count.highest;
    if (stem != NULL && count.highest >= 0) {
        struct search search;
        search_start(stem, count.highest, &search);
        if (!search.stopped)
            start = search.start;
        scan_channels(stem, count.highest, start >= 0 ? start + 1 : 0, probe ? 0 : -1, &above);
        scan_channels(stem, start, 0, probe ? 0 : -1, &scan);
    }
    if (!json) {
        if (scan.cut >= 0)
            cut_line(out, "", &scan, 0, "listed");
        if (above.cut >= 0)
            cut_line(out, "", &above, start >= 0 ? start + 1 : 0, "listed");
    }
    /* One list, the highest first: the channels above the start, then the rest. */
    if (above.n > 0 && !explain_out_of_memory) {
        struct scan_item *items = realloc(above.items, (above.n + scan.n) * sizeof *items);
        if (items == NULL) {
            explain_out_of_memory = 1;
        } else {
            if (scan.n > 0)
                memcpy(items + above.n, scan.items, scan.n * sizeof *items);
            free(scan.items);
            scan.items = items;
            scan.n += above.n;
            above.items = NULL;
        }
    }
    free(above.items);
    long free_channels = 0;
    /* Absent neighbours share a line; a fix follows the channels it applies to. */
    struct channel_facts absent;
    long long absent_last = -1;
    char fix[400], pending[400] = "";
    for (size_t i = scan.n; i-- > 0;) {
        struct channel_facts f = scan.items[i].facts;
        const long long top = f.number;
        if (scan.items[i].last != top)
            absent_facts(stem, scan.items[i].last, &f); /* a run: from its lowest */
        free_channels += f.probe == 0;
        if (json) {
            fprintf(out, "%s\n", i + 1 < scan.n ? "," : "");
            channel_json(out, &f, top, NULL);
            continue;
        }
        channel_fix(&f, fix, sizeof fix);
        if (pending[0] != '\0' && strcmp(fix, pending) != 0) {
            fprintf(out, "  %s\n", pending);
            pending[0] = '\0';
        }
        /* A run ends where the listing has a gap (a cut above the start). */
        if (absent_last >= 0 && (f.file.err != ENOENT || f.number != absent_last + 1)) {
            absent_run(out, &absent, absent_last);
            absent_last = -1;
        }
        if (f.file.err == ENOENT) {
            if (absent_last < 0)
                absent = f;
            absent_last = top;
            continue;
        }
        channel_line(out, &f);
        snprintf(pending, sizeof pending, "%s", fix);
    }
    if (absent_last >= 0)
        absent_run(out, &absent, absent_last);
    if (pending[0] != '\0')
        fprintf(out, "  %s\n", pending);
    if (json) {
        channels_json_end(out, scan.n, scan.cut);
        fprintf(out, ",\n  \"channels_cut_above\": ");
        if (above.cut >= 0)
            fprintf(out, "%lld", above.cut);
        else
            fprintf(out, "null");
        fprintf(out, "\n}\n");
    }
    free(scan.items);
    *opened = probe ? free_channels : -1;
}

void describe_elsewhere(FILE *out, const char *stem, int json) {
    char dir[128] = "";
    if (stem != NULL)
        dir_of(stem, dir, sizeof dir);
    if (json) {
        /* The count file and the user here are the real host's, not the adapter's. */
        host_json_head(out, stem != NULL ? 0 : TAVCI_DEVICE_NOT_FOUND, stem, dir, NULL, NULL);
        channels_json_end(out, 0, -1);
        fprintf(out, ",\n  \"channels_cut_above\": null,\n  \"simulated\": true\n}\n");
    } else if (stem != NULL) {
        fprintf(out, "device directory: %s (%s)\n", dir,
                strcmp(dir, HOST_ESXI_DIR) == 0 ? "ESXi" : "native");
    }
    if (!json)
        fprintf(out, "the simulated adapter answers for this process (preloaded, as by tavci-sim "
                     "run): tavci-sim info, run in the same tavci-sim run, shows its channels\n");
}

void explanation_json(FILE *out, const char *call, int status, const char *stem,
                      const struct tried_list *tried, const char *text) {
    struct count_facts count;
    count_facts(&count);
    char dir[128] = "";
    if (stem != NULL)
        dir_of(stem, dir, sizeof dir);
    host_json_head(out, status, stem, dir, &count, user_facts(1));
    for (size_t i = 0; i < tried->n; ++i) {
        fprintf(out, "%s\n", i ? "," : "");
        channel_json(out, &tried->items[i].facts, tried->items[i].last, tried->items[i].verdict);
    }
    channels_json_end(out, tried->n, tried->cut);
    fprintf(out, ",\n  \"call\": \"%s\", \"explanation\": ", call);
    json_text(out, text);
    fprintf(out, "\n}\n");
}
