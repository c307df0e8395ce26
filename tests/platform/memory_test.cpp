// Private memory objects: DosAllocMem, DosSetMem, DosFreeMem as the input capture relies on them.
#include "forked_child.hpp"
#include "os2.hpp"
#include "platform_internal.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ctime>

using namespace test_support;

namespace {
// The tests place their probes in this unit: page - 1 is the last byte of page 0, and 3 * page is
// the first byte of page 3. It has to equal the kernel's page size, or the bytes beside a
// committed range would not fault where the tests expect it.
constexpr ULONG page = 4096;
constexpr ULONG input_object_size = 0x4000000; // the input object of vorlix's capture
// Commits pages with the access that the object was allocated with. DosAllocMem refuses
// PAG_DEFAULT, so this combination is for DosSetMem alone.
constexpr ULONG commit_default = PAG_COMMIT | PAG_DEFAULT;

// The base is a void pointer, so the offset is counted on a char pointer. Nothing is checked
// against the object's size: some tests pass offsets outside the committed range on purpose.
char* byte_at(PVOID base, std::size_t offset) { return static_cast<char*>(base) + offset; }

// Touches the byte at address in a forked child and tells how that child ended.
ending touch_in_child(const volatile char* address, bool write)
{
    // The child gets a copy of the stdio buffers, so they are emptied first and pending output
    // cannot be printed twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Many of these children are meant to crash, and a core limit of zero keeps them from
        // leaving core files.
        rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        // A handler inherited from the test process could turn the fault into an ordinary exit.
        // With the default action the child ends by the signal itself, which is what EXPECT_FAULTS
        // looks for.
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGSEGV, &dfl, nullptr);
        sigaction(SIGBUS, &dfl, nullptr);
        // The access is volatile because a read whose value is unused could otherwise be dropped
        // by the compiler, and the child would then seem to have survived a touch it never made.
        if (write)
            *const_cast<volatile char*>(address) = 1;
        else
            (void)*address;
        // Reached only if the touch did not fault. _exit skips the exit handlers that the child
        // copied from the test process, and EXPECT_TOUCHABLE takes code 0 as success.
        _exit(0);
    }
    return wait_for(pid);
}

// Accepts SIGSEGV and nothing else, so a child that exits normally or ends by SIGBUS fails the
// check. The fault happens in the child and the test itself goes on. The do-while keeps e_ local
// and makes the macro one statement.
#define EXPECT_FAULTS(address, write)                                                      \
    do {                                                                                   \
        ending e_ = touch_in_child((address), (write));                                    \
        EXPECT_EQ(e_.signal, SIGSEGV) << "touching " << static_cast<const void*>(address)  \
                                      << ": child " << describe(e_);                        \
    } while (0)

// Probes by writing in the child, so the byte must be writable there, and the value in the test
// process is not the one that is checked.
#define EXPECT_TOUCHABLE(address)                                                           \
    do {                                                                                   \
        ending e_ = touch_in_child((address), true);                                       \
        EXPECT_TRUE(e_.exited && e_.code == 0) << "touching " << static_cast<const void*>(address) \
                                               << ": child " << describe(e_);               \
    } while (0)

// Gives the tests an address in static storage, which no DosAllocMem call handed out.
int some_static_object;
} // namespace

TEST(DosAllocMem, ReservesWithoutCommitting)
{
    PVOID base = nullptr;
    ASSERT_EQ(DosAllocMem(&base, 16 * page, PAG_READ | PAG_WRITE), NO_ERROR);
    ASSERT_NE(base, nullptr);
    // The other tests work out page boundaries from base, so base itself must lie on one.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base) % page, 0u);
    EXPECT_FAULTS(byte_at(base, 0), false);
    EXPECT_FAULTS(byte_at(base, 0), true);
    // Offset 65,535 is the last byte of the 16 pages; with the probes at offset 0 it shows that
    // both ends are reserved but not usable.
    EXPECT_FAULTS(byte_at(base, 16 * page - 1), true);
    EXPECT_EQ(DosFreeMem(base), NO_ERROR);
}

TEST(DosAllocMem, WithCommitEveryPageIsUsable)
{
    PVOID base = nullptr;
    // 12,298 bytes reach ten bytes into a fourth page, so the size is not a multiple of the page
    // and the partly used last page must be committed too.
    ASSERT_EQ(DosAllocMem(&base, 3 * page + 10, PAG_READ | PAG_WRITE | PAG_COMMIT), NO_ERROR);
    for (std::size_t i = 0; i < 3 * page + 10; ++i) *byte_at(base, i) = static_cast<char>(i);
    // A second pass, after all writes are done, would also notice two offsets that share the same
    // memory within the pattern's 256-byte period.
    for (std::size_t i = 0; i < 3 * page + 10; ++i) ASSERT_EQ(*byte_at(base, i), static_cast<char>(i));
    EXPECT_EQ(DosFreeMem(base), NO_ERROR);
}

TEST(DosAllocMem, SizeZeroIsInvalidParameter)
{
    PVOID base = nullptr;
    EXPECT_EQ(DosAllocMem(&base, 0, PAG_READ | PAG_WRITE), ERROR_INVALID_PARAMETER);
    // A refused call must leave the caller's pointer as it was, here null.
    EXPECT_EQ(base, nullptr);
}

TEST(DosAllocMem, BadFlagsAreInvalidParameter)
{
    PVOID base = nullptr;
    // Each call differs from a valid request in its flags alone, so the size and the pointer
    // cannot be the cause of the refusal.
    EXPECT_EQ(DosAllocMem(&base, page, 0), ERROR_INVALID_PARAMETER) << "no access at all";
    EXPECT_EQ(DosAllocMem(&base, page, PAG_COMMIT), ERROR_INVALID_PARAMETER) << "commit without access";
    EXPECT_EQ(DosAllocMem(&base, page, PAG_READ | PAG_WRITE | 0x8000), ERROR_INVALID_PARAMETER) << "unknown bit";
    EXPECT_EQ(DosAllocMem(&base, page, PAG_READ | PAG_WRITE | PAG_DEFAULT), ERROR_INVALID_PARAMETER)
        << "PAG_DEFAULT belongs to DosSetMem";
    EXPECT_EQ(DosAllocMem(&base, page, PAG_READ | PAG_WRITE | OBJ_GIVEABLE), ERROR_INVALID_PARAMETER)
        << "giveable belongs to shared memory";
    EXPECT_EQ(base, nullptr);
}

TEST(DosSetMem, CommitsTheRangeForReadAndWrite)
{
    PVOID base = nullptr;
    ASSERT_EQ(DosAllocMem(&base, 16 * page, PAG_READ | PAG_WRITE), NO_ERROR);
    // Commits pages 1 and 2, bytes 4,096 to 12,287. Page 0 before them and page 3 after them serve
    // as the untouched neighbours.
    ASSERT_EQ(DosSetMem(byte_at(base, page), 2 * page, commit_default), NO_ERROR);
    for (std::size_t i = page; i < 3 * page; ++i) *byte_at(base, i) = static_cast<char>(i * 7);
    for (std::size_t i = page; i < 3 * page; ++i) ASSERT_EQ(*byte_at(base, i), static_cast<char>(i * 7));
    // The pages around the committed range are still only reserved.
    EXPECT_FAULTS(byte_at(base, page - 1), true);
    // Offset 12,288 is the first byte behind the committed range.
    EXPECT_FAULTS(byte_at(base, 3 * page), true);
    EXPECT_EQ(DosFreeMem(base), NO_ERROR);
}

TEST(DosSetMem, CommitsEveryPageTheRangeTouches)
{
    PVOID base = nullptr;
    ASSERT_EQ(DosAllocMem(&base, 16 * page, PAG_READ | PAG_WRITE), NO_ERROR);
    // Two bytes that straddle the boundary of pages 2 and 3 commit both pages whole.
    ASSERT_EQ(DosSetMem(byte_at(base, 3 * page - 1), 2, commit_default), NO_ERROR);
    *byte_at(base, 2 * page) = 'a';
    *byte_at(base, 4 * page - 1) = 'b';
    // The two bytes are the outermost ones of pages 2 and 3, offsets 8,192 and 16,383, though the
    // call named only offsets 12,287 and 12,288.
    EXPECT_EQ(*byte_at(base, 2 * page), 'a');
    EXPECT_EQ(*byte_at(base, 4 * page - 1), 'b');
    // Rounding outward stops at the page boundary: page 4, from offset 16,384, was not touched by
    // the range and stays reserved.
    EXPECT_FAULTS(byte_at(base, 4 * page), true);
    EXPECT_EQ(DosFreeMem(base), NO_ERROR);
}

TEST(DosSetMem, CommitPastTheObjectsEndIsInvalidAddress)
{
    PVOID base = nullptr;
    ASSERT_EQ(DosAllocMem(&base, 16 * page, PAG_READ | PAG_WRITE), NO_ERROR);
    // Three ways to pass the end at offset 65,536: a range that starts inside and runs a page too
    // far, the whole object plus one byte, and two bytes that begin on the last one. The second
    // and third exceed it by a single byte, so rounding must not hide the excess.
    EXPECT_EQ(DosSetMem(byte_at(base, 15 * page), 2 * page, commit_default), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(DosSetMem(base, 16 * page + 1, commit_default), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(DosSetMem(byte_at(base, 16 * page - 1), 2, commit_default), ERROR_INVALID_ADDRESS);
    // Nothing of a refused range was committed.
    EXPECT_FAULTS(byte_at(base, 15 * page), true);
    // The whole object, to its last byte, is fine.
    EXPECT_EQ(DosSetMem(base, 16 * page, commit_default), NO_ERROR);
    *byte_at(base, 16 * page - 1) = 'z';
    EXPECT_EQ(DosFreeMem(base), NO_ERROR);
}

// Input capture: chunk k of 4096 x 2^k bytes at offset 4096 x (2^k - 1); chunks 0 to 13 fit into the
// 64 MiB object, and chunk 14 (67,108,864 bytes at offset 67,104,768) passes its end.
TEST(DosSetMem, InputCaptureChunksFitUntilTheFourteenth)
{
    PVOID base = nullptr;
    ASSERT_EQ(DosAllocMem(&base, input_object_size, PAG_READ | PAG_WRITE), NO_ERROR);
    // Sum of the chunks committed so far. The next chunk has to start exactly there, which proves
    // that the offsets leave neither gap nor overlap.
    std::size_t committed = 0;
    for (int k = 0; k <= 13; ++k) {
        ULONG size = page << k;
        // Chunk 3, for example, starts at 4096 x 7 = 28,672, the sum of chunks 0 to 2 (4,096 +
        // 8,192 + 16,384), and is 32,768 bytes long.
        std::size_t offset = std::size_t{page} * ((std::size_t{1} << k) - 1);
        ASSERT_EQ(offset, committed);
        ASSERT_EQ(DosSetMem(byte_at(base, offset), size, commit_default), NO_ERROR) << "chunk " << k;
        // The chunk's first and last bytes take data.
        *byte_at(base, offset) = static_cast<char>('A' + k);
        *byte_at(base, offset + size - 1) = static_cast<char>('a' + k);
        committed += size;
    }
    // 4096 x (2^14 - 1), one page short of the object's 67,108,864 bytes.
    EXPECT_EQ(committed, 67104768u);
    EXPECT_EQ(DosSetMem(byte_at(base, 67104768), 67108864, commit_default), ERROR_INVALID_ADDRESS);
    // Reads every mark again after the last commit, since committing a later chunk must not clear
    // or move the data of an earlier one.
    for (int k = 0; k <= 13; ++k) {
        std::size_t offset = std::size_t{page} * ((std::size_t{1} << k) - 1);
        EXPECT_EQ(*byte_at(base, offset), static_cast<char>('A' + k));
        EXPECT_EQ(*byte_at(base, offset + (page << k) - 1), static_cast<char>('a' + k));
    }
    // The refused commit changed nothing: the reservation's last page is still uncommitted.
    EXPECT_FAULTS(byte_at(base, 67104768), true);
    EXPECT_EQ(DosFreeMem(base), NO_ERROR);
}

TEST(DosSetMem, AddressOutsideAnyObjectIsInvalidAddress)
{
    int on_stack = 0;
    // The stack, static storage and null stand for memory that exists but was not allocated here,
    // and for no memory at all.
    EXPECT_EQ(DosSetMem(&on_stack, 4, commit_default), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(DosSetMem(&some_static_object, 4, commit_default), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(DosSetMem(nullptr, page, commit_default), ERROR_INVALID_ADDRESS);

    PVOID base = nullptr;
    ASSERT_EQ(DosAllocMem(&base, 4 * page, PAG_READ | PAG_WRITE), NO_ERROR);
    ASSERT_EQ(DosFreeMem(base), NO_ERROR);
    // The address was a valid base a moment ago, so the refusal shows that freeing also ends the
    // object's record.
    EXPECT_EQ(DosSetMem(base, page, commit_default), ERROR_INVALID_ADDRESS) << "a freed object";
}

TEST(DosSetMem, SizeZeroIsInvalidParameter)
{
    PVOID base = nullptr;
    ASSERT_EQ(DosAllocMem(&base, 4 * page, PAG_READ | PAG_WRITE), NO_ERROR);
    // The address and the flags are valid, which leaves the size as the only reason to refuse.
    EXPECT_EQ(DosSetMem(base, 0, commit_default), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosFreeMem(base), NO_ERROR);
}

TEST(DosSetMem, BadFlagsAreInvalidParameter)
{
    PVOID base = nullptr;
    ASSERT_EQ(DosAllocMem(&base, 4 * page, PAG_READ | PAG_WRITE), NO_ERROR);
    // The object is valid and the range is its first page, so each refusal below comes from the
    // flags. The object is allocated without PAG_COMMIT so that the probe at the end can tell
    // whether a refused call committed the page anyway.
    EXPECT_EQ(DosSetMem(base, page, PAG_COMMIT | PAG_DECOMMIT | PAG_DEFAULT), ERROR_INVALID_PARAMETER)
        << "commit and decommit at once";
    EXPECT_EQ(DosSetMem(base, page, PAG_COMMIT | PAG_DEFAULT | 0x10000), ERROR_INVALID_PARAMETER) << "unknown bit";
    EXPECT_EQ(DosSetMem(base, page, PAG_COMMIT | PAG_DEFAULT | OBJ_GIVEABLE), ERROR_INVALID_PARAMETER)
        << "an allocation flag";
    EXPECT_EQ(DosSetMem(base, page, PAG_COMMIT | PAG_DEFAULT | PAG_READ), ERROR_INVALID_PARAMETER)
        << "PAG_DEFAULT with an access flag";
    EXPECT_EQ(DosSetMem(base, page, 0), ERROR_INVALID_PARAMETER) << "nothing asked";
    // None of these committed anything.
    EXPECT_FAULTS(byte_at(base, 0), true);
    EXPECT_EQ(DosFreeMem(base), NO_ERROR);
}

TEST(DosFreeMem, NonBaseAddressIsInvalidAddressAndKeepsTheObject)
{
    PVOID base = nullptr;
    ASSERT_EQ(DosAllocMem(&base, 4 * page, PAG_READ | PAG_WRITE | PAG_COMMIT), NO_ERROR);
    *byte_at(base, page) = 'k';
    // One address on a page boundary inside the object and one off any boundary: being within the
    // object is not enough to free it.
    EXPECT_EQ(DosFreeMem(byte_at(base, page)), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(DosFreeMem(byte_at(base, 1)), ERROR_INVALID_ADDRESS);
    // The read would fault if the refused calls had unmapped the page.
    EXPECT_EQ(*byte_at(base, page), 'k');
    // Page 0 is already committed from the allocation, so this also shows that committing a page
    // again is accepted.
    EXPECT_EQ(DosSetMem(base, page, commit_default), NO_ERROR) << "the object is still known";
    EXPECT_EQ(DosFreeMem(base), NO_ERROR);
}

TEST(DosFreeMem, UnknownAddressIsInvalidAddress)
{
    int on_stack = 0;
    EXPECT_EQ(DosFreeMem(&on_stack), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(DosFreeMem(&some_static_object), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(DosFreeMem(reinterpret_cast<PVOID>(std::uintptr_t{0x70000000})), ERROR_INVALID_ADDRESS);
}

TEST(DosFreeMem, DoubleFreeIsInvalidAddress)
{
    PVOID base = nullptr;
    ASSERT_EQ(DosAllocMem(&base, 4 * page, PAG_READ | PAG_WRITE), NO_ERROR);
    EXPECT_EQ(DosFreeMem(base), NO_ERROR);
    // No allocation comes between the two calls, so the address cannot have become the base of a
    // new object.
    EXPECT_EQ(DosFreeMem(base), ERROR_INVALID_ADDRESS);
}

TEST(DosFreeMem, FreedPagesAreGone)
{
    PVOID base = nullptr;
    ASSERT_EQ(DosAllocMem(&base, 4 * page, PAG_READ | PAG_WRITE | PAG_COMMIT), NO_ERROR);
    // Shows that the byte was usable before the free; otherwise the fault below would prove
    // nothing.
    EXPECT_TOUCHABLE(byte_at(base, 0));
    ASSERT_EQ(DosFreeMem(base), NO_ERROR);
    EXPECT_FAULTS(byte_at(base, 0), false);
}

TEST(DosAllocMem, ObjectsDoNotOverlapAndRangesStayInTheirOwn)
{
    PVOID a = nullptr, b = nullptr;
    ASSERT_EQ(DosAllocMem(&a, 4 * page, PAG_READ | PAG_WRITE), NO_ERROR);
    ASSERT_EQ(DosAllocMem(&b, 4 * page, PAG_READ | PAG_WRITE), NO_ERROR);
    auto ua = reinterpret_cast<std::uintptr_t>(a), ub = reinterpret_cast<std::uintptr_t>(b);
    // Either object may end exactly where the other begins, hence <= and not <.
    EXPECT_TRUE(ua + 4 * page <= ub || ub + 4 * page <= ua);
    // Whether or not the kernel placed them side by side, a range never runs from one into the
    // other.
    EXPECT_EQ(DosSetMem(a, 5 * page, commit_default), ERROR_INVALID_ADDRESS);
    // Five pages from the base of a four-page object must be refused even if the fifth belongs to
    // the other object.
    EXPECT_EQ(DosSetMem(b, 5 * page, commit_default), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(DosFreeMem(a), NO_ERROR);
    EXPECT_EQ(DosFreeMem(b), NO_ERROR);
}

namespace {
// Bytes of the mappings in [base, base + length) that /proc/self/smaps counts under field.
std::size_t smaps_bytes_in(std::uintptr_t base, std::size_t length, const char* field)
{
    FILE* smaps = std::fopen("/proc/self/smaps", "r");
    if (smaps == nullptr) return 0;
    char line[512];
    std::size_t total = 0;
    bool inside = false;
    while (std::fgets(line, sizeof line, smaps)) {
        unsigned long from, to;
        std::size_t kb;
        if (std::sscanf(line, "%lx-%lx ", &from, &to) == 2 && std::strchr(line, '-') < std::strchr(line, ' '))
            inside = from < base + length && to > base;
        else if (inside && std::strncmp(line, field, std::strlen(field)) == 0 && line[std::strlen(field)] == ':' &&
                 std::sscanf(line + std::strlen(field) + 1, " %zu kB", &kb) == 1)
            total += kb * 1024;
    }
    std::fclose(smaps);
    return total;
}

// Bytes of [base, base + length) that the kernel backs with huge pages.
std::size_t huge_bytes_in(std::uintptr_t base, std::size_t length) { return smaps_bytes_in(base, length, "AnonHugePages"); }

bool transparent_huge_pages_offered()
{
    std::string mode = read_file("/sys/kernel/mm/transparent_hugepage/enabled");
    // The kernel puts the active mode in brackets, as in "always [madvise] never", which counts as
    // offered. An empty result, as from a file that could not be read, does not.
    return !mode.empty() && mode.find("[never]") == std::string::npos;
}
} // namespace

// A large object takes huge pages only where a large run of this user ended a moment ago (its
// freed huge pages are still the machine's); after a pause it takes small ones, which a machine
// that hands its free memory back to its host gives far more cheaply. Each large run marks the
// time for the next.
TEST(DosSetMem, LargeObjectsTakeHugePagesOnlyRightAfterALargeRun)
{
    if (!transparent_huge_pages_offered()) GTEST_SKIP() << "no transparent huge pages here";
    struct row {
        const char* name;
        int mark_age_s; // age of the last large run's mark; -1 for none
        bool huge;
        bool open_first = false; // the run opens the clipboard first, which makes a missing lock
    };
    for (const row& r : {row{"no large run yet", -1, false}, row{"one ten seconds ago", 10, false},
                         row{"one just now", 0, true}, row{"a lock this run has just made", -1, false, true}}) {
        state_dir state;
        std::string mark = state.path() + "/clipboard.lock";
        if (r.mark_age_s >= 0) {
            mkdir(state.path().c_str(), 0700);
            write_file(mark, "", 0600);
            timespec then[2] = {{time(nullptr) - r.mark_age_s, 0}, {time(nullptr) - r.mark_age_s, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, mark.c_str(), then, 0), 0);
        }
        child_outcome outcome = run_child(state.path(), [&r](const reporter& report) {
            HAB hab = WinInitialize(0);
            if (hab == 0) return 2;
            if (r.open_first && !WinOpenClipbrd(hab)) return 5;
            PVOID base = nullptr;
            if (DosAllocMem(&base, input_object_size, PAG_READ | PAG_WRITE) != NO_ERROR) return 3;
            // The input capture's chunks up to 8 MiB, each filled as input fills it.
            for (ULONG end = 2 * page; end <= 0x800000; end *= 2) {
                if (DosSetMem(base, end - page, commit_default) != NO_ERROR) return 4;
                std::memset(base, 'x', end - page);
            }
            report("huge", std::to_string(huge_bytes_in(reinterpret_cast<std::uintptr_t>(base), 0x800000)));
            return 0;
        });
        ASSERT_TRUE(outcome.exited_with(0)) << r.name << ": " << describe(outcome);
        EXPECT_EQ(std::stoull(outcome.values["huge"]) > 0, r.huge) << r.name << ": " << outcome.values["huge"] << " bytes";
        struct stat st;
        if (r.mark_age_s >= 0 || r.open_first) {
            ASSERT_EQ(stat(mark.c_str(), &st), 0);
            EXPECT_GE(st.st_mtime, time(nullptr) - 2) << r.name << ": the run marks its time for the next";
        }
    }
}

namespace {
// How many of the pages of [start, start + length) are resident.
std::size_t resident_pages(const void* start, std::size_t length)
{
    std::vector<unsigned char> in((length + page - 1) / page);
    if (mincore(const_cast<void*>(start), length, in.data()) != 0) return 0;
    std::size_t n = 0;
    for (unsigned char c : in) n += c & 1;
    return n;
}
} // namespace

// A range mapped in slices side by side gets every page of it and none outside it, whatever its
// length and alignment; a part that cannot be given (past the file's end) fails the call and
// leaves the rest given.
TEST(PlatPopulate, GivesEveryPageOfTheRangeAndNoOther)
{
    // In a state directory of its own with no large run in it just now: small pages, which are
    // the ones given side by side.
    state_dir state;
    pid_t pid = start_child([&] {
        setenv("VORLIX_RUNTIME_DIR", state.path().c_str(), 1);
        ASSERT_NE(WinInitialize(0), 0u);
        ASSERT_FALSE(plat_huge_pages_pay());
        constexpr std::size_t mib = 1 << 20;
        struct row {
            const char* name;
            std::size_t offset; // from the start of the mapping
            std::size_t length;
            std::size_t file;   // the memory file's size
            bool whole;
        };
        const row rows[] = {
            {"one page", 0, page, 80 * mib, true},
            {"below the slice size", page, 7 * mib, 80 * mib, true},
            {"two slices", 0, 9 * mib, 80 * mib, true},
            {"uneven slices, unaligned start", 3 * page, 17 * mib + page, 80 * mib, true},
            {"four slices", 0, 64 * mib, 80 * mib, true},
            {"more than four slices' worth", mib, 79 * mib, 80 * mib, true},
            {"past the file's end", 0, 40 * mib, 24 * mib, false},
        };
        for (const row& r : rows) {
            SCOPED_TRACE(r.name);
            int fd = memfd_create("populate test", MFD_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, static_cast<off_t>(r.file)), 0);
            constexpr std::size_t mapped = 96 * mib;
            void* map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ASSERT_NE(map, MAP_FAILED);
            char* start = static_cast<char*>(map) + r.offset;
            EXPECT_EQ(plat_populate(start, r.length, MADV_POPULATE_WRITE), r.whole);
            std::size_t inside = r.whole ? r.length : r.file - r.offset;
            EXPECT_EQ(resident_pages(start, inside), inside / page);
            EXPECT_EQ(resident_pages(map, r.offset), 0u) << "before the range";
            std::size_t after = r.offset + inside;
            if (after < r.file) {
                EXPECT_EQ(resident_pages(static_cast<char*>(map) + after, r.file - after), 0u) << "after it";
            }
            munmap(map, mapped);
            close(fd);
        }
    });
    ending e = wait_for(pid, std::chrono::seconds(20));
    EXPECT_TRUE(e.exited && e.code == 0) << describe(e);
}

// A read from a file into a large object gets the pages it will fill mapped beside it, and no
// page past what the file holds; a read from a pipe gets none (its writer decides what it fills).
TEST(PlatPrepareRead, GivesTheInputObjectOnlyThePagesAFileReadFills)
{
    // A state directory of its own, with no large run in it just now: right after one, huge
    // pages come 2 MiB at a time and a read needs no help.
    state_dir state;
    child_outcome outcome = run_child(state.path(), [](const reporter& report) {
        if (WinInitialize(0) == 0) return 6;
        PVOID base = nullptr;
        if (DosAllocMem(&base, input_object_size, PAG_READ | PAG_WRITE | PAG_COMMIT) != NO_ERROR) return 2;
        char path[] = "/tmp/vorlix-prepare-read-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) return 3;
        unlink(path);
        constexpr std::size_t file = 10 << 20;
        if (ftruncate(fd, file) != 0) return 4;
        lseek(fd, 1 << 20, SEEK_SET);
        // No read follows: the helpers alone map the pages, while the caller waits for them.
        plat_prepare_read(fd, base, 32 << 20);
        for (int i = 0; i < 500 && resident_pages(base, 32 << 20) < (9 << 20) / page; ++i) usleep(10 * 1000);
        plat_read_finished();
        report("file", std::to_string(resident_pages(base, 32 << 20)));
        int p[2];
        if (pipe(p) != 0) return 5;
        char* second = static_cast<char*>(base) + (32 << 20);
        plat_prepare_read(p[0], second, 16 << 20);
        usleep(50 * 1000);
        plat_read_finished();
        report("pipe", std::to_string(resident_pages(second, 16 << 20)));
        return 0;
    });
    ASSERT_TRUE(outcome.exited_with(0)) << describe(outcome);
    EXPECT_EQ(outcome.values["file"], std::to_string((9 << 20) / page)) << "the file's 9 MiB from its offset";
    EXPECT_EQ(outcome.values["pipe"], "0");
}

// A text read for a fetch has the fetch object that its parent offered given pages while it
// arrives: whole pages of what has come, and once it is whole, up to the page of its first NUL,
// never past the object's end; only for an object that the process's own parent offers, and
// without touching what the object holds.
TEST(PlatGiveAhead, GivesTheParentsFetchObjectOnlyThePagesItsTextReaches)
{
    constexpr std::size_t kib = 1024, mib = 1024 * kib, none = ~std::size_t{0};
    struct row {
        const char* name;
        ULONG object;        // the offered object's size
        std::size_t arrived; // what has come of the text
        std::size_t nul;     // where its first NUL is, or none
        bool ended;          // whether that is the whole text
        bool parents_word;   // whether the word names our parent
        std::size_t given;   // the object's memory afterwards
    };
    const row rows[] = {
        {"a whole text, and the page of its NUL", 64 * mib, 3 * mib, none, true, true, 3 * mib + page},
        {"still arriving: the whole pages that have come", 64 * mib, 2 * mib + 100, none, false, true, 2 * mib},
        {"up to its first NUL", 64 * mib, 3 * mib, mib + 10, true, true, mib + page},
        {"a first NUL still arriving", 64 * mib, 3 * mib, mib + 10, false, true, mib + page},
        {"never past the object", ULONG(mib), 3 * mib, none, true, true, mib},
        {"a word that another process wrote", 64 * mib, 3 * mib, none, true, false, page},
    };
    state_dir state;
    child_outcome outcome = run_child(state.path(), [&](const reporter& report) {
        if (WinInitialize(0) == 0) return 2;
        for (const row& r : rows) {
            PVOID base = nullptr;
            if (DosAllocSharedMem(&base, nullptr, r.object, PAG_READ | PAG_WRITE | OBJ_GETTABLE) != NO_ERROR) return 3;
            int fd = plat_find_base(reinterpret_cast<std::uintptr_t>(base))->fd;
            if (pwrite(fd, "keep", 4, 0) != 4) return 4;
            pid_t reader = fork();
            if (reader == 0) {
                char word[64];
                snprintf(word, sizeof word, "%llx:%llx", static_cast<unsigned long long>(r.parents_word ? getppid() : getpid()),
                         static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(base)));
                setenv("VORLIX_OFFERED_OBJECT", word, 1);
                constexpr std::size_t capacity = 8 * mib;
                auto* text = static_cast<char*>(mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
                if (text == MAP_FAILED) _exit(10);
                std::memset(text, 'a', r.arrived);
                if (r.nul != none) text[r.nul] = '\0';
                plat_give_ahead_begin(text, capacity);
                plat_give_ahead_note(r.arrived);
                if (r.ended) plat_give_ahead_ended(r.arrived);
                // The helper works on its own time: wait until the memory has stood still a while.
                struct stat st;
                blkcnt_t seen = -1;
                for (int still = 0, i = 0; i < 400 && still < 20; ++i) {
                    usleep(5000);
                    if (fstat(fd, &st) != 0) _exit(11);
                    still = st.st_blocks == seen ? still + 1 : 0;
                    seen = st.st_blocks;
                }
                plat_give_ahead_stop();
                munmap(text, capacity);
                _exit(0);
            }
            int status = 0;
            if (reader < 0 || waitpid(reader, &status, 0) != reader || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return 5;
            struct stat st;
            char kept[4] = {};
            if (fstat(fd, &st) != 0 || pread(fd, kept, 4, 0) != 4) return 6;
            report(std::string(r.name) + "/given", static_cast<long long>(st.st_blocks) * 512);
            report(std::string(r.name) + "/kept", std::string(kept, 4));
            if (DosFreeMem(base) != NO_ERROR) return 7;
        }
        return 0;
    });
    ASSERT_TRUE(outcome.exited_with(0)) << describe(outcome);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(outcome.values[std::string(r.name) + "/given"], std::to_string(r.given));
        EXPECT_EQ(outcome.values[std::string(r.name) + "/kept"], "keep");
    }
}

// Once the text is whole, the pages given to the offered object are mapped at the object's own
// address, and the object's DosGetSharedMem takes that mapping over where it is still the
// object's memory: writes through it reach the parent's object. Where the parent has put a new
// object at that address meanwhile, the stale mapping is dropped and the new memory mapped; a
// mapping that nothing takes over is dropped, leaving the address free.
TEST(PlatGiveAhead, MapsTheGivenPagesWhereTheObjectsGetTakesThemOver)
{
    constexpr std::size_t mib = 1024 * 1024, text_length = 3 * mib;
    enum class then { get, replace_then_get, drop };
    struct row {
        const char* name;
        then next;
        const char* seen; // what the parent finds at the object's start afterwards
        std::size_t kept; // what is mapped at the address once DosGetSharedMem has returned
    };
    const row rows[] = {
        {"taken over", then::get, "mine", text_length + page},
        {"a new object at the address", then::replace_then_get, "mine", 0},
        {"dropped", then::drop, "keep", 0},
    };
    state_dir state;
    child_outcome outcome = run_child(state.path(), [&](const reporter& report) {
        if (WinInitialize(0) == 0) return 2;
        for (const row& r : rows) {
            PVOID base = nullptr;
            if (DosAllocSharedMem(&base, nullptr, 64 * mib, PAG_READ | PAG_WRITE | OBJ_GETTABLE) != NO_ERROR) return 3;
            auto address = reinterpret_cast<std::uintptr_t>(base);
            if (pwrite(plat_find_base(address)->fd, "keep", 4, 0) != 4) return 4;
            int ready[2], go[2];
            if (pipe(ready) != 0 || pipe(go) != 0) return 5;
            pid_t reader = fork();
            if (reader == 0) {
                // As a started program, which has nothing of its parent's mapped.
                plat_object* inherited = plat_find_base(address);
                munmap(base, inherited->mapped);
                plat_drop_object(inherited);
                char word[64];
                snprintf(word, sizeof word, "%llx:%llx", static_cast<unsigned long long>(getppid()),
                         static_cast<unsigned long long>(address));
                setenv("VORLIX_OFFERED_OBJECT", word, 1);
                constexpr std::size_t capacity = 8 * mib;
                auto* text = static_cast<char*>(mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
                if (text == MAP_FAILED) _exit(10);
                std::memset(text, 'a', text_length);
                plat_give_ahead_begin(text, capacity);
                plat_give_ahead_note(text_length);
                plat_give_ahead_ended(text_length);
                // The helper works on its own time: wait until it has mapped something and the
                // mapping has stood still a while.
                std::size_t seen = 0, now = 0;
                for (int still = 0, i = 0; i < 400 && still < 20; ++i) {
                    usleep(5000);
                    now = smaps_bytes_in(address, 64 * mib, "Rss");
                    still = now != 0 && now == seen ? still + 1 : 0;
                    seen = now;
                }
                char byte = 0;
                if (write(ready[1], &now, sizeof now) != sizeof now || read(go[0], &byte, 1) != 1) _exit(11);
                if (r.next == then::drop) {
                    plat_drop_offered_mapping();
                    // The address is free again: a mapping of our own fits there.
                    void* probe = mmap(base, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
                    _exit(probe == base ? 0 : 12);
                }
                if (DosGetSharedMem(base, PAG_READ | PAG_WRITE) != NO_ERROR) _exit(13);
                // Taken over, the pages are mapped already; a new object's are not.
                std::size_t kept = smaps_bytes_in(address, 64 * mib, "Rss");
                if (write(ready[1], &kept, sizeof kept) != sizeof kept) _exit(14);
                std::memcpy(base, "mine", 4);
                _exit(0);
            }
            std::size_t mapped = 0;
            if (reader < 0 || read(ready[0], &mapped, sizeof mapped) != sizeof mapped) return 6;
            report(std::string(r.name) + "/mapped", static_cast<long long>(mapped));
            if (r.next == then::replace_then_get) {
                if (DosFreeMem(base) != NO_ERROR) return 7;
                PVOID again = nullptr;
                if (DosAllocSharedMem(&again, nullptr, 64 * mib, PAG_READ | PAG_WRITE | OBJ_GETTABLE) != NO_ERROR) return 8;
                if (again != base) return 9; // the test needs the same address
                if (pwrite(plat_find_base(address)->fd, "keep", 4, 0) != 4) return 4;
            }
            if (write(go[1], "g", 1) != 1) return 6;
            std::size_t still_mapped = 0;
            if (r.next != then::drop && read(ready[0], &still_mapped, sizeof still_mapped) != sizeof still_mapped) return 6;
            report(std::string(r.name) + "/kept", static_cast<long long>(still_mapped));
            int status = 0;
            if (waitpid(reader, &status, 0) != reader || !WIFEXITED(status)) return 5;
            report(std::string(r.name) + "/status", WEXITSTATUS(status));
            char kept[5] = {};
            if (pread(plat_find_base(address)->fd, kept, 4, 0) != 4) return 6;
            report(std::string(r.name) + "/seen", std::string(kept));
            for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
            if (DosFreeMem(base) != NO_ERROR) return 7;
        }
        return 0;
    });
    ASSERT_TRUE(outcome.exited_with(0)) << describe(outcome);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The text's pages and the page of the NUL after it.
        EXPECT_EQ(outcome.values[std::string(r.name) + "/mapped"], std::to_string(text_length + page));
        EXPECT_EQ(outcome.values[std::string(r.name) + "/status"], "0");
        EXPECT_EQ(outcome.values[std::string(r.name) + "/seen"], r.seen);
        EXPECT_EQ(outcome.values[std::string(r.name) + "/kept"], std::to_string(r.kept));
    }
}

// Pages are mapped ahead of a stream only once it has passed 4 MiB, from where it has come to
// and never more than its own length (at most 8 MiB) past it, up to the end of its memory; the
// end waits for the helper.
TEST(PlatFillAhead, MapsAheadOfALongStreamByItsLengthAtMost)
{
    constexpr std::size_t mib = 1 << 20, capacity = 64 * mib;
    struct row {
        const char* name;
        std::size_t filled;
        std::size_t mapped; // what the helper maps in, past what the stream has filled
    };
    const row rows[] = {
        {"a short stream", mib / 2, 0},
        {"three MiB", 3 * mib, 0},
        {"five MiB", 5 * mib, 5 * mib},
        {"twenty MiB", 20 * mib, 8 * mib},
        {"near the end", 60 * mib, 4 * mib},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        void* map = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        madvise(map, capacity, MADV_NOHUGEPAGE);
        plat_fill_ahead_begin(static_cast<char*>(map), capacity);
        plat_fill_ahead_note(r.filled);
        // The helper works on its own time: wait until it has stood still for a while.
        std::size_t seen = resident_pages(map, capacity), still = 0;
        for (int i = 0; i < 400 && still < 20; ++i) {
            usleep(5000);
            std::size_t now = resident_pages(map, capacity);
            still = now == seen ? still + 1 : 0;
            seen = now;
        }
        plat_fill_ahead_end();
        EXPECT_EQ(resident_pages(map, capacity), r.mapped / page);
        EXPECT_EQ(resident_pages(map, r.filled), 0u) << "what the stream filled is its own";
        munmap(map, capacity);
    }
}
