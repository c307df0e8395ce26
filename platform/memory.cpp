// Private memory objects and the table of every object the process holds.
//
// The kernel cannot tell where an object ends (mprotect across an object's end into a
// neighbouring mapping succeeds silently), so every range is checked against this table first.
// It lives in fixed storage: the exit list may walk it from a signal handler.
#include "memory.hpp"

#include "platform_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {
constexpr int max_objects = 64;
plat_object objects[max_objects];

constexpr ULONG access_bits = PAG_READ | PAG_WRITE | PAG_EXECUTE;

int protection_of(ULONG access)
{
    int prot = PROT_NONE;
    if (access & PAG_READ) prot |= PROT_READ;
    if (access & PAG_WRITE) prot |= PROT_READ | PROT_WRITE;
    if (access & PAG_EXECUTE) prot |= PROT_READ | PROT_EXEC;
    return prot;
}

// Large objects may be backed by transparent huge pages: 512 times fewer faults while input
// streams in, where huge pages pay. The kernel uses one only where a whole aligned 2 MiB is
// committed, and an object committed from its base in chunks of 4096 * 2^k bytes has its
// committed part end one page short of a power of two; so large objects start one page past a
// huge-page boundary, which puts every such end on one and makes each chunk from the 2 MiB one
// on whole huge pages. Each commit chooses for the chunk it commits.
bool large(std::size_t mapped) { return mapped >= 2 * plat_huge_page_size; }

void* reserve(std::size_t mapped)
{
    if (!large(mapped)) return plat_reserve_aligned(mapped, plat_page_size, 0, PROT_NONE, 0);
    void* p = plat_reserve_aligned(mapped, plat_huge_page_size, plat_page_size, PROT_NONE, 0);
    // Small pages until a commit chooses otherwise, also where the system would give huge ones
    // unasked.
    if (p != nullptr) madvise(p, mapped, MADV_NOHUGEPAGE);
    return p;
}

// A committed chunk's whole huge pages get huge pages where they pay.
void choose_pages(const plat_object* object, std::uintptr_t first, std::uintptr_t last)
{
    std::uintptr_t from = plat_round_up(first, plat_huge_page_size);
    std::uintptr_t to = last / plat_huge_page_size * plat_huge_page_size;
    if (!large(object->mapped) || to <= from) return;
    if (plat_huge_pages_pay()) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    plat_mark_large_run();
}

// Huge pages freed by a large run of ours a moment ago are still the guest's, and the next run
// gets them nearly free; a second or two after they were freed they are the host's again, and
// small pages are the cheaper ones. So a process asks, before its first large memory, when the
// last large run of this user was, by the modification time of clipboard.lock (which nothing
// else changes: the lock is taken, never written), and a run that makes large memory marks it
// anew. Runs back to back then keep passing the same huge pages on, as they always did; a run
// after a pause takes small pages.
constexpr char large_run_mark[] = "clipboard.lock";
constexpr long long recent_run_ms = 1500;
bool recent_large_run()
{
    plat_state* state = plat_state_opened();
    if (state == nullptr) return true;
    struct stat st;
    timespec now;
    if (fstatat(state->root, large_run_mark, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    long long age_ms = (now.tv_sec - st.st_mtim.tv_sec) * 1000LL + (now.tv_nsec - st.st_mtim.tv_nsec) / 1000000;
    return age_ms >= 0 && age_ms < recent_run_ms;
}
} // namespace

bool plat_huge_pages_pay()
{
    static int pay = -1;
    if (pay < 0) pay = recent_large_run() ? 1 : 0;
    return pay == 1;
}

void plat_mark_large_run()
{
    static bool marked = false;
    plat_state* state = plat_state_opened();
    if (marked || state == nullptr) return;
    plat_huge_pages_pay(); // decided from the last mark before it is renewed
    marked = true;
    utimensat(state->root, large_run_mark, nullptr, AT_SYMLINK_NOFOLLOW);
}

namespace {
// This machine's kernel takes about 4 us to give a fresh small page to a memory file and map it,
// and the pages of one range can be given side by side: 64 MiB of a memory file took 70 ms from
// one thread, 42 ms from two and 25 ms from four (on two CPUs, two threads did best). More than
// four gained nothing; below a slice of 4 MiB a thread's start is not repaid.
constexpr std::size_t most_populate_threads = 4;
constexpr std::size_t least_populate_slice = 4 * 1024 * 1024;

// The helpers' stacks are set aside beforehand: a stack mapped for each new thread would wait
// for the memory lock that the helpers already started hold while they map pages in, and the
// helpers would start one after another. Helper number most_populate_threads maps ahead, the
// one after it is the spare; number 0, whose slice a caller takes on its own thread, gives a
// fetch object's pages ahead.
constexpr std::size_t helper_stack_size = 128 * 1024;
constexpr std::size_t spare_slot = most_populate_threads + 1;
alignas(64) char helper_stacks[spare_slot + 1][helper_stack_size];

// A new thread is often queued on its creator's CPU, which goes on with work of its own, and then
// waits there until an idle CPU pulls it: 0.3 to 1.7 ms after a pause, against 0.1 ms elsewhere.
// Every helper works beside its creator, so it is sent to the other CPUs at once.
void keep_off_this_cpu(pthread_t thread)
{
    cpu_set_t cpus;
    int here = sched_getcpu();
    if (here < 0 || sched_getaffinity(0, sizeof cpus, &cpus) != 0 || !CPU_ISSET(here, &cpus) || CPU_COUNT(&cpus) < 2)
        return;
    CPU_CLR(here, &cpus);
    pthread_setaffinity_np(thread, sizeof cpus, &cpus);
}

// Starts routine(argument) on helper stack number slot, with every signal blocked: a signal
// goes to the calling thread, whose handler may end the process, and the helpers with it, at
// any point.
bool start_helper(std::size_t slot, pthread_t* thread, void* (*routine)(void*), void* argument)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool started = pthread_attr_setstack(&attr, helper_stacks[slot], helper_stack_size) == 0;
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    started = started && pthread_create(thread, &attr, routine, argument) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attr);
    if (started) keep_off_this_cpu(*thread);
    return started;
}

bool spare_taken = false;
} // namespace

bool plat_start_spare_helper(void* (*routine)(void*), void* argument)
{
    if (spare_taken) return false;
    pthread_t thread;
    if (!start_helper(spare_slot, &thread, routine, argument)) return false;
    pthread_detach(thread);
    spare_taken = true;
    return true;
}

namespace {
struct populate_slice {
    char* start;
    std::size_t length;
    int advice;
    int rc;
};

void* populate_one(void* arg)
{
    auto* slice = static_cast<populate_slice*>(arg);
    slice->rc = madvise(slice->start, slice->length, slice->advice);
    return nullptr;
}

std::size_t usable_cpus()
{
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
    int n = CPU_COUNT(&cpus);
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}
} // namespace

namespace {
bool advise_in_slices(void* start, std::size_t length, int advice)
{
    // Where huge pages pay, the memory is warm and comes in 2 MiB at a time: a thread's start
    // costs more than it saves.
    std::size_t count = plat_huge_pages_pay() ? 1 : length / least_populate_slice;
    if (count > most_populate_threads) count = most_populate_threads;
    if (count > 1) {
        std::size_t cpus = usable_cpus();
        if (count > cpus) count = cpus;
    }
    if (count <= 1) return madvise(start, length, advice) == 0;
    // Equal shares, each ending on the huge-page boundary nearest to its share's end, so that no
    // thread is given up to a huge page more than the others (a share rounded up to whole huge
    // pages gave a 16 MiB text three threads with 6, 6 and 4 MiB where four could take 4 each).
    populate_slice slices[most_populate_threads];
    auto base = reinterpret_cast<std::uintptr_t>(start);
    std::uintptr_t from = base;
    for (std::size_t i = 0; i < count; ++i) {
        std::uintptr_t to = base + length;
        if (i + 1 < count) {
            std::uintptr_t share_end = base + length / count * (i + 1) + plat_huge_page_size / 2;
            to = share_end / plat_huge_page_size * plat_huge_page_size;
        }
        slices[i] = {reinterpret_cast<char*>(from), to - from, advice, 0};
        from = to;
    }
    pthread_t threads[most_populate_threads];
    bool started[most_populate_threads] = {};
    for (std::size_t i = 1; i < count; ++i) started[i] = start_helper(i, &threads[i], populate_one, &slices[i]);
    populate_one(&slices[0]);
    bool whole = slices[0].rc == 0;
    for (std::size_t i = 1; i < count; ++i) {
        if (started[i])
            pthread_join(threads[i], nullptr);
        else
            populate_one(&slices[i]);
        whole = whole && slices[i].rc == 0;
    }
    return whole;
}
} // namespace

bool plat_populate(void* start, std::size_t length, int advice) { return advise_in_slices(start, length, advice); }

// Unmapping a file's page that was touched marks it accessed, which moves it to the active list
// under that list's lock: 16384 times for a 64 MiB object, and the writer, the reader and the
// freeing each queue on the same lock. Every mapping of ours is read or written once, start to
// end, and the sequential advice says so; the kernel then leaves the pages' age alone. (A 64 MiB
// copy out after a pause took 35.5 ms before, 31 ms with it.)
void plat_map_in_passing(void* start, std::size_t length) { madvise(start, length, MADV_SEQUENTIAL); }

// Freeing 64 MiB of small pages took 10 to 12 ms from one thread, 5.5 ms from four. (Zapping a
// shared file's mapping side by side gained nothing a whole copy showed: its pages stay with the
// file, and with the sequential advice one thread unmaps 64 MiB of them in 3.4 ms.) Where huge
// pages pay, the unmapping frees 2 MiB at a time and the pass would only add to it.
void plat_free_in_slices(void* start, std::size_t length)
{
    if (length >= 2 * least_populate_slice && !plat_in_signal_handler && !plat_huge_pages_pay())
        advise_in_slices(start, length, MADV_DONTNEED);
}

namespace {
// The helpers that map a file read's pages in while the read copies into them. Of n helpers,
// helper i takes the 2 MiB blocks i, i + n, i + 2n and so on, so that together they go from the
// range's start to its end ahead of the read, which faults in itself any page it reaches first.
constexpr std::size_t read_helpers = most_populate_threads - 1;
constexpr std::size_t read_help_least = 4 * 1024 * 1024;
struct {
    char* start;
    std::size_t length;
    std::size_t count;
    std::uint32_t stop;
    pthread_t threads[read_helpers];
    bool started[read_helpers];
} read_help;

void* populate_blocks(void* arg)
{
    auto first = reinterpret_cast<std::uintptr_t>(arg);
    for (std::size_t at = first * plat_huge_page_size; at < read_help.length;
         at += read_help.count * plat_huge_page_size) {
        if (__atomic_load_n(&read_help.stop, __ATOMIC_ACQUIRE) != 0) break;
        std::size_t piece = read_help.length - at < plat_huge_page_size ? read_help.length - at : plat_huge_page_size;
        madvise(read_help.start + at, piece, MADV_POPULATE_WRITE);
    }
    return nullptr;
}
} // namespace

// A read of a file into a large private object faults each fresh page in as it copies, one
// after another; helpers map the pages it is about to fill (the file's rest, as far as the read
// goes) beside it, ahead of the copy: mapped first and then read, a 64 MiB copy in after a pause
// took about 4 ms longer. A pipe's read fills what its writer wrote, which is not known before,
// so only a file's read is helped, and nothing is mapped that the read will not fill. Where huge
// pages pay, the read faults 2 MiB at a time and needs no help: back to back the helpers' starts
// had cost a 64 MiB copy in 3 %.
void plat_prepare_read(int fd, void* buffer, std::size_t count)
{
    read_help.count = 0;
    if (count < read_help_least || plat_huge_pages_pay() || plat_in_signal_handler) return;
    plat_object* object = plat_find_object(reinterpret_cast<std::uintptr_t>(buffer));
    if (object == nullptr || object->kind != plat_object_kind::private_object || !large(object->mapped)) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0 || st.st_size <= at) return;
    std::size_t rest = static_cast<std::size_t>(st.st_size - at);
    std::size_t fill = rest < count ? rest : count;
    auto from = reinterpret_cast<std::uintptr_t>(buffer) / plat_page_size * plat_page_size;
    std::uintptr_t to = plat_round_up(reinterpret_cast<std::uintptr_t>(buffer) + fill, plat_page_size);
    if (to > object->base + object->mapped) to = object->base + object->mapped;
    if (to <= from || to - from < read_help_least) return;
    // No helper without a block of its own.
    std::size_t helpers = usable_cpus() - 1, blocks = plat_round_up(to - from, plat_huge_page_size) / plat_huge_page_size;
    if (helpers > read_helpers) helpers = read_helpers;
    if (helpers > blocks) helpers = blocks;
    if (helpers == 0) {
        madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
        return;
    }
    read_help.start = reinterpret_cast<char*>(from);
    read_help.length = to - from;
    read_help.stop = 0;
    read_help.count = helpers;
    for (std::size_t i = 0; i < helpers; ++i)
        read_help.started[i] =
            start_helper(i + 1, &read_help.threads[i], populate_blocks, reinterpret_cast<void*>(std::uintptr_t{i}));
}

// The read is over: what the helpers have not yet mapped is either filled already or will not be.
void plat_read_finished()
{
    if (read_help.count == 0) return;
    __atomic_store_n(&read_help.stop, 1, __ATOMIC_RELEASE);
    for (std::size_t i = 0; i < read_help.count; ++i)
        if (read_help.started[i]) pthread_join(read_help.threads[i], nullptr);
    read_help.count = 0;
}

namespace {
// A stream's text (a desktop's transfer) arrives at the speed of its writer and lands in fresh
// pages, each faulted in by the read that first copies into it: a fifth of such a read's time
// on this machine, and half of it after an idle pause. A helper thread maps the pages in a
// little ahead of the stream instead, where the reader would otherwise wait on them. It starts
// once the stream has passed 4 MiB and keeps within the stream's own length ahead of it (at
// most 8 MiB), so a short text costs no thread and a long one is given at most that much that
// it will not fill.
constexpr std::size_t ahead_start = 4 * 1024 * 1024;
constexpr std::size_t most_ahead = 8 * 1024 * 1024;
struct fill_ahead {
    char* start;
    std::size_t capacity;
    std::uint32_t filled_mib; // the stream's length in MiB, the futex the helper waits on
    std::uint32_t stop;
    bool running;
    pthread_t thread;
} ahead;

// From the kernel's futex.h, which a C library's headers need not carry.
constexpr int futex_wait_private = 0 | 128;
constexpr int futex_wake_private = 1 | 128;

long futex(std::uint32_t* word, int op, std::uint32_t value, const timespec* timeout)
{
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// Pieces small enough that the end of the stream never waits long for the one under way.
constexpr std::size_t ahead_piece = 512 * 1024;

void* map_ahead(void*)
{
    // What the stream has filled already is mapped.
    std::size_t mapped = std::size_t{__atomic_load_n(&ahead.filled_mib, __ATOMIC_ACQUIRE)} << 20;
    while (__atomic_load_n(&ahead.stop, __ATOMIC_ACQUIRE) == 0) {
        std::uint32_t mib = __atomic_load_n(&ahead.filled_mib, __ATOMIC_ACQUIRE);
        std::size_t filled = std::size_t{mib} << 20;
        std::size_t lead = filled < most_ahead ? filled : most_ahead;
        std::size_t target = filled < ahead_start ? 0 : filled + lead;
        if (target > ahead.capacity) target = ahead.capacity;
        if (mapped < target) {
            std::size_t piece = target - mapped < ahead_piece ? target - mapped : ahead_piece;
            if (madvise(ahead.start + mapped, piece, MADV_POPULATE_WRITE) != 0) break;
            mapped += piece;
            continue;
        }
        if (mapped >= ahead.capacity) break;
        // Until the stream has grown by a MiB, or it ends.
        timespec nap = {0, 50 * 1000 * 1000};
        futex(&ahead.filled_mib, futex_wait_private, mib, &nap);
    }
    return nullptr;
}
} // namespace

// The helper starts only once the stream is long enough to be helped: a short text costs no
// thread.
void plat_fill_ahead_begin(char* start, std::size_t capacity)
{
    if (ahead.running || capacity < 2 * most_ahead) return;
    ahead = fill_ahead{start, capacity, 0, 0, false, {}};
}

void plat_fill_ahead_note(std::size_t filled)
{
    plat_give_ahead_note(filled);
    if (ahead.start == nullptr || filled < ahead_start) return;
    auto mib = static_cast<std::uint32_t>(filled >> 20);
    if (mib == __atomic_load_n(&ahead.filled_mib, __ATOMIC_RELAXED)) return;
    __atomic_store_n(&ahead.filled_mib, mib, __ATOMIC_RELEASE);
    if (ahead.running) {
        futex(&ahead.filled_mib, futex_wake_private, 1, nullptr);
        return;
    }
    ahead.running = start_helper(most_populate_threads, &ahead.thread, map_ahead, nullptr);
    // Without a helper the stream faults its pages in itself, as it always could.
    if (!ahead.running) ahead.start = nullptr;
}

void plat_fill_ahead_end()
{
    if (!ahead.running) {
        ahead.start = nullptr;
        return;
    }
    __atomic_store_n(&ahead.stop, 1, __ATOMIC_RELEASE);
    __atomic_add_fetch(&ahead.filled_mib, 1, __ATOMIC_RELEASE);
    futex(&ahead.filled_mib, futex_wake_private, 1, nullptr);
    pthread_join(ahead.thread, nullptr);
    ahead.running = false;
    ahead.start = nullptr;
}

namespace {
// A desktop's text read for a fetch goes next into the fetch object that the process's parent
// made and offered it: a memory file whose fresh small pages cost about 2 us each to give and
// map (8 ms for 16 MiB on one thread), and a third of that to map once given. So a helper gives
// them while the text still streams in, as far as the text reaches and no further (to its first
// NUL, where the copy stops), and the commit only maps them: a 16 MiB paste 2 ms sooner, a 1 MiB
// one 0.5 ms. Once the text is whole, the helper also maps the pages it gave at the object's own
// address, where the object's DosGetSharedMem takes the mapping over: that mapping was most of a
// 1 MiB commit's 0.3 ms, and the helper makes it while the reader still waits for the desktop's
// word that the text is whole (the Wayland reader says the text has ended as soon as the owner
// closes its end). A stored text is not helped: the caller finds its end too soon for a helper's
// start to pay. Only where small pages are chosen: where huge pages pay, the commit makes them
// whole, and small pages given first would have to be copied into them.
constexpr std::size_t give_start = 256 * 1024; // a shorter text costs no thread
constexpr std::size_t give_step = 256 * 1024;  // how far the text comes before the helper is woken
constexpr std::size_t give_piece = 512 * 1024; // the most it looks at and gives at once
struct give_ahead {
    const char* text;          // the text's memory, filled from its start
    std::size_t capacity;
    std::size_t arrived;       // how much of the text is there to look at
    std::uint32_t progress;    // the futex the helper waits on: bumped at each give_step, and to stop
    std::uint32_t ended;       // arrived is the text's whole length
    std::uint32_t stop;
    std::uint32_t finished;    // the helper has left the text and the memory alone for good
    bool armed;                // a text is under way and the parent offered an object
    bool running;
    pthread_t thread;
    int fd;                    // the object's memory: the helper closes it, or start_giver where none starts
    std::size_t size;          // the memory's size
    char* mapped;              // where start_giver mapped it at the object's address, or nullptr
} give;

void wake_giver()
{
    __atomic_add_fetch(&give.progress, 1, __ATOMIC_RELEASE);
    futex(&give.progress, futex_wake_private, 1, nullptr);
}

// Maps the given pages at the object's address, a piece at a time so that a stop waits little.
void map_given(std::size_t given)
{
    for (std::size_t done = 0; done < given && __atomic_load_n(&give.stop, __ATOMIC_ACQUIRE) == 0;) {
        std::size_t piece = std::min(given - done, give_piece);
        if (madvise(give.mapped + done, piece, MADV_POPULATE_WRITE) != 0) return;
        done += piece;
    }
}

void* give_pages(void*)
{
    std::size_t size = give.size;
    int fd = give.fd;
    std::size_t given = 0, looked = 0;
    bool ends = false;
    while (fd >= 0 && __atomic_load_n(&give.stop, __ATOMIC_ACQUIRE) == 0) {
        std::uint32_t seen = __atomic_load_n(&give.progress, __ATOMIC_ACQUIRE);
        bool ended = __atomic_load_n(&give.ended, __ATOMIC_ACQUIRE) != 0;
        std::size_t arrived = __atomic_load_n(&give.arrived, __ATOMIC_ACQUIRE);
        // A piece at a time, so that giving follows a long text's start at once.
        if (arrived > looked + give_piece) arrived = looked + give_piece;
        if (!ends && looked < arrived) {
            std::size_t before_nul = plat_text_length(give.text + looked, arrived - looked);
            ends = before_nul < arrived - looked;
            looked += before_nul;
        }
        // The page of the NUL that ends the text is committed with it.
        bool whole = ends || (ended && looked == __atomic_load_n(&give.arrived, __ATOMIC_ACQUIRE));
        std::size_t target = whole ? plat_round_up(looked + 1, plat_page_size) : looked / plat_page_size * plat_page_size;
        if (target > size) target = size;
        if (given < target) {
            if (fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(given), static_cast<off_t>(target - given)) != 0)
                break;
            given = target;
            continue;
        }
        if (whole || given == size) {
            if (whole && give.mapped != nullptr) map_given(given);
            break;
        }
        if (looked < __atomic_load_n(&give.arrived, __ATOMIC_ACQUIRE)) continue;
        timespec nap = {0, 50 * 1000 * 1000};
        futex(&give.progress, futex_wait_private, seen, &nap);
    }
    if (fd >= 0) close(fd);
    __atomic_store_n(&give.finished, 1, __ATOMIC_RELEASE);
    futex(&give.finished, futex_wake_private, 1, nullptr);
    return nullptr;
}

// Held against the terminating signals, so that a handler's stop never finds a helper that is
// running but not yet known to be. The object is mapped here rather than by the helper, so that
// the mapping is known made (or not) to whoever stops the helper.
void start_giver()
{
    plat_signal_guard guard;
    give.fd = plat_open_offered_memory(&give.size);
    if (give.fd < 0) {
        give.armed = false;
        return;
    }
    give.mapped = plat_map_offered_memory(give.fd, give.size);
    give.running = start_helper(0, &give.thread, give_pages, nullptr);
    if (!give.running) {
        close(give.fd);
        give.fd = -1;
        give.armed = false;
    }
}
} // namespace

void plat_give_ahead_begin(const char* text, std::size_t capacity)
{
    if (give.armed || give.running || plat_huge_pages_pay() || !plat_object_offered()) return;
    give = give_ahead{text, capacity, 0, 0, 0, 0, 0, true, false, {}, -1, 0, nullptr};
}

void plat_give_ahead_note(std::size_t arrived)
{
    if (!give.armed) return;
    if (arrived > give.capacity) arrived = give.capacity;
    std::size_t before = __atomic_load_n(&give.arrived, __ATOMIC_RELAXED);
    __atomic_store_n(&give.arrived, arrived, __ATOMIC_RELEASE);
    if (give.running) {
        if (arrived / give_step != before / give_step) wake_giver();
    } else if (arrived >= give_start) {
        start_giver();
    }
}

void plat_give_ahead_ended(std::size_t length)
{
    if (!give.armed) return;
    if (length > give.capacity) length = give.capacity;
    __atomic_store_n(&give.arrived, length, __ATOMIC_RELEASE);
    __atomic_store_n(&give.ended, 1, __ATOMIC_RELEASE);
    if (give.running)
        wake_giver();
    else if (length >= give_start)
        start_giver();
}

void plat_give_ahead_stop()
{
    plat_signal_guard guard;
    if (give.running) {
        __atomic_store_n(&give.stop, 1, __ATOMIC_RELEASE);
        wake_giver();
        // Raw futex waits only: a signal handler's exit list stops the helper before it unmaps
        // the text the helper reads.
        while (__atomic_load_n(&give.finished, __ATOMIC_ACQUIRE) == 0) {
            timespec nap = {0, 10 * 1000 * 1000};
            futex(&give.finished, futex_wait_private, 0, &nap);
        }
        if (!plat_in_signal_handler) {
            pthread_join(give.thread, nullptr);
            give.running = false;
        }
    }
    give.armed = false;
}

// Maps enough for the alignment and gives back what lies before and after the aligned part.
void* plat_reserve_aligned(std::size_t length, std::size_t align, std::size_t offset, int prot, int flags)
{
    std::size_t padded = length + align - plat_page_size + offset;
    void* p = mmap(nullptr, padded, prot, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto start = reinterpret_cast<std::uintptr_t>(p);
    std::uintptr_t aligned = plat_round_up(start, align) + offset;
    if (aligned > start) munmap(p, aligned - start);
    std::uintptr_t end = start + padded;
    if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
    return reinterpret_cast<void*>(aligned);
}

plat_object* plat_find_object(std::uintptr_t address)
{
    for (plat_object& o : objects)
        if (o.kind != plat_object_kind::free_slot && address >= o.base && address - o.base < o.mapped)
            return &o;
    return nullptr;
}

plat_object* plat_object_at(int index) { return index >= 0 && index < max_objects ? &objects[index] : nullptr; }

plat_object* plat_find_base(std::uintptr_t base)
{
    plat_object* o = plat_find_object(base);
    return o && o->base == base ? o : nullptr;
}

plat_object* plat_new_object()
{
    for (plat_object& o : objects)
        if (o.kind == plat_object_kind::free_slot) {
            o = plat_object{};
            o.fd = -1;
            o.name_fd = -1;
            o.owner = getpid();
            return &o;
        }
    return nullptr;
}

void plat_drop_object(plat_object* object) { *object = plat_object{}; }

APIRET DosAllocMem(PPVOID ppb, ULONG cb, ULONG flag)
{
    APIRET code;
    if (plat_fault("DosAllocMem", &code)) return code;
    return plat_alloc_private(ppb, cb, flag);
}

APIRET plat_alloc_private(PPVOID ppb, ULONG cb, ULONG flag)
{
    if (ppb == nullptr || cb == 0 || (flag & access_bits) == 0 ||
        (flag & ~(access_bits | PAG_GUARD | PAG_COMMIT | OBJ_TILE)) != 0)
        return ERROR_INVALID_PARAMETER;
    std::size_t mapped = plat_round_up(cb, plat_page_size);
    plat_signal_guard guard;
    plat_object* object = plat_new_object();
    if (object == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    void* base = reserve(mapped);
    if (base == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if ((flag & PAG_COMMIT) && mprotect(base, mapped, protection_of(flag)) != 0) {
        munmap(base, mapped);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    object->base = reinterpret_cast<std::uintptr_t>(base);
    object->size = cb;
    object->mapped = mapped;
    object->flags = flag;
    object->kind = plat_object_kind::private_object;
    object->reach = (flag & PAG_COMMIT) ? mapped : 0;
    *ppb = base;
    return NO_ERROR;
}

APIRET DosSetMem(PVOID pb, ULONG cb, ULONG flag)
{
    APIRET code;
    if (plat_fault("DosSetMem", &code)) return code;
    if (cb == 0) return ERROR_INVALID_PARAMETER;
    bool commit = flag & PAG_COMMIT, decommit = flag & PAG_DECOMMIT;
    bool by_default = flag & PAG_DEFAULT;
    if ((commit && decommit) || (by_default && (flag & access_bits)) ||
        (flag & ~(access_bits | PAG_GUARD | PAG_COMMIT | PAG_DECOMMIT | PAG_DEFAULT)) != 0)
        return ERROR_INVALID_PARAMETER;
    if (!decommit && !by_default && (flag & access_bits) == 0) return ERROR_INVALID_PARAMETER;

    plat_signal_guard guard;
    auto address = reinterpret_cast<std::uintptr_t>(pb);
    plat_object* object = plat_find_object(address);
    if (object == nullptr) return ERROR_INVALID_ADDRESS;
    std::uintptr_t first = address / plat_page_size * plat_page_size;
    std::uintptr_t offset_end = address - object->base + cb;
    if (offset_end > object->mapped) return ERROR_INVALID_ADDRESS;
    std::uintptr_t last = object->base + plat_round_up(offset_end, plat_page_size);
    ULONG access = by_default ? (object->flags & access_bits) : (flag & access_bits);

    if (object->kind == plat_object_kind::shared_object) {
        // Every process maps a shared object read-write in full; committing means giving the
        // pages backing store now, so that a full file system is an error here and not a
        // SIGBUS at the first write.
        off_t from = static_cast<off_t>(first - object->base);
        off_t length = static_cast<off_t>(last - first);
        int rc = 0;
        if (commit)
            rc = plat_commit_backing(object, static_cast<std::size_t>(from), static_cast<std::size_t>(length));
        else if (decommit)
            rc = fallocate(object->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, length);
        if (rc != 0) return plat_error_from_errno(errno, plat_doing::committing);
        return NO_ERROR;
    }
    void* start = reinterpret_cast<void*>(first);
    std::size_t length = last - first;
    if (decommit) {
        madvise(start, length, MADV_DONTNEED);
        access = 0;
    }
    if (mprotect(start, length, protection_of(access)) != 0) return plat_error_from_errno(errno, plat_doing::committing);
    if (commit && (access & PAG_WRITE)) choose_pages(object, first, last);
    if (commit && last - object->base > object->reach) object->reach = last - object->base;
    return NO_ERROR;
}

namespace {
// Freeing a memory file's pages is one thread's work under the file's lock: 7 ms for 64 MiB
// after a pause, at the very end of a paste, where the caller waits for nothing but our end. So
// the last reference to a large one of our own (plat_large_free_blocks) goes to a process of its
// own, which closes it and ends: once the call returns it holds no descriptor of ours and no
// name, only its copy of our mappings for the milliseconds it lives; it blocks every signal that
// can be blocked, and is nobody's child to wait for. Where huge pages pay, the file's pages free 2 MiB at a time, in
// less than the two forks take; where the freer cannot start, the memory is freed here.
bool freer_unable = false; // this kernel cannot shed a child's descriptors

// The child that starts the freer: it keeps only fd and the end the freer waits on, so that the
// freer holds no other descriptor of ours from its start, and ends at once, so that the freer is
// an orphan. The freer closes fd once ours is closed (the pipe then reads as closed), so that
// its close is the last one. Only system calls after the fork, and no allocation.
[[noreturn]] void start_freer(int fd, int wait_end)
{
    int low = fd < wait_end ? fd : wait_end, high = fd < wait_end ? wait_end : fd;
    // A kernel without close_range (before 5.9) gets no freer: one that kept our descriptors
    // would keep the pipe's write end too, and wait for ever.
    bool bare = (low == 0 || syscall(SYS_close_range, 0u, static_cast<unsigned>(low) - 1, 0u) == 0) &&
                (high == low + 1 ||
                 syscall(SYS_close_range, static_cast<unsigned>(low) + 1, static_cast<unsigned>(high) - 1, 0u) == 0) &&
                syscall(SYS_close_range, static_cast<unsigned>(high) + 1, ~0u, 0u) == 0;
    if (!bare) _exit(1);
    if (fork() == 0) {
        // Its comm, what ps and top show as its name, says what it does: no copy is under way.
        prctl(PR_SET_NAME, "vorlix-freer");
        char byte;
        while (read(wait_end, &byte, 1) < 0 && errno == EINTR) {
        }
        close(fd);
    }
    _exit(0);
}

// An orphan is handed to the nearest subreaper above it, or to its namespace's first process:
// where that is this process, the freer would be a child of ours that nobody reaps.
bool orphans_come_here()
{
    int subreaper = 0;
    return getpid() == 1 || (prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0);
}

void close_memory_file(int fd, bool ours)
{
    struct stat st;
    int done[2];
    int saved = errno;
    if (!ours || freer_unable || plat_in_signal_handler || plat_huge_pages_pay() || fstat(fd, &st) != 0 ||
        st.st_blocks < plat_large_free_blocks || orphans_come_here() || pipe2(done, O_CLOEXEC) != 0) {
        close(fd);
        errno = saved;
        return;
    }
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pid_t child = fork();
    if (child == 0) start_freer(fd, done[0]);
    if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 1) freer_unable = true;
    }
    close(fd);
    close(done[0]);
    close(done[1]);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = saved;
}
} // namespace

APIRET DosFreeMem(PVOID pb)
{
    APIRET code;
    if (plat_fault("DosFreeMem", &code)) return code;
    plat_signal_guard guard;
    plat_object* object = plat_find_base(reinterpret_cast<std::uintptr_t>(pb));
    if (object == nullptr) return ERROR_INVALID_ADDRESS;
    if (object->kind == plat_object_kind::private_object) plat_free_in_slices(pb, object->reach);
    munmap(pb, object->mapped);
    if (object->kind == plat_object_kind::shared_object) {
        if (object->owns_names && !object->given && object->owner == getpid())
            for (std::uint32_t slot = 0; slot < object->slots; ++slot) {
                char name[9];
                plat_shm_name(object->base, slot, name);
                if (plat_state* state = plat_state_opened()) unlinkat(state->shm, name, 0);
            }
        // Only where ours is the last reference does the freer's close free the pages.
        if (object->in_memory)
            close_memory_file(object->fd, object->owns_names && object->owner == getpid());
        else
            close(object->fd);
        if (object->name_fd >= 0) close(object->name_fd);
    }
    plat_drop_object(object);
    return NO_ERROR;
}

void plat_release_process_objects()
{
    plat_state* state = plat_state_opened();
    if (state == nullptr) return;
    for (plat_object& o : objects) {
        if (o.kind != plat_object_kind::shared_object || !o.owns_names || o.given || o.owner != getpid()) continue;
        for (std::uint32_t slot = 0; slot < o.slots; ++slot) {
            char name[9];
            plat_shm_name(o.base, slot, name);
            unlinkat(state->shm, name, 0);
        }
        o.owns_names = false;
    }
}
