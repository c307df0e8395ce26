// What the platform's files share, grouped by what it serves. Not for the programs.
#pragma once

#include "os2_types.hpp"

#include <csignal>
#include <cstddef>
#include <cstdint>

// ---- Errors and the test seam ----

// What a call was doing when the kernel refused it: some errnos mean something else to each.
enum class plat_doing : std::uint8_t {
    file_io,           // opening, sizing, locking, reading or writing a file, pipe or descriptor
    starting_program,  // looking a program up and starting it
    committing,        // giving memory its pages or its backing store
    opening_shared,    // mapping the shared object named by an address
    opening_state_dir, // opening the state directory itself
    taking_queue_name, // locking the file that owns a queue's name
};
// The one table from errno to the OS/2 numbers, for a caller doing that. An errno it does not
// know is ERROR_GEN_FAILURE whatever the caller was doing.
APIRET plat_error_from_errno(int err, plat_doing doing);

// The test seam: true when the test build was told (VORLIX_FAULT="Call=code,...") to make this
// call fail, with the code to return in *code. Always false in a release build.
// A test that must act between two steps of a call (a clear in another process, say) sets
// plat_test_step, which the call runs with the step's name; null, and absent in a release
// build, it does nothing.
#ifdef VORLIX_TEST_SEAM
bool plat_fault(const char* call, APIRET* code);
extern void (*plat_test_step)(const char* step);
inline void plat_test_seam_step(const char* step)
{
    if (plat_test_step != nullptr) plat_test_step(step);
}
#else
inline bool plat_fault(const char*, APIRET*) { return false; }
inline void plat_test_seam_step(const char*) {}
#endif

// ---- Signals and the end of the process (exit_list.cpp) ----

// Dispositions and handlers, set up by a constructor before any program code runs: SIGPIPE
// ignored, SIGCHLD at its default, the exit list run at every terminating signal not ignored
// at start.
void plat_install_process_handling();
// In a child between fork and exec: the dispositions and mask a program expects to start with.
void plat_reset_child_signals();
// While the interpreter of a command runs, the keyboard's interrupt and quit are its to handle.
void plat_ignore_interactive_signals(bool ignore);
void plat_terminating_signals(sigset_t* set);

// Holds off the four terminating signals around a change to the layer's own tables, so that an
// exit list run from a signal handler never finds a table half-updated. A signal that arrives
// meanwhile is noted by the handler and acted on when the outermost guard ends. It costs no
// system call: the programs pass through these sections some forty times a run.
extern volatile sig_atomic_t plat_critical_depth;
extern volatile sig_atomic_t plat_deferred_signal;
// Nonzero while the exit list runs from a signal handler, where no thread may be started.
extern volatile sig_atomic_t plat_in_signal_handler;
[[noreturn]] void plat_end_by_deferred_signal();
struct plat_signal_guard {
    plat_signal_guard()
    {
        plat_critical_depth = plat_critical_depth + 1;
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
    }
    ~plat_signal_guard()
    {
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        plat_critical_depth = plat_critical_depth - 1;
        if (plat_critical_depth == 0 && plat_deferred_signal != 0) plat_end_by_deferred_signal();
    }
    plat_signal_guard(const plat_signal_guard&) = delete;
    plat_signal_guard& operator=(const plat_signal_guard&) = delete;
};

// What the end of the process gives back, whatever the exit list's routines did.
void plat_release_process_sessions();
void plat_release_process_queues();
void plat_release_process_objects();
void plat_release_process_clipboard();

// ---- Descriptors and the state directory (common.cpp) ----

// A number in lower-case hex in a word that a parent passed down, up to the next ':' or the
// word's end: the character after it at *end. False for anything else (no digit first, an
// overflow, another character after it).
bool plat_parse_hex(const char* p, unsigned long long* value, const char** end);

// Every descriptor the layer opens for itself is close-on-exec and above 2, so that a closed
// standard stream never turns into a lock or a backing file. Retries EINTR. -1 with errno.
int plat_openat(int dirfd, const char* path, int flags, unsigned mode = 0);
int plat_move_above_stderr(int fd, bool cloexec);

// The user's state directory, opened and checked once per process: a real directory (no
// symbolic link), owned by this user, closed to group and others; its parts clipboard/, shm/
// and queues/ are made on first use. Returns NO_ERROR with the directory handles, or an error.
struct plat_state {
    int root;   // the state directory; clipboard/ is reached from it by path
    int shm;    // shm/
    int queues; // queues/
};
APIRET plat_state_dir(plat_state** state);
// The state directory if this process has opened it already, else null; signal-safe.
plat_state* plat_state_opened();

// Formats value as lowercase hexadecimal of 8 digits and a NUL into out[9]; signal-safe.
void plat_hex32(std::uint32_t value, char out[9]);

// ---- Memory objects (memory.cpp) ----

constexpr std::size_t plat_page_size = 4096;
constexpr std::size_t plat_huge_page_size = 2 * 1024 * 1024;
constexpr std::size_t plat_round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }
// Reserves length bytes of fresh anonymous memory with protection prot and the extra mmap
// flags, at an address offset bytes past a multiple of align (all three page multiples). Null
// when there is no room.
void* plat_reserve_aligned(std::size_t length, std::size_t align, std::size_t offset, int prot, int flags);
// Whether this process's large objects take huge pages, decided at its first large commit. A
// machine that has handed its free 2 MiB blocks back to its host (free page reporting, on a VM
// idle for a second or two) makes each fresh huge page cost about five times the 512 small
// pages it replaces; huge pages that a run of ours freed a moment ago cost nearly nothing.
bool plat_huge_pages_pay();
// Notes that this process makes large memory (at least two huge pages' worth), for the next
// run's choice.
void plat_mark_large_run();
// C libraries older than these advices.
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
// Maps the pages of [start, start + length) in with madvise's advice (MADV_POPULATE_READ or
// MADV_POPULATE_WRITE), a large range in slices taken at once by a few threads. False when any
// part failed (a full file system, no memory); what was mapped stays mapped.
bool plat_populate(void* start, std::size_t length, int advice);
// Around a stream read into fresh memory at start (capacity bytes, filled from its start): a
// helper maps pages in a little ahead of the stream, which tells it how far it has come. Only
// one at a time; end before the memory is unmapped.
void plat_fill_ahead_begin(char* start, std::size_t capacity);
void plat_fill_ahead_note(std::size_t filled);
void plat_fill_ahead_end();
// Around a text read for a fetch, into memory at text (capacity bytes, filled from its start):
// where the parent offered a fetch object (plat_object_offered) and small pages are chosen, a
// helper gives that object's memory file its pages as far as the text reaches, up to its first
// NUL, while the text still arrives (note: how much has, ended: the whole length, which a
// reader may say as its stream ends and its caller again), and once it is whole maps them at the
// object's address (plat_map_offered_memory). Stopped by the object's DosGetSharedMem where it
// mapped the object there, by a commit, or before the text's memory is unmapped; stop is
// signal-safe.
void plat_give_ahead_begin(const char* text, std::size_t capacity);
void plat_give_ahead_note(std::size_t arrived);
void plat_give_ahead_ended(std::size_t length);
void plat_give_ahead_stop();
// For a fresh mapping of a file's pages (a shared object, an item's view): its unmapping leaves
// the pages where they lie on the kernel's lists. Best effort.
void plat_map_in_passing(void* start, std::size_t length);
// Frees the pages of a large private range side by side, as plat_populate maps them in: an
// unmapping frees them one after another. Outside signal handlers only; best effort.
void plat_free_in_slices(void* start, std::size_t length);
// From 8 MiB (in st_blocks, 512-byte units) the free of a file's pages costs a run enough to be
// taken off its path: a replaced item goes to the new owner, a memory object to a freer.
constexpr long long plat_large_free_blocks = 8 * 1024 * 1024 / 512;
// Starts routine(argument) on the one spare helper, which no other work uses, with every signal
// blocked: for a wait that must not hold up the caller. Once per process; false when it has
// been taken or cannot start.
bool plat_start_spare_helper(void* (*routine)(void*), void* argument);
// Before a read of count bytes from fd into buffer: where buffer lies in a large private object
// and fd is a file, helpers map in the pages the read will fill while it runs; once the read has
// returned, plat_read_finished ends them. Outside signal handlers; best effort.
void plat_prepare_read(int fd, void* buffer, std::size_t count);
void plat_read_finished();

// The table of every object the process holds, shared with shared_memory.cpp and the clipboard.
enum class plat_object_kind : std::uint8_t { free_slot, private_object, shared_object };
struct plat_object {
    std::uintptr_t base;
    std::size_t size;       // bytes asked for
    std::size_t mapped;     // bytes mapped, a page multiple
    ULONG flags;            // access and allocation flags as given
    plat_object_kind kind;
    bool owns_names;        // this process made the object and its names in shm/ are its own
    bool given;             // the object now belongs to the clipboard
    bool in_memory;         // a shared object in a memfd, whose size grows with its commits
    int fd;                 // backing file of a shared object, -1 otherwise
    int name_fd;            // the file of its name in shm/ when that is not the backing file, else -1
    std::uint32_t slots;    // arena slots the object's names cover
    std::size_t reach;      // a private object's bytes from its base to the end of its furthest commit
    int owner;              // process that made the entry: a forked copy of the table is not its own
};
plat_object* plat_find_object(std::uintptr_t address);     // the object containing address
plat_object* plat_find_base(std::uintptr_t base);          // the object whose base is base
plat_object* plat_object_at(int index);                    // entry index of the table, null past its end
plat_object* plat_new_object();                            // a free entry, or null when full
void plat_drop_object(plat_object* object);
// DosAllocMem without the test seam, for memory the layer itself hands out.
APIRET plat_alloc_private(PPVOID ppb, ULONG cb, ULONG flag);

// ---- Shared memory (shared_memory.cpp) ----

constexpr std::uint32_t plat_slot_size = 0x4000000;
void plat_shm_name(std::uintptr_t base, std::uint32_t slot, char out[9]);
// The word a started program inherits, "VORLIX_OFFERED_OBJECT=pid:address" in hexadecimal, when
// this process made exactly one gettable object in memory: the fetch object the program is to
// fill. False when there is none, or more than one.
bool plat_offered_entry(char* out, std::size_t capacity);
const char* plat_offered_name();
// Whether the process that started us offered an object (its word names our parent), and
// that object's memory file opened for writing (its size in *size), or -1 when it is gone.
bool plat_object_offered();
int plat_open_offered_memory(std::size_t* size);
// Maps fd, the offered object's memory of size bytes, at the object's own address, where the
// object's DosGetSharedMem takes the mapping over when it is still that memory; nullptr where
// nothing was offered, one is mapped already or the address is taken.
// plat_drop_offered_mapping undoes a mapping that was not taken over.
char* plat_map_offered_memory(int fd, std::size_t size);
void plat_drop_offered_mapping();
// Gives the bytes [from, from + length) of a shared object mapped here their backing store now,
// so that a full file system is an error here and not a SIGBUS at the first write. 0, or -1 with
// errno.
int plat_commit_backing(const plat_object* object, std::size_t from, std::size_t length);
// Removes the shm/ names that no live process holds: what a killed process left behind.
void plat_sweep_stale_names(int shm);

// ---- Processes and the C library ----

extern "C" char** environ; // what a started program inherits
#if defined(__x86_64__)
std::size_t plat_sse2_strlen(const char* s); // what the programs built against musl use as strlen
#endif
// The bytes of text before its first NUL, looking at no more than most: most when none is there.
std::size_t plat_text_length(const char* text, std::size_t most);
