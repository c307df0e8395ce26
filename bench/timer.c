/* timer: times a command line of one or more steps, each started directly with its own
 * redirections, over a number of runs.
 *
 *   timer [-n RUNS] [-w WARMUP] [-p PREPARE] [-s PAUSE] STEP [&& STEP]...
 *   STEP: [<IN] [>OUT] [2>ERR] PROGRAM [ARG...]
 *
 * Prints "median min max failed first" (milliseconds, the count of runs in which a step ended
 * with a nonzero status, and the very first run, warm-up or not) and exits 1 when any run
 * failed. PREPARE runs through /bin/sh before every run, warm-ups included, and is not timed.
 * PAUSE (seconds) is slept before every run, after PREPARE: the machine then gives the run the
 * memory of a machine left idle that long. A step's standard input is /dev/null unless
 * redirected, its standard output /dev/null, its standard error the timer's.
 *
 * Starting each program directly keeps the timed work to what a shell would do anyway for
 * "PROGRAM < IN > OUT": no shell is started and no estimate of its start is subtracted. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

struct step {
    const char* in;
    const char* out;
    const char* err;
    char** argv;
};

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int wait_for(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

/* Runs the steps as "a && b && ...": 0 when every step ended with status 0. */
static int run_steps(struct step* steps, int count)
{
    for (int i = 0; i < count; ++i) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, steps[i].in ? steps[i].in : "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, steps[i].out ? steps[i].out : "/dev/null",
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (steps[i].err)
            posix_spawn_file_actions_addopen(&actions, 2, steps[i].err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid;
        int rc = posix_spawnp(&pid, steps[i].argv[0], &actions, NULL, steps[i].argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            fprintf(stderr, "timer: cannot start %s: %s\n", steps[i].argv[0], strerror(rc));
            return 1;
        }
        int status = wait_for(pid);
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
    return 0;
}

static int compare(const void* a, const void* b)
{
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv)
{
    int runs = 10, warmup = 1, opt;
    const char* prepare = NULL;
    double pause = 0;
    while ((opt = getopt(argc, argv, "+n:w:p:s:")) != -1) {
        if (opt == 'n') runs = atoi(optarg);
        else if (opt == 'w') warmup = atoi(optarg);
        else if (opt == 'p') prepare = optarg;
        else if (opt == 's') pause = atof(optarg);
        else return 2;
    }
    if (optind >= argc || runs < 1) {
        fprintf(stderr, "usage: timer [-n RUNS] [-w WARMUP] [-p PREPARE] [-s PAUSE] STEP [&& STEP]...\n");
        return 2;
    }
    struct step steps[8];
    int count = 0;
    for (int i = optind; i < argc && count < 8;) {
        struct step* s = &steps[count++];
        memset(s, 0, sizeof *s);
        for (; i < argc; ++i) {
            if (argv[i][0] == '<') s->in = argv[i] + 1;
            else if (argv[i][0] == '>') s->out = argv[i] + 1;
            else if (strncmp(argv[i], "2>", 2) == 0) s->err = argv[i] + 2;
            else break;
        }
        if (i == argc) return 2;
        s->argv = argv + i;
        while (i < argc && strcmp(argv[i], "&&") != 0) ++i;
        if (i < argc) argv[i++] = NULL; /* ends this step's arguments */
    }
    double* times = calloc((size_t)runs, sizeof *times);
    int failed = 0;
    double first = -1;
    for (int r = -warmup; r < runs; ++r) {
        if (prepare) {
            pid_t pid;
            char* sh[] = {"sh", "-c", (char*)prepare, NULL};
            if (posix_spawn(&pid, "/bin/sh", NULL, NULL, sh, environ) != 0 || wait_for(pid) != 0) ++failed;
        }
        if (pause > 0) {
            struct timespec t = {(time_t)pause, (long)((pause - (time_t)pause) * 1e9)};
            while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
        }
        double start = now_ms();
        int rc = run_steps(steps, count);
        double took = now_ms() - start;
        if (first < 0) first = took;
        if (r < 0) continue;
        times[r] = took;
        if (rc != 0) ++failed;
    }
    qsort(times, (size_t)runs, sizeof *times, compare);
    double median = runs % 2 ? times[runs / 2] : (times[runs / 2 - 1] + times[runs / 2]) / 2;
    printf("%.3f %.3f %.3f %d %.3f\n", median, times[0], times[runs - 1], failed, first);
    return failed ? 1 : 0;
}
