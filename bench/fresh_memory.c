// The floor under a copy after an idle pause: the fresh memory that a copy's objects need and
// nothing else, made the way vorlix makes it and freed as the process ends.
//
//   fresh_memory out BYTES   the fetch object: a memory file of BYTES, its pages given on up to
//                            four threads (slices of at least 4 MiB), as tandrel's commit does
//   fresh_memory in BYTES    the input object (private memory) and the block (a memory file),
//                            both of BYTES and given the same way, as a copy in needs them
//
// Small pages, as vorlix takes them after a pause; no byte is copied, so what is timed is the
// memory's cost alone.
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

struct slice {
    char* start;
    size_t length;
};

static void* give(void* arg)
{
    struct slice* s = arg;
    if (madvise(s->start, s->length, MADV_POPULATE_WRITE) != 0) {
        perror("madvise");
        exit(1);
    }
    return NULL;
}

static void give_side_by_side(char* start, size_t length)
{
    cpu_set_t cpus;
    size_t n = length / (4u << 20);
    if (n > 4) n = 4;
    int known = sched_getaffinity(0, sizeof cpus, &cpus) == 0;
    if (known && n > (size_t)CPU_COUNT(&cpus)) n = CPU_COUNT(&cpus);
    if (n < 1) n = 1;
    // Equal shares, each ending on the 2 MiB boundary nearest to its share's end.
    const size_t huge = 2u << 20;
    struct slice slices[4];
    pthread_t threads[4];
    uintptr_t base = (uintptr_t)start, from = base;
    for (size_t i = 0; i < n; ++i) {
        uintptr_t to = i + 1 < n ? (base + length / n * (i + 1) + huge / 2) / huge * huge : base + length;
        slices[i] = (struct slice){(char*)from, to - from};
        from = to;
    }
    // Each helper off this CPU at once, as vorlix sends its helpers.
    int here = known ? sched_getcpu() : -1;
    cpu_set_t others = cpus;
    if (here >= 0) CPU_CLR(here, &others);
    for (size_t i = 1; i < n; ++i) {
        pthread_create(&threads[i], NULL, give, &slices[i]);
        if (here >= 0 && CPU_COUNT(&others) > 0) pthread_setaffinity_np(threads[i], sizeof others, &others);
    }
    give(&slices[0]);
    for (size_t i = 1; i < n; ++i) pthread_join(threads[i], NULL);
}

static char* memory_file(size_t length)
{
    int fd = memfd_create("fresh", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, (off_t)length) != 0) return NULL;
    char* p = mmap(NULL, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return NULL;
    // As vorlix maps its shared objects: its accesses never ask to keep the pages in memory.
    madvise(p, length, MADV_SEQUENTIAL);
    return p;
}

static char* private_memory(size_t length)
{
    char* p = mmap(NULL, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return NULL;
    madvise(p, length, MADV_NOHUGEPAGE);
    return p;
}

int main(int argc, char** argv)
{
    if (argc != 3 || (strcmp(argv[1], "in") != 0 && strcmp(argv[1], "out") != 0)) {
        fprintf(stderr, "usage: fresh_memory in|out BYTES\n");
        return 2;
    }
    size_t length = strtoull(argv[2], NULL, 10);
    if (length == 0) return 0;
    if (strcmp(argv[1], "in") == 0) {
        char* input = private_memory(length);
        if (input == NULL) return 1;
        give_side_by_side(input, length);
    }
    char* object = memory_file(length);
    if (object == NULL) return 1;
    give_side_by_side(object, length);
    return 0;
}
