/* peak_rss OUT PROGRAM [ARG...]: runs PROGRAM and writes its own peak resident memory (VmHWM,
 * in KiB) to OUT. The exit status is the program's.
 *
 * The rusage that wait4 reports folds in every child the program waited for, so vorlix's
 * figure would be tandrel's whenever tandrel's is larger. This reads the program's own
 * high-water mark at its exit instead: traced, it stops there with its memory still mapped.
 * Only the program itself is traced; the children it starts run untraced. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

static long vm_hwm_kib(pid_t pid)
{
    char path[64], line[256];
    long kib = -1;
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE* f = fopen(path, "r");
    if (f == NULL) return -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmHWM:", 6) == 0) kib = strtol(line + 6, NULL, 10);
    fclose(f);
    return kib;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: peak_rss OUT PROGRAM [ARG...]\n");
        return 2;
    }
    pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, NULL, NULL);
        raise(SIGSTOP);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return 2;
    ptrace(PTRACE_SETOPTIONS, child, NULL, (void*)(long)(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
    ptrace(PTRACE_CONT, child, NULL, NULL);
    long peak = -1;
    for (;;) {
        if (waitpid(child, &status, 0) < 0) {
            if (errno == EINTR) continue;
            return 2;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        int deliver = 0;
        int event = status >> 16;
        if (event == PTRACE_EVENT_EXIT)
            peak = vm_hwm_kib(child);
        else if (event == 0)
            deliver = WSTOPSIG(status); /* an ordinary signal: pass it on */
        ptrace(PTRACE_CONT, child, NULL, (void*)(long)deliver);
    }
    FILE* out = fopen(argv[1], "w");
    if (out) {
        fprintf(out, "%ld\n", peak);
        fclose(out);
    }
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}
