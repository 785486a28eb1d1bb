/* SPDX-License-Identifier: MIT */
#define _GNU_SOURCE
#include "sim_host.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "parse.h"
#include "records.h"
#include "sim_layout.h"
#include "tavci64-sim.h"
#include "tool.h"

/* Turns tavci-sim's global options into settings of the simulated adapter. sim_global_option
   handles one option at a time: replay options load the capture as soon as its name is known,
   while layout options are only collected as pieces. sim_ready has to follow the last option,
   since it joins the pieces and configures the adapter on top of any loaded capture. A replay's
   verdict comes from an atexit handler, which can replace the exit status. sim_finish frees the
   pieces. */
const char sim_replay_help[] =
    "  --replay FILE      answer as the adapter did in the capture FILE\n"
    "  --strict           with --replay: every Send must carry the recorded bytes,\n"
    "                     in the recorded order\n";

void sim_host_help(void) {
    printf("simulated host (after TAVCI_SIM_LAYOUT, in any order):\n");
    layout_help();
    fputs(sim_replay_help, stdout);
}

int sim_no_calls(const char *who, const char *path) {
    if (capture_run_records(path) != 0)
        return 0;
    fprintf(stderr,
            "%s: %s: the capture has no calls (the program that made it never used the "
            "library through the capture module)\n",
            who, path);
    return 1;
}

/* ---- The layout. ---- */

/* TAVCI_SIM_LAYOUT, then each layout option in its turn, joined into one text
 * for one tavci_sim_configure, which applies the items key by key in its own
 * order, so that the order of the options does not matter. Each piece is kept
 * to name the one that holds an item not understood. */
struct layout_piece {
    const char *what; /* TAVCI_SIM_LAYOUT or the option */
    char *items;      /* key=value,... */
};
/* An array grown by doubling from 8: piece_count entries are in use out of piece_room. Each items
   text is allocated by add_piece and freed by sim_finish; what points to a literal or an option's
   name and is not freed. */
static struct layout_piece *pieces;
static int piece_count, piece_room;

static int add_piece(const char *what, const char *key, const char *value) {
    if (piece_count == piece_room) {
        const int room = piece_room > 0 ? 2 * piece_room : 8;
        struct layout_piece *more = realloc(pieces, (size_t)room * sizeof *more);
        if (more == NULL)
            return tool_usage_error("%s: out of memory", what);
        pieces = more;
        piece_room = room;
    }
    char *items = malloc(strlen(key) + strlen(value) + 1);
    if (items == NULL)
        return tool_usage_error("%s: out of memory", what);
    strcat(strcpy(items, key), value);
    pieces[piece_count].what = what;
    pieces[piece_count++].items = items;
    return EXIT_OK;
}

/* TAVCI_SIM_LAYOUT is the first piece, before any option's. */
static int environment_piece(void) {
    static int added;
    const char *layout = getenv("TAVCI_SIM_LAYOUT");
    /* added is raised whether or not the variable is set, so only the first call can add the
       piece; sim_global_option and sim_ready can both call this without adding it twice. */
    if (added++ || layout == NULL)
        return EXIT_OK;
    return add_piece("TAVCI_SIM_LAYOUT", "", layout);
}

/* Commas plus one, or 0 for an empty text. apply_layout leaves empty pieces out of the joined
   text, so they must count 0 here for its numbering to hold. */
static int items_in(const char *text) {
    int n = *text != '\0';
    for (; *text != '\0'; ++text)
        n += *text == ',';
    return n;
}

static int apply_layout(void) {
    size_t length = 0;
    /* The extra byte per piece pays for the comma in front of it or, for the first one, the final
       zero. */
    for (int k = 0; k < piece_count; ++k)
        length += strlen(pieces[k].items) + 1;
    if (length == 0)
        return EXIT_OK;
    char *text = malloc(length);
    if (text == NULL)
        return tool_usage_error("layout: out of memory");
    text[0] = '\0';
    for (int k = 0; k < piece_count; ++k)
        if (pieces[k].items[0] != '\0')
            strcat(strcat(text, text[0] != '\0' ? "," : ""), pieces[k].items);
    int bad = tavci_sim_configure(text);
    free(text);
    /* bad is the item's number in the joined text, counted from 1; taking off each piece's count
       finds the owner. With pieces "count=24,busy=7" and "host=moon", a bad of 3 becomes 3 - 2 =
       1, so item 1 of the second piece is named. */
    for (int k = 0; bad > 0 && k < piece_count; ++k) {
        const int n = items_in(pieces[k].items);
        if (bad <= n)
            return tool_usage_error("%s: item %d of \"%s\" is not understood (the keys: man "
                                    "tavci64-sim)",
                                    pieces[k].what, bad, pieces[k].items);
        bad -= n;
    }
    return EXIT_OK;
}

void sim_finish(void) {
    for (int k = 0; k < piece_count; ++k)
        free(pieces[k].items);
    free(pieces);
    pieces = NULL;
    piece_count = piece_room = 0;
}

/* ---- The replay: tavci-sim --replay FILE [--strict] COMMAND. ---- */

static const char *replay_path;
static int replay_strict;

/* Runs at exit, after the command has made its calls. A mismatch must change the exit status, and
   calling exit again inside a handler is undefined, so it ends with _exit; that skips the stdio
   flush, hence fflush first. */
static void judge_replay(void) {
    const TavCiSimReplayMismatch *m = tavci_sim_replay_finish();
    if (m == NULL)
        return;
    fprintf(stderr, "%s: replay mismatch: %s\n", tool_program, m->text);
    fflush(NULL);
    _exit(EXIT_MISMATCH);
}

/* Returns -1 for an argument that is not a replay option, 0 when it was taken, else an exit
   status. For --replay, *i moves on to the file name. */
static int replay_option(int argc, char **argv, int *i) {
    const char *arg = argv[*i];
    if (strcmp(arg, "--strict") == 0) {
        replay_strict = 1;
    } else if (strcmp(arg, "--replay") == 0) {
        if (*i + 1 >= argc) {
            fprintf(stderr, "%s: --replay needs a capture FILE\n", tool_program);
            return EXIT_USAGE;
        }
        replay_path = argv[++*i];
    } else {
        return -1;
    }
    /* --strict came first: the flag is kept and the load waits for --replay. If that never
       follows, sim_ready refuses. */
    if (replay_path == NULL)
        return 0;
    /* Loaded again when --strict follows: the last load has both settings. */
    if (tavci_sim_replay(replay_path, replay_strict ? TAVCI_SIM_REPLAY_STRICT : 0) != 0) {
        fprintf(stderr, "%s: %s: %s\n", tool_program, replay_path, tavci_sim_replay_error());
        return EXIT_IO;
    }
    static int noted;
    if (tavci_sim_replay_error() != NULL && !noted++)
        fprintf(stderr, "%s: %s: %s\n", tool_program, replay_path, tavci_sim_replay_error());
    if (sim_no_calls(tool_program, replay_path))
        return EXIT_IO;
    static int judged;
    if (!judged && atexit(judge_replay) == 0)
        judged = 1;
    return 0;
}

/* ---- The hooks. ---- */

int sim_global_option(int argc, char **argv, int *i) {
    const int taken = replay_option(argc, argv, i);
    if (taken >= 0)
        return taken;
    const int k = layout_option_named(argv[*i]);
    if (k < 0)
        return -1;
    const struct layout_option *option = &layout_options[k];
    const char *value = option_value(argc, argv, i, strlen(option->name));
    if (value == NULL)
        return tool_usage_error("%s needs a value (see tavci-sim --help)", option->name);
    if (environment_piece() != EXIT_OK || add_piece(option->name, option->key, value) != EXIT_OK)
        return EXIT_USAGE;
    return 0;
}

int sim_ready(void) {
    if (replay_strict && replay_path == NULL) {
        fprintf(stderr, "%s: --strict needs --replay FILE (%s --help tells more)\n", tool_program,
                tool_program);
        return EXIT_USAGE;
    }
    /* After the capture's own layout, as the preloaded adapter of run has it. */
    if (environment_piece() != EXIT_OK)
        return EXIT_USAGE;
    return apply_layout();
}

/* Recognises the same options as sim_global_option without acting on them, so the two must be kept
   in step. */
int sim_is_global(const char *arg) {
    return option_named(arg, "--replay") || option_named(arg, "--strict") ||
           layout_option_named(arg) >= 0;
}
