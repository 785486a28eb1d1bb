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
#include "sim_run.h"

#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture_cmds.h"
#include "tavci64-sim.h"

/* Exit codes beyond the tool's own (0 to 4). */
enum {
    EXIT_USAGE = 2,
    EXIT_IO = 3,
    EXIT_MISMATCH = 5, /* a strict replay differed from the capture */
    EXIT_NO_PROGRAM = 127
};

static int run_error(const char *fmt, const char *arg) {
    fprintf(stderr, "tavci-sim run: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n(tavci-sim run --help tells more)\n");
    return EXIT_USAGE;
}

/* Appends "key=value" to the comma-separated layout items. */
static int add_item(char **items, const char *key, const char *value) {
    size_t used = *items != NULL ? strlen(*items) : 0;
    size_t need = used + 1 + strlen(key) + 1 + strlen(value) + 1;
    char *more = realloc(*items, need);
    if (more == NULL)
        return 0;
    snprintf(more + used, need - used, "%s%s%s%s", used > 0 ? "," : "", key,
             key[0] != '\0' ? "=" : "", value);
    *items = more;
    return 1;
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

/* Runs argv to its end; returns its exit status in the shell's manner. */
static int run_program(char **argv) {
    struct sigaction ignore, old_int, old_quit;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    fflush(NULL);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "tavci-sim run: cannot start %s: %s\n", argv[0], strerror(errno));
        return EXIT_NO_PROGRAM;
    }
    if (pid == 0) {
        execvp(argv[0], argv);
        fprintf(stderr, "tavci-sim run: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(EXIT_NO_PROGRAM);
    }
    /* The terminal's interrupt ends the program; this tool stays to report. */
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    sigaction(SIGINT, &old_int, NULL);
    sigaction(SIGQUIT, &old_quit, NULL);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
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
        fprintf(stderr, "tavci-sim run: replay mismatch: %s%s", line,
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
        fprintf(stderr, "tavci-sim run: cannot make a %s file in %s: %s\n", what,
                tmp != NULL ? tmp : "/tmp", strerror(errno));
        path[0] = '\0';
        return 0;
    }
    close(fd);
    return 1;
}

/* An empty capture lays out no host at all; saying so beats the diagnosis of a
 * host without a device directory. */
static int no_calls(const char *who, const char *path) {
    if (capture_calls(path) != 0)
        return 0;
    fprintf(stderr,
            "%s: %s: the capture has no calls (the program that made it never used the "
            "library through the capture module)\n",
            who, path);
    return 1;
}

enum {
    OPT_LAYOUT = 256,
    OPT_HOST,
    OPT_COUNT,
    OPT_CHANNELS,
    OPT_REFUSING,
    OPT_BUSY,
    OPT_READINESS,
    OPT_RESPONDER,
    OPT_CAPACITY,
    OPT_REPLAY,
    OPT_STRICT,
    OPT_HELP
};

int sim_run(int argc, char **argv) {
    static const struct option options[] = {{"layout", required_argument, NULL, OPT_LAYOUT},
                                            {"host", required_argument, NULL, OPT_HOST},
                                            {"count", required_argument, NULL, OPT_COUNT},
                                            {"channels", required_argument, NULL, OPT_CHANNELS},
                                            {"refusing", required_argument, NULL, OPT_REFUSING},
                                            {"busy", required_argument, NULL, OPT_BUSY},
                                            {"readiness", required_argument, NULL, OPT_READINESS},
                                            {"responder", required_argument, NULL, OPT_RESPONDER},
                                            {"capacity", required_argument, NULL, OPT_CAPACITY},
                                            {"replay", required_argument, NULL, OPT_REPLAY},
                                            {"strict", no_argument, NULL, OPT_STRICT},
                                            {"help", no_argument, NULL, OPT_HELP},
                                            {NULL, 0, NULL, 0}};
    char *items = NULL;
    const char *replay = NULL;
    int strict = 0;
    optind = 1;
    opterr = 0;
    int c, index = 0;
    while ((c = getopt_long(argc, argv, "+", options, &index)) != -1) {
        if (c == OPT_HELP) {
            free(items);
            return tool_command_help("run");
        }
        if (c == OPT_REPLAY) {
            replay = optarg;
        } else if (c == OPT_STRICT) {
            strict = 1;
        } else if (c >= OPT_LAYOUT && c <= OPT_CAPACITY) {
            /* --layout adds whole items; every other option is the item of its name. */
            if (!add_item(&items, c == OPT_LAYOUT ? "" : options[c - OPT_LAYOUT].name, optarg)) {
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
            fprintf(stderr, "tavci-sim run: layout item %d not understood: %.*s\n", bad,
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
            fprintf(stderr, "tavci-sim run: %s: %s\n", replay, tavci_sim_replay_error());
        tavci_sim_reset();
        if (bad != 0 || no_calls("tavci-sim run", replay)) {
            free(items);
            return EXIT_IO;
        }
    }

    char adapter[PATH_MAX];
    if (!find_adapter(adapter)) {
        free(items);
        fprintf(stderr, "tavci-sim run: the shared simulated adapter (libtavci64-sim.so) is "
                        "not installed beside this tool\n");
        return EXIT_NO_PROGRAM;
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
        if (!temporary_file(state, "state")) {
            free(items);
            return EXIT_IO;
        }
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
            fprintf(stderr, "tavci-sim run: cannot host the adapter: %s\n", strerror(err));
            return EXIT_IO;
        }
    }
    int status = run_program(argv + optind);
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

/* tavci-sim --replay FILE [--strict] COMMAND: the tool itself on a capture. */
static const char *replay_path;
static int replay_strict;

static void judge_replay(void) {
    const TavCiSimReplayMismatch *m = tavci_sim_replay_finish();
    if (m == NULL)
        return;
    fprintf(stderr, "tavci-sim: replay mismatch: %s\n", m->text);
    fflush(NULL);
    _exit(EXIT_MISMATCH);
}

int sim_global_option(int argc, char **argv, int *i) {
    const char *arg = argv[*i];
    if (strcmp(arg, "--strict") == 0) {
        replay_strict = 1;
    } else if (strcmp(arg, "--replay") == 0) {
        if (*i + 1 >= argc) {
            fprintf(stderr, "tavci-sim: --replay needs a capture FILE\n");
            return EXIT_USAGE;
        }
        replay_path = argv[++*i];
    } else {
        return -1;
    }
    if (replay_path == NULL)
        return 0;
    /* Loaded again when --strict follows: the last load has both settings. */
    if (tavci_sim_replay(replay_path, replay_strict ? TAVCI_SIM_REPLAY_STRICT : 0) != 0) {
        fprintf(stderr, "tavci-sim: %s: %s\n", replay_path, tavci_sim_replay_error());
        return EXIT_IO;
    }
    static int noted;
    if (tavci_sim_replay_error() != NULL && !noted++)
        fprintf(stderr, "tavci-sim: %s: %s\n", replay_path, tavci_sim_replay_error());
    if (no_calls("tavci-sim", replay_path))
        return EXIT_IO;
    static int judged;
    if (!judged && atexit(judge_replay) == 0)
        judged = 1;
    return 0;
}

int sim_global_check(void) {
    if (replay_strict && replay_path == NULL) {
        fprintf(stderr, "tavci-sim: --strict needs --replay FILE (tavci-sim --help tells more)\n");
        return EXIT_USAGE;
    }
    return 0;
}
