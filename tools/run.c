/* SPDX-License-Identifier: MIT */
/*
 * tavci-sim run: an unchanged program, linked against libtavci64.so.3, runs
 * with the shared simulated adapter preloaded in front of the real library.
 * The layout and the capture to replay reach the preloaded adapter through the
 * environment; a strict replay's verdict comes back through a report file,
 * which the adapter writes as soon as it finds a difference, so that a program
 * that crashes or ends with _exit() is still judged.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "commands.h"
#include "launch.h"
#include "sim_host.h"
#include "sim_layout.h"
#include "tavci64-sim.h"

static int run(int argc, char **argv);
static void help(const struct tool_command *command);

const struct tool_command command_run = {
    "run",
    run,
    "run [LAYOUT OPTIONS] [--replay FILE [--strict]] [--] PROGRAM [ARGS...]",
    "run an unchanged PROGRAM on the simulated adapter, laid out or answering from a capture",
    NULL,
    help,
    1};

static const char run_text[] =
    "PROGRAM, linked against libtavci64.so.3, runs with the shared simulated adapter\n"
    "preloaded in front of the real library (after any LD_PRELOAD already set). No\n"
    "adapter, device directory or root is needed.\n"
    "\nlayout options (each one item of TAVCI_SIM_LAYOUT, in whatever order: the\n"
    "adapter applies them key by key, as tavci64-sim(3) lists the keys; LIST is\n"
    "channel numbers and ranges joined by '+', e.g. 0-7+12):\n";

/* The program runs on its own copy of the adapter: no global option reaches it. */
static void help(const struct tool_command *c) {
    tool_usage_line(stdout, c);
    printf("%s\n\n%s", c->about, run_text);
    layout_help();
    printf("%s  --help             this text\n\n", sim_replay_help);
    exit_status_help(stdout, c->name, 1);
}

/* "tavci-sim run" */
static char who[64];

static int run_error(const char *fmt, const char *arg) {
    fprintf(stderr, "%s: ", who);
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n(%s --help tells more)\n", who);
    return EXIT_USAGE;
}

/* The shared simulated adapter: where it is installed beside this tool, else
 * where the build tree this tool came from has it. Both are relative to the
 * tool, so the tool holds no path of the machine it was built on. */
static int find_adapter(char *path) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return 0;
    exe[n] = '\0';
    char *slash = strrchr(exe, '/');
    if (slash == NULL)
        return 0;
    *slash = '\0';
    static const char *const from_tool[] = {TAVCI_SIM_FROM_BINDIR, TAVCI_SIM_FROM_BUILD_DIR};
    for (size_t i = 0; i < sizeof from_tool / sizeof from_tool[0]; ++i) {
        char beside[PATH_MAX * 2];
        snprintf(beside, sizeof beside, "%s/%s", exe, from_tool[i]);
        if (realpath(beside, path) != NULL && access(path, R_OK) == 0)
            return 1;
    }
    return 0;
}

/* LD_PRELOAD with the adapter after what is there: a module in front of the
 * library (the capture module, say) still sees the program's calls first. */
static int set_preload(const char *adapter) {
    const char *old = getenv("LD_PRELOAD");
    size_t need = strlen(adapter) + (old != NULL ? strlen(old) + 1 : 0) + 1;
    char *value = malloc(need);
    if (value == NULL)
        return 0;
    if (old != NULL && old[0] != '\0')
        snprintf(value, need, "%s %s", old, adapter);
    else
        snprintf(value, need, "%s", adapter);
    int ok = setenv("LD_PRELOAD", value, 1) == 0;
    free(value);
    return ok;
}

/* The mismatch the preloaded adapter wrote, on standard error; 1 when there was one. */
static int reported_mismatch(const char *report) {
    FILE *f = fopen(report, "r");
    if (f == NULL)
        return 0;
    char line[4096];
    int found = fgets(line, sizeof line, f) != NULL;
    fclose(f);
    if (found)
        fprintf(stderr, "%s: replay mismatch: %s%s", who, line,
                strchr(line, '\n') != NULL ? "" : "\n");
    return found;
}

/* An empty file of 64 bytes at most in TMPDIR (else /tmp), its name in path. */
static int temporary_file(char path[64], const char *what) {
    const char *tmp = getenv("TMPDIR");
    snprintf(path, 64, "%s/tavci-sim-replay.XXXXXX",
             tmp != NULL && tmp[0] != '\0' && strlen(tmp) < 40 ? tmp : "/tmp");
    int fd = mkstemp(path);
    if (fd < 0) {
        fprintf(stderr, "%s: cannot make a %s file in %s: %s\n", who, what,
                tmp != NULL ? tmp : "/tmp", strerror(errno));
        path[0] = '\0';
        return 0;
    }
    close(fd);
    return 1;
}

/* Room for this many layout options, each with its own code from OPT_LAYOUT. */
#define MOST_LAYOUT_OPTIONS 64
enum { OPT_LAYOUT = 256, OPT_REPLAY = OPT_LAYOUT + MOST_LAYOUT_OPTIONS, OPT_STRICT, OPT_HELP };

static int run(int argc, char **argv) {
    /* The layout options, then the replay's and --help. */
    static struct option options[MOST_LAYOUT_OPTIONS + 4];
    int count = 0;
    for (; count < layout_option_count && count < MOST_LAYOUT_OPTIONS; ++count)
        options[count] = (struct option){layout_options[count].name + 2, required_argument, NULL,
                                         OPT_LAYOUT + count};
    options[count++] = (struct option){"replay", required_argument, NULL, OPT_REPLAY};
    options[count++] = (struct option){"strict", no_argument, NULL, OPT_STRICT};
    options[count++] = (struct option){"help", no_argument, NULL, OPT_HELP};
    options[count] = (struct option){NULL, 0, NULL, 0};
    snprintf(who, sizeof who, "%s run", tool_program);

    char *items = NULL;
    const char *replay = NULL;
    int strict = 0;
    optind = 1;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "+", options, NULL)) != -1) {
        if (c == OPT_HELP) {
            free(items);
            return tool_command_help("run");
        }
        if (c == OPT_REPLAY) {
            replay = optarg;
        } else if (c == OPT_STRICT) {
            strict = 1;
        } else if (c >= OPT_LAYOUT && c < OPT_LAYOUT + layout_option_count) {
            if (!layout_item(&items, &layout_options[c - OPT_LAYOUT], optarg)) {
                free(items);
                return run_error("%s", "out of memory");
            }
        } else {
            free(items);
            return run_error("unknown or incomplete option: %s", argv[optind - 1]);
        }
    }
    if (optind == argc) {
        free(items);
        return run_error("%s", "no program given");
    }
    if (strict && replay == NULL) {
        free(items);
        return run_error("%s", "--strict needs --replay FILE");
    }

    /* Checked here, on this tool's own copy of the adapter, so that the program
     * never starts with settings the preloaded one would refuse. */
    if (items != NULL) {
        int bad = tavci_sim_configure(items);
        tavci_sim_reset();
        if (bad != 0) {
            const char *item = items;
            for (int n = 1; n < bad; ++n)
                item = strchr(item, ',') + 1;
            fprintf(stderr, "%s: layout item %d not understood: %.*s\n", who, bad,
                    (int)strcspn(item, ","), item);
            free(items);
            return EXIT_USAGE;
        }
    }
    char report[64] = "";
    if (replay != NULL) {
        int bad = tavci_sim_replay(replay, 0);
        /* On success, a note on a cut last block: the records before it replay. */
        if (tavci_sim_replay_error() != NULL)
            fprintf(stderr, "%s: %s: %s\n", who, replay, tavci_sim_replay_error());
        tavci_sim_reset();
        if (bad != 0 || sim_no_calls(who, replay)) {
            free(items);
            return EXIT_IO;
        }
    }

    char adapter[PATH_MAX];
    if (!find_adapter(adapter)) {
        free(items);
        fprintf(stderr,
                "%s: the shared simulated adapter (libtavci64-sim.so) is "
                "not installed beside this tool\n",
                who);
        return 127;
    }
    int ok = set_preload(adapter);
    if (items != NULL)
        ok = ok && setenv("TAVCI_SIM_LAYOUT", items, 1) == 0;
    free(items);
    char state[64] = "";
    if (replay != NULL) {
        ok = ok && setenv("TAVCI_SIM_REPLAY", replay, 1) == 0;
        /* Which process of the program answers for which recorded one, shared
         * by all of them and by the images they execute. */
        if (!temporary_file(state, "state"))
            return EXIT_IO;
        ok = ok && setenv("TAVCI_SIM_REPLAY_STATE", state, 1) == 0;
        if (strict) {
            if (!temporary_file(report, "report")) {
                unlink(state);
                return EXIT_IO;
            }
            ok = ok && setenv("TAVCI_SIM_REPLAY_STRICT", "1", 1) == 0 &&
                 setenv("TAVCI_SIM_REPLAY_REPORT", report, 1) == 0;
        } else {
            ok = ok && unsetenv("TAVCI_SIM_REPLAY_STRICT") == 0;
        }
    }
    if (!ok) {
        if (report[0] != '\0')
            unlink(report);
        if (state[0] != '\0')
            unlink(state);
        return run_error("%s", "cannot set the environment");
    }

    /* Every process of the run reaches one adapter, hosted by this tool. A
     * replay stays with each process's own adapter. */
    if (replay == NULL) {
        tavci_sim_configure(getenv("TAVCI_SIM_LAYOUT"));
        int err = tavci_sim_host_start();
        if (err != 0) {
            fprintf(stderr, "%s: cannot host the adapter: %s\n", who, strerror(err));
            return EXIT_IO;
        }
    }
    int status = tool_launch(who, argv + optind, NULL, NULL);
    tavci_sim_host_stop();
    if (state[0] != '\0')
        unlink(state);
    if (report[0] != '\0') {
        int mismatched = reported_mismatch(report);
        unlink(report);
        if (mismatched)
            return EXIT_MISMATCH;
    }
    return status;
}
