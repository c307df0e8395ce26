// Shared memory objects: DosAllocSharedMem, DosGetSharedMem, DosSetMem and DosFreeMem on them,
// as the clipboard update and the fetch protocol between vorlix and tandrel rely on them.
//
// The layer opens the state directory once per process, so every test works in a forked child
// that sets VORLIX_RUNTIME_DIR first; this process itself never makes a shared-memory call.
#include "forked_child.hpp"
#include "os2.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <string>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace test_support;
using test_support::state_dir;

namespace {
constexpr ULONG page = 4096;
constexpr ULONG fetch_object_size = 0x4000000;            // vorlix's fetch object
constexpr ULONG committed_giveable = 0x213;                // vorlix's clip_memory
constexpr ULONG uncommitted_gettable = 0x103;              // vorlix's fetch_memory
constexpr ULONG commit_default = PAG_COMMIT | PAG_DEFAULT;
constexpr char child_text[] = "written by the getting process";

char* byte_at(PVOID base, std::size_t offset) { return static_cast<char*>(base) + offset; }

std::string name_of(PVOID base)
{
    char name[16];
    std::snprintf(name, sizeof name, "%08" PRIxPTR, reinterpret_cast<std::uintptr_t>(base));
    return name;
}

std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

void use_state_dir(const state_dir& state) { setenv("VORLIX_RUNTIME_DIR", state.path().c_str(), 1); }

// Resident pages of this process, from /proc/self/statm.
long resident_pages()
{
    int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buffer[128];
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0) return -1;
    buffer[n] = '\0';
    long size = 0, resident = -1;
    std::sscanf(buffer, "%ld %ld", &size, &resident);
    return resident;
}

// The role of the getting process (tandrel's side of the fetch), in a fresh process: gains
// access to the object whose 32-bit address it is given, commits three pages and writes them.
int role_get_and_write()
{
    const char* text = std::getenv("VORLIX_TEST_ADDRESS");
    if (text == nullptr) return 90;
    // A 32-bit value becomes a pointer through an unsigned type only.
    auto value = static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0));
    PVOID base = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(value));
    int failures = 0;
    auto expect = [&](const char* what, APIRET got, APIRET want) {
        if (got == want) return;
        std::fprintf(stderr, "role get_and_write: %s gave %lu, expected %lu\n", what,
                     static_cast<unsigned long>(got), static_cast<unsigned long>(want));
        ++failures;
    };
    expect("DosGetSharedMem", DosGetSharedMem(base, PAG_READ | PAG_WRITE), NO_ERROR);
    if (failures) return 1;
    expect("DosGetSharedMem again", DosGetSharedMem(base, PAG_READ | PAG_WRITE), NO_ERROR);
    expect("DosGetSharedMem inside the object", DosGetSharedMem(byte_at(base, page), PAG_READ | PAG_WRITE),
           ERROR_INVALID_ADDRESS);
    expect("DosSetMem of two pages", DosSetMem(base, 2 * page, commit_default), NO_ERROR);
    expect("DosSetMem at 32 MiB", DosSetMem(byte_at(base, 0x2000000), 1, commit_default), NO_ERROR);
    expect("DosSetMem past the end", DosSetMem(byte_at(base, fetch_object_size - page), 2 * page, commit_default),
           ERROR_INVALID_ADDRESS);
    if (failures) return 1;
    std::memcpy(base, child_text, sizeof child_text);
    std::memset(byte_at(base, page), 'p', page);
    std::memcpy(byte_at(base, 0x2000000), child_text, sizeof child_text);
    return 0;
}
} // namespace

TEST(DosAllocSharedMem, CommittedGiveableObjectIsUsableBelowFourGiB)
{
    state_dir state;
    EXPECT_CHILD_PASSED(in_child([&] {
        use_state_dir(state);
        PVOID base = nullptr;
        const ULONG size = 100000;
        ASSERT_EQ(DosAllocSharedMem(&base, nullptr, size, committed_giveable), NO_ERROR);
        auto address = reinterpret_cast<std::uintptr_t>(base);
        ASSERT_NE(address, 0u);
        EXPECT_LE(address + size, std::uintptr_t{0x100000000}) << std::hex << address;
#ifndef __SANITIZE_ADDRESS__
        // The signed form of the argument string is exercised every time.
        EXPECT_GE(address, std::uintptr_t{0x80000000}) << std::hex << address;
#endif
        for (ULONG i = 0; i < size; ++i) *byte_at(base, i) = static_cast<char>(i % 251);
        for (ULONG i = 0; i < size; ++i) ASSERT_EQ(*byte_at(base, i), static_cast<char>(i % 251));
        EXPECT_EQ(state.entries("shm"), std::vector<std::string>{name_of(base)});
        struct stat st;
        ASSERT_EQ(::stat((state.path() + "/shm/" + name_of(base)).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(size)) << "the backing file holds exactly the object's bytes";
        EXPECT_EQ(DosFreeMem(base), NO_ERROR);
        EXPECT_TRUE(state.entries("shm").empty());
    }));
}

TEST(DosAllocSharedMem, UncommittedGettableObjectCommitsInsideItsSize)
{
    state_dir state;
    EXPECT_CHILD_PASSED(in_child([&] {
        use_state_dir(state);
        PVOID base = nullptr;
        ASSERT_EQ(DosAllocSharedMem(&base, nullptr, fetch_object_size, uncommitted_gettable), NO_ERROR);
        auto address = reinterpret_cast<std::uintptr_t>(base);
        ASSERT_NE(address, 0u);
        EXPECT_LE(address + fetch_object_size, std::uintptr_t{0x100000000}) << std::hex << address;
        EXPECT_EQ(DosSetMem(base, 3 * page, commit_default), NO_ERROR);
        std::memset(base, 'x', 3 * page);
        EXPECT_EQ(*byte_at(base, 3 * page - 1), 'x');
        EXPECT_EQ(DosSetMem(byte_at(base, fetch_object_size - page), page, commit_default), NO_ERROR);
        EXPECT_EQ(DosSetMem(byte_at(base, fetch_object_size - page), page + 1, commit_default),
                  ERROR_INVALID_ADDRESS);
        EXPECT_EQ(DosSetMem(base, fetch_object_size + 1, commit_default), ERROR_INVALID_ADDRESS);
        EXPECT_EQ(DosSetMem(base, 0, commit_default), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(state.entries("shm"), std::vector<std::string>{name_of(base)});
        EXPECT_EQ(DosFreeMem(base), NO_ERROR);
        EXPECT_TRUE(state.entries("shm").empty());
        EXPECT_EQ(DosFreeMem(base), ERROR_INVALID_ADDRESS) << "double free";
    }));
}

// The fetch object's pages are memory, charged to no file system: however much of it is
// committed, its name in shm/ takes no room in the store, so that a store with room for a text
// also has room to read it back.
TEST(DosAllocSharedMem, AGettableObjectTakesNoRoomInTheStore)
{
    state_dir state;
    EXPECT_CHILD_PASSED(in_child([&] {
        use_state_dir(state);
        PVOID base = nullptr;
        ASSERT_EQ(DosAllocSharedMem(&base, nullptr, fetch_object_size, uncommitted_gettable), NO_ERROR);
        constexpr ULONG committed = 8 << 20;
        ASSERT_EQ(DosSetMem(base, committed, commit_default), NO_ERROR);
        std::memset(base, 'f', committed);
        struct stat st;
        ASSERT_EQ(::stat((state.path() + "/shm/" + name_of(base)).c_str(), &st), 0);
        EXPECT_LT(st.st_blocks * 512, 64 * 1024) << "the store holds " << st.st_blocks * 512 << " bytes of it";
        EXPECT_EQ(DosFreeMem(base), NO_ERROR);
        EXPECT_TRUE(state.entries("shm").empty());
    }));
}

TEST(DosAllocSharedMem, ObjectsLargerThanASlotClaimEveryNameTheyCover)
{
    state_dir state;
    EXPECT_CHILD_PASSED(in_child([&] {
        use_state_dir(state);
        PVOID big = nullptr, small = nullptr;
        ASSERT_EQ(DosAllocSharedMem(&big, nullptr, 2 * fetch_object_size, committed_giveable & ~PAG_COMMIT),
                  NO_ERROR);
        ASSERT_EQ(DosAllocSharedMem(&small, nullptr, page, committed_giveable), NO_ERROR);
        auto b = reinterpret_cast<std::uintptr_t>(big), s = reinterpret_cast<std::uintptr_t>(small);
        EXPECT_LE(b + 2 * fetch_object_size, std::uintptr_t{0x100000000});
        EXPECT_TRUE(s + page <= b || b + 2 * fetch_object_size <= s) << std::hex << b << " " << s;
        EXPECT_EQ(sorted(state.entries("shm")),
                  sorted({name_of(big), name_of(byte_at(big, fetch_object_size)), name_of(small)}));
        EXPECT_EQ(DosFreeMem(big), NO_ERROR);
        EXPECT_EQ(state.entries("shm"), std::vector<std::string>{name_of(small)});
        EXPECT_EQ(DosFreeMem(small), NO_ERROR);
        EXPECT_TRUE(state.entries("shm").empty());
    }));
}

TEST(DosAllocSharedMem, NamedObjectIsInvalidParameter)
{
    state_dir state;
    EXPECT_CHILD_PASSED(in_child([&] {
        use_state_dir(state);
        PVOID base = nullptr;
        EXPECT_EQ(DosAllocSharedMem(&base, "\\SHAREMEM\\VORLIX", page, committed_giveable), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(DosAllocSharedMem(&base, "", page, uncommitted_gettable), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(base, nullptr);
        EXPECT_TRUE(state.entries("shm").empty());
    }));
}

TEST(DosAllocSharedMem, SizeZeroAndBadFlagsAreInvalidParameter)
{
    state_dir state;
    EXPECT_CHILD_PASSED(in_child([&] {
        use_state_dir(state);
        PVOID base = nullptr;
        EXPECT_EQ(DosAllocSharedMem(&base, nullptr, 0, committed_giveable), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(DosAllocSharedMem(&base, nullptr, page, OBJ_GIVEABLE | PAG_COMMIT), ERROR_INVALID_PARAMETER)
            << "no access";
        EXPECT_EQ(DosAllocSharedMem(&base, nullptr, page, committed_giveable | 0x8000), ERROR_INVALID_PARAMETER)
            << "unknown bit";
        EXPECT_EQ(DosAllocSharedMem(&base, nullptr, page, committed_giveable | PAG_DEFAULT), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(base, nullptr);
        EXPECT_TRUE(state.entries("shm").empty());
    }));
}

TEST(DosGetSharedMem, AnotherProcessCommitsAndWritesAndTheOwnerReadsAfterItEnded)
{
    state_dir state;
    EXPECT_CHILD_PASSED(in_child([&] {
        use_state_dir(state);
        PVOID base = nullptr;
        ASSERT_EQ(DosAllocSharedMem(&base, nullptr, fetch_object_size, uncommitted_gettable), NO_ERROR);
        auto address = reinterpret_cast<std::uintptr_t>(base);
        ASSERT_LE(address, std::uintptr_t{0xFFFFFFFF});
        // The address travels as a 32-bit value, as in the argument string.
        pid_t getter = start_role("get_and_write", {"VORLIX_TEST_ADDRESS=" + std::to_string(address)});
        ASSERT_GT(getter, 0);
        ending e = wait_for(getter);
        ASSERT_TRUE(e.exited && e.code == 0) << "getting process " << describe(e);
        // The pages it committed are the object's: readable here with no call of ours.
        EXPECT_STREQ(static_cast<const char*>(base), child_text);
        EXPECT_EQ(std::string(byte_at(base, page), page), std::string(page, 'p'));
        EXPECT_STREQ(byte_at(base, 0x2000000), child_text);
        EXPECT_EQ(state.entries("shm"), std::vector<std::string>{name_of(base)}) << "the getter's end kept the name";
        EXPECT_EQ(DosFreeMem(base), NO_ERROR);
        EXPECT_TRUE(state.entries("shm").empty());
    }));
}

TEST(DosGetSharedMem, AddressThatIsNoObjectIsInvalidAddress)
{
    state_dir state;
    EXPECT_CHILD_PASSED(in_child([&] {
        use_state_dir(state);
        EXPECT_EQ(DosGetSharedMem(reinterpret_cast<PVOID>(std::uintptr_t{0xEC000000}), PAG_READ | PAG_WRITE),
                  ERROR_INVALID_ADDRESS) << "a free slot";
        EXPECT_EQ(DosGetSharedMem(reinterpret_cast<PVOID>(std::uintptr_t{0x12345678}), PAG_READ | PAG_WRITE),
                  ERROR_INVALID_ADDRESS);
        EXPECT_EQ(DosGetSharedMem(nullptr, PAG_READ | PAG_WRITE), ERROR_INVALID_ADDRESS);
        PVOID priv = nullptr;
        ASSERT_EQ(DosAllocMem(&priv, page, PAG_READ | PAG_WRITE), NO_ERROR);
        EXPECT_EQ(DosGetSharedMem(priv, PAG_READ | PAG_WRITE), ERROR_INVALID_ADDRESS) << "a private object";
        EXPECT_EQ(DosFreeMem(priv), NO_ERROR);
        PVOID base = nullptr;
        ASSERT_EQ(DosAllocSharedMem(&base, nullptr, fetch_object_size, uncommitted_gettable), NO_ERROR);
        EXPECT_EQ(DosGetSharedMem(byte_at(base, page), PAG_READ | PAG_WRITE), ERROR_INVALID_ADDRESS)
            << "inside an object";
        EXPECT_EQ(DosFreeMem(base), NO_ERROR);
        EXPECT_EQ(DosGetSharedMem(base, PAG_READ | PAG_WRITE), ERROR_INVALID_ADDRESS) << "a freed object";
        EXPECT_TRUE(state.entries("shm").empty());
    }));
}

namespace {
// The memory file behind this process's shared objects of memory, by device and inode.
std::optional<std::pair<dev_t, ino_t>> memory_file_held_here()
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        struct stat st;
        if (!error && target.rfind("/memfd:vorlix shared object", 0) == 0 && stat(entry.path().c_str(), &st) == 0)
            return std::make_pair(st.st_dev, st.st_ino);
    }
    return std::nullopt;
}

// Whether any process holds a descriptor of that file. Processes come and go under the walk,
// so every directory is read without a throw: one that is gone holds nothing.
bool anyone_holds(std::pair<dev_t, ino_t> file)
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool held = false;
    while (dirent* process = readdir(proc)) {
        if (held || process->d_name[0] < '0' || process->d_name[0] > '9') continue;
        std::string fds = std::string("/proc/") + process->d_name + "/fd";
        DIR* dir = opendir(fds.c_str());
        if (dir == nullptr) continue;
        while (dirent* entry = readdir(dir)) {
            struct stat st;
            std::string path = fds + "/" + entry->d_name;
            if (stat(path.c_str(), &st) == 0 && st.st_dev == file.first && st.st_ino == file.second) held = true;
        }
        closedir(dir);
    }
    closedir(proc);
    return held;
}

// Makes close_range fail as on a kernel before 5.9, for this process and what it forks.
bool refuse_close_range()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
} // namespace

// A large object's memory is freed at the caller's end by a process of its own. That process
// must hold nothing of the caller's once the call returns (a pipe's reader would wait for it),
// must never be a child of the caller's to reap, and must let the memory go; where it cannot
// shed the caller's descriptors, or would come back to the caller as its orphan, the memory is
// freed in place.
TEST(DosFreeMem, ALargeObjectsMemoryIsFreedByAProcessThatHoldsNothingOfOurs)
{
    enum class caller { plain, on_an_old_kernel, a_subreaper };
    for (caller c : {caller::plain, caller::on_an_old_kernel, caller::a_subreaper}) {
        SCOPED_TRACE(c == caller::plain ? "plain" : c == caller::on_an_old_kernel ? "without close_range" : "a subreaper");
        state_dir state;
        EXPECT_CHILD_PASSED(in_child([&] {
            use_state_dir(state);
            if (c == caller::on_an_old_kernel) {
                ASSERT_TRUE(refuse_close_range());
            }
            if (c == caller::a_subreaper) {
                ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
            }
            constexpr std::size_t filled = 16 * 1024 * 1024;
            int output[2];
            ASSERT_EQ(pipe(output), 0) << "stands for the caller's standard output";
            PVOID base = nullptr;
            ASSERT_EQ(DosAllocSharedMem(&base, nullptr, fetch_object_size, uncommitted_gettable), NO_ERROR);
            ASSERT_EQ(DosSetMem(base, filled, commit_default), NO_ERROR);
            std::memset(base, 't', filled);
            auto file = memory_file_held_here();
            ASSERT_TRUE(file.has_value());

            ASSERT_EQ(DosFreeMem(base), NO_ERROR);
            close(output[1]);
            pollfd end = {output[0], POLLIN, 0};
            EXPECT_EQ(poll(&end, 1, 0), 1);
            EXPECT_TRUE(end.revents & POLLHUP) << "another process still holds the caller's pipe";
            EXPECT_TRUE(state.entries("shm").empty());
            auto limit = std::chrono::steady_clock::now() + 5s;
            while (anyone_holds(*file) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
            EXPECT_FALSE(anyone_holds(*file)) << "the object's memory is still held";
            // A child of ours, alive or ended, makes this return 0.
            siginfo_t child = {};
            EXPECT_EQ(waitid(P_ALL, 0, &child, WEXITED | WNOHANG), -1) << "a child of ours was left to reap";
            EXPECT_EQ(errno, ECHILD);
        }));
    }
}

// Kills and reaps a helper process when the test leaves early.
struct reaper {
    pid_t pid;
    ~reaper()
    {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        wait_for(pid, 5s);
    }
};

// Starts a process that allocates a 64 MiB gettable object and a page-sized giveable one and
// then waits for its SIGKILL (a minute at most); returns its pid and the two names.
pid_t start_holder(const state_dir& state, std::vector<std::string>* names)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    std::fflush(nullptr);
    pid_t holder = fork();
    if (holder == 0) {
        alarm(60);
        close(report[0]);
        use_state_dir(state);
        PVOID a = nullptr, b = nullptr;
        if (DosAllocSharedMem(&a, nullptr, fetch_object_size, uncommitted_gettable) != NO_ERROR ||
            DosAllocSharedMem(&b, nullptr, page, committed_giveable) != NO_ERROR)
            _exit(1);
        std::string text = name_of(a) + " " + name_of(b) + "\n";
        if (write(report[1], text.data(), text.size()) < 0) _exit(1);
        close(report[1]);
        for (;;) pause();
    }
    close(report[1]);
    std::string text = read_some(report[0], 18);
    close(report[0]);
    if (text.size() == 18) *names = {text.substr(0, 8), text.substr(9, 8)};
    return holder;
}

// The two names of a holder that SIGKILL ended, or none when it did not start or end so.
std::vector<std::string> names_left_by_killed_holder(const state_dir& state)
{
    std::vector<std::string> names;
    reaper holder = {start_holder(state, &names)};
    if (holder.pid <= 0 || names.size() != 2) return {};
    kill(holder.pid, SIGKILL);
    ending killed = wait_for(holder.pid);
    holder.pid = -1;
    return killed.signal == SIGKILL ? names : std::vector<std::string>{};
}

// The sweep that matters: a process that has had the store open since before the kill (as a
// long-running vorlix has) still reclaims the names at its next allocation.
TEST(DosAllocSharedMem, NamesLeftByAKilledProcessAreSweptByTheNextAllocation)
{
    state_dir state;
    std::vector<std::string> stale;
    reaper holder = {start_holder(state, &stale)};
    ASSERT_GT(holder.pid, 0);
    ASSERT_EQ(stale.size(), 2u) << "the holder reported no names";

    int ready[2], go[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    pid_t sweeper = start_child([&] {
        close(ready[0]);
        close(go[1]);
        use_state_dir(state);
        PVOID warm = nullptr; // opens the store while the holder is alive
        ASSERT_EQ(DosAllocSharedMem(&warm, nullptr, page, committed_giveable), NO_ERROR);
        ASSERT_EQ(DosFreeMem(warm), NO_ERROR);
        EXPECT_EQ(sorted(state.entries("shm")), sorted(stale)) << "a live holder's names were swept";
        ASSERT_EQ(write(ready[1], "r", 1), 1);
        ASSERT_EQ(read_some(go[0], 1), "g");
        PVOID base = nullptr;
        ASSERT_EQ(DosAllocSharedMem(&base, nullptr, page, committed_giveable), NO_ERROR);
        EXPECT_EQ(state.entries("shm"), std::vector<std::string>{name_of(base)});
        EXPECT_EQ(DosFreeMem(base), NO_ERROR);
        EXPECT_TRUE(state.entries("shm").empty());
    });
    ASSERT_GT(sweeper, 0);
    close(ready[1]);
    close(go[0]);
    EXPECT_EQ(read_some(ready[0], 1), "r");
    kill(holder.pid, SIGKILL);
    ending killed = wait_for(holder.pid);
    holder.pid = -1;
    EXPECT_EQ(killed.signal, SIGKILL) << "holder " << describe(killed);
    EXPECT_EQ(sorted(state.entries("shm")), sorted(stale)) << "SIGKILL leaves the names behind";
    EXPECT_EQ(write(go[1], "g", 1), 1);
    EXPECT_CHILD_PASSED(wait_for(sweeper));
    close(ready[0]);
    close(go[1]);
}

// A name in shm/ of an object in memory leads to its owner's descriptor of that memory. Once the
// owner is gone, or when the name is made to lead to other memory (a reused process id or
// descriptor, or a forged entry), there is no such object.
TEST(DosGetSharedMem, ANameWhoseMemoryIsGoneOrOtherIsNoObject)
{
    state_dir state;
    std::vector<std::string> names = names_left_by_killed_holder(state);
    ASSERT_EQ(names.size(), 2u) << "the holder reported no names or did not end by SIGKILL";
    const std::string name = state.path() + "/shm/" + names[0];
    PVOID base = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(std::strtoul(names[0].c_str(), nullptr, 16)));
    EXPECT_CHILD_PASSED(in_child([&] {
        use_state_dir(state);
        EXPECT_EQ(DosGetSharedMem(base, PAG_READ | PAG_WRITE), ERROR_INVALID_ADDRESS) << "its owner is gone";
        // The record now names this process and a memory of its own that is not the object's.
        int other = memfd_create("other", MFD_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(ftruncate(other, fetch_object_size), 0);
        int record = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(record, 0);
        std::int32_t pid_and_fd[2] = {getpid(), other};
        ASSERT_EQ(pwrite(record, pid_and_fd, sizeof pid_and_fd, 8), static_cast<ssize_t>(sizeof pid_and_fd));
        ::close(record);
        EXPECT_EQ(DosGetSharedMem(base, PAG_READ | PAG_WRITE), ERROR_INVALID_ADDRESS) << "other memory";
    }));
}

TEST(DosAllocSharedMem, NamesLeftByAKilledProcessAreSweptByTheNextProcess)
{
    state_dir state;
    std::vector<std::string> stale = names_left_by_killed_holder(state);
    ASSERT_EQ(stale.size(), 2u) << "the holder reported no names or did not end by SIGKILL";
    ASSERT_EQ(sorted(state.entries("shm")), sorted(stale)) << "SIGKILL leaves the names behind";

    EXPECT_CHILD_PASSED(in_child([&] {
        use_state_dir(state);
        PVOID base = nullptr;
        ASSERT_EQ(DosAllocSharedMem(&base, nullptr, page, committed_giveable), NO_ERROR);
        EXPECT_EQ(state.entries("shm"), std::vector<std::string>{name_of(base)});
        EXPECT_EQ(DosFreeMem(base), NO_ERROR);
        EXPECT_TRUE(state.entries("shm").empty());
    }));
}

TEST(DosAllocSharedMem, NamesOfALiveHolderAreNotSwept)
{
    state_dir state;
    int report[2], hold[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    std::fflush(nullptr);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(report[0]);
        close(hold[1]);
        use_state_dir(state);
        PVOID a = nullptr;
        if (DosAllocSharedMem(&a, nullptr, page, committed_giveable) != NO_ERROR) _exit(1);
        std::string name = name_of(a) + "\n";
        if (write(report[1], name.data(), name.size()) < 0) _exit(1);
        char byte;
        while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {}
        _exit(DosFreeMem(a) == NO_ERROR ? 0 : 3);
    }
    close(report[1]);
    close(hold[0]);
    std::string name = read_some(report[0], 9).substr(0, 8);
    close(report[0]);

    EXPECT_CHILD_PASSED(in_child([&] {
        use_state_dir(state);
        PVOID base = nullptr;
        ASSERT_EQ(DosAllocSharedMem(&base, nullptr, page, committed_giveable), NO_ERROR);
        EXPECT_NE(name_of(base), name);
        EXPECT_EQ(sorted(state.entries("shm")), sorted({name, name_of(base)}));
        EXPECT_EQ(DosFreeMem(base), NO_ERROR);
    }));
    close(hold[1]);
    ending e = wait_for(holder);
    EXPECT_TRUE(e.exited && e.code == 0) << "holder " << describe(e);
    EXPECT_TRUE(state.entries("shm").empty());
}

// Every process maps a shared object in full, so what an untouched page costs matters: the
// design measured 12 kB for 3 written pages of a 64 MiB object.
TEST(DosAllocSharedMem, ThreeWrittenPagesOfA64MiBObjectCostWellUnderOneMiB)
{
    state_dir state;
    EXPECT_CHILD_PASSED(in_child([&] {
        use_state_dir(state);
        PVOID warm = nullptr; // the state directory and the layer's first-use work, done beforehand
        ASSERT_EQ(DosAllocSharedMem(&warm, nullptr, page, committed_giveable), NO_ERROR);
        ASSERT_EQ(DosFreeMem(warm), NO_ERROR);
        long before = resident_pages();
        ASSERT_GT(before, 0);
        PVOID base = nullptr;
        ASSERT_EQ(DosAllocSharedMem(&base, nullptr, fetch_object_size, uncommitted_gettable), NO_ERROR);
        for (std::size_t offset : {std::size_t{0}, std::size_t{0x2000000}, std::size_t{fetch_object_size - page}}) {
            ASSERT_EQ(DosSetMem(byte_at(base, offset), page, commit_default), NO_ERROR);
            std::memset(byte_at(base, offset), 'r', page);
        }
        long after = resident_pages();
        long grown = (after - before) * 4096;
        EXPECT_LT(grown, 1024 * 1024) << "resident memory grew by " << grown << " bytes";
        EXPECT_EQ(DosFreeMem(base), NO_ERROR);
    }));
}

int main(int argc, char** argv) { return role_or_tests_main(argc, argv, {{"get_and_write", role_get_and_write}}); }
