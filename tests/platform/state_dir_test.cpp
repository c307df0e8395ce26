// The state directory: where it is, what the layer makes in it, and which directories it
// refuses to use because someone else could read or replace the clipboard through them.
#include "forked_child.hpp"
#include "memory.hpp"
#include "platform_internal.hpp"
#include "pm_clipboard.hpp"
#include "queues.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <grp.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace test_support;

namespace {
// The other user of these tests: it owns the directories the layer must refuse, and it is the user
// the child of the fallback test becomes.
constexpr uid_t nobody = 65534;
// Committed from the start, so a test can copy its text into the block at once, with no DosSetMem
// in between.
constexpr ULONG giveable = PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_GIVEABLE;

// Every call that needs the state directory, with the memory call first: the directory is
// checked once per process, and the first call is the one that checks it.
void report_access(const reporter& report)
{
    PVOID block = nullptr;
    // The two Dos calls report 0 for success while WinInitialize reports 0 for failure, so a
    // refused directory shows as non-zero for "alloc" and "queue" but as 0 for "hab after".
    report("alloc", DosAllocSharedMem(&block, nullptr, 4096, giveable));
    HQUEUE hq;
    report("queue", DosCreateQueue(&hq, QUE_FIFO | QUE_CONVERT_ADDRESS, "\\QUEUES\\ZT\\CLIPBOARD"));
    report("hab after", WinInitialize(0));
}

// Gives the entries without "." and "..". A path that cannot be opened gives an empty list, just
// like an empty directory, and opendir follows a symbolic link, so asking for a link lists what
// lies behind it.
std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Looks with lstat, so a symbolic link is judged as itself and not as its target. On failure the
// result is 01000000, which lies outside the mask 07777 and so can equal no expected mode; the two
// flags are then left as the caller set them.
unsigned mode_of(const std::string& path, bool* is_dir = nullptr, bool* is_file = nullptr)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 01000000;
    if (is_dir) *is_dir = S_ISDIR(st.st_mode);
    if (is_file) *is_file = S_ISREG(st.st_mode);
    return st.st_mode & 07777;
}

bool is_root() { return geteuid() == 0; }
} // namespace

// Each row builds one bad directory, then two separate children meet it: one through
// WinInitialize, one through the memory call. They must be separate processes because the check is
// made once per process, and either entry point may be the first to need it.
TEST(StateDir, UnsafeDirectoriesAreRefused)
{
    struct row {
        const char* what;
        bool needs_root;
        // Makes the bad directory at path, which does not exist yet; scratch exists already and
        // holds the targets of links.
        std::function<void(const std::string& path, const std::string& scratch)> make;
        bool stays_empty; // nothing may be created in what was refused
    };
    const std::vector<row> rows = {
        {"a symbolic link to a private directory", false,
         [](const std::string& path, const std::string& scratch) {
             // The target is itself private, so the link is the one thing left to refuse.
             mkdir((scratch + "/real").c_str(), 0700);
             symlink((scratch + "/real").c_str(), path.c_str());
         },
         true},
        {"a regular file", false, [](const std::string& path, const std::string&) { write_file(path, "", 0600); }, false},
        {"mode 0755", false,
         [](const std::string& path, const std::string&) {
             // The mode is set by chmod because the umask cuts what mkdir is given: under umask
             // 077, mkdir with 0755 would make 0700, and the row would then test an acceptable
             // directory.
             mkdir(path.c_str(), 0700);
             chmod(path.c_str(), 0755);
         },
         true},
        {"mode 0770", false,
         [](const std::string& path, const std::string&) {
             mkdir(path.c_str(), 0700);
             chmod(path.c_str(), 0770);
         },
         true},
        {"owned by another user", true,
         [](const std::string& path, const std::string&) {
             mkdir(path.c_str(), 0700);
             if (chown(path.c_str(), nobody, nobody) != 0) std::perror("chown");
         },
         true},
        {"clipboard/ open to others", false,
         [](const std::string& path, const std::string&) {
             mkdir(path.c_str(), 0700);
             // From this row on the state directory itself is acceptable and one part inside it is
             // not. These rows leave stays_empty false, since the directory holds that part before
             // the layer ever looks.
             mkdir((path + "/clipboard").c_str(), 0700);
             chmod((path + "/clipboard").c_str(), 0755);
         },
         false},
        {"shm/ a symbolic link", false,
         [](const std::string& path, const std::string& scratch) {
             mkdir(path.c_str(), 0700);
             mkdir((scratch + "/elsewhere").c_str(), 0700);
             symlink((scratch + "/elsewhere").c_str(), (path + "/shm").c_str());
         },
         false},
        {"queues/ owned by another user", true,
         [](const std::string& path, const std::string&) {
             mkdir(path.c_str(), 0700);
             mkdir((path + "/queues").c_str(), 0700);
             if (chown((path + "/queues").c_str(), nobody, nobody) != 0) std::perror("chown");
         },
         false},
    };
    for (const row& row : rows) {
        SCOPED_TRACE(std::string("state directory: ") + row.what);
        // Without root the two ownership rows are passed over and the others still run, which a
        // GTEST_SKIP here would prevent.
        if (row.needs_root && !is_root()) continue;
        state_dir state;
        row.make(state.path(), state.scratch());
        child_outcome pm = run_child(state.path(), [](const reporter& report) {
            report("hab", WinInitialize(0));
            return 0;
        });
        ASSERT_TRUE(pm.exited_with(0)) << pm.summary();
        EXPECT_EQ(pm.number("hab"), 0);
        child_outcome dos = run_child(state.path(), [](const reporter& report) {
            report_access(report);
            return 0;
        });
        ASSERT_TRUE(dos.exited_with(0)) << dos.summary();
        EXPECT_NE(dos.number("alloc"), 0) << dos.summary();
        // A value of LLONG_MIN would satisfy the comparison with 0 above, so it is ruled out on
        // its own; otherwise it could pass for a refusal by the call.
        EXPECT_NE(dos.number("alloc"), LLONG_MIN) << dos.summary();
        EXPECT_NE(dos.number("queue"), 0) << dos.summary();
        // The refusal met by the memory call holds for the rest of the process: a later
        // WinInitialize fails too.
        EXPECT_EQ(dos.number("hab after"), 0) << dos.summary();
        if (row.stays_empty) {
            // For the row with the linked state directory this lists the link's target, so parts
            // made behind the link are found as well.
            EXPECT_TRUE(names_in(state.path()).empty()) << "the layer made parts inside a refused directory";
        }
        // Just the shm/ row makes this directory; in the other rows it cannot be opened and counts
        // as empty.
        EXPECT_TRUE(names_in(state.scratch() + "/elsewhere").empty());
    }
}

// A trailing slash or "." makes the kernel follow the last component even under O_NOFOLLOW, so
// each spelling of a link is its own case; the directory itself is taken however it is spelt.
TEST(StateDir, ASymbolicLinkIsRefusedHoweverItsPathIsSpelt)
{
    for (const char* tail : {"", "/", "//", "/.", "/./", "/.//", "/././"}) {
        state_dir state;
        const std::string real = state.scratch() + "/real", link = state.scratch() + "/link";
        ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
        ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
        // The link has to come first: its check needs the real directory still empty, and the run
        // on the real directory then fills it.
        for (const std::string& dir : {link, real}) {
            const std::string spelt = dir + tail;
            SCOPED_TRACE("VORLIX_RUNTIME_DIR=" + spelt);
            child_outcome r = run_child(spelt, [](const reporter& report) {
                report("hab", WinInitialize(0));
                return 0;
            });
            ASSERT_TRUE(r.exited_with(0)) << r.summary();
            if (dir == link) {
                EXPECT_EQ(r.number("hab"), 0) << "a link was taken";
                EXPECT_TRUE(names_in(real).empty()) << "the layer made parts behind a link";
            } else {
                EXPECT_NE(r.number("hab"), 0) << "the directory itself was refused";
                EXPECT_FALSE(names_in(real).empty());
            }
        }
    }
}

// Without VORLIX_RUNTIME_DIR and XDG_RUNTIME_DIR the state is /dev/shm/vorlix-<uid>, a name
// anyone can take first. An unprivileged user must refuse one that another user made.
TEST(StateDir, FallbackDirectoryMadeByAnotherUserIsRefused)
{
    if (!is_root()) GTEST_SKIP() << "needs root to act as two users";
    const std::string fallback = "/dev/shm/vorlix-" + std::to_string(nobody);
    // Made by root, so to the child, which runs as another user, it is a directory somebody else
    // took first.
    if (mkdir(fallback.c_str(), 0700) != 0) {
        struct stat st;
        // Left by an earlier run of this test: root's, private and empty.
        if (errno != EEXIST || lstat(fallback.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
            !names_in(fallback).empty())
            GTEST_SKIP() << fallback << " is in use";
    }
    // Declared after the skips above, so a directory that is in use is never removed. It also runs
    // when an assertion returns early, and rmdir leaves the directory alone if anything is in it.
    struct cleanup {
        std::string path;
        ~cleanup() { rmdir(path.c_str()); }
    } remove_after{fallback};
    child_outcome r = run_child("", [](const reporter& report) {
        unsetenv("VORLIX_RUNTIME_DIR");
        unsetenv("XDG_RUNTIME_DIR");
        // The order matters: groups and group ids go while the process is still root, because once
        // the user id is given up it may no longer change them. Real, effective and saved ids all
        // change, so root cannot be regained. A failure ends the child with 2, which the check for
        // exit code 0 catches.
        if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0)
            return 2;
        report("hab", WinInitialize(0));
        PVOID block = nullptr;
        report("alloc", DosAllocSharedMem(&block, nullptr, 4096, giveable));
        return 0;
    });
    ASSERT_TRUE(r.exited_with(0)) << r.summary();
    EXPECT_EQ(r.number("hab"), 0);
    EXPECT_NE(r.number("alloc"), 0);
    EXPECT_TRUE(names_in(fallback).empty());
}

TEST(StateDir, WhatTheLayerMakesIsPrivate)
{
    state_dir state;
    // The child must stay alive with its object and queue while the parent looks at their files:
    // "made" says that everything is in place, "go" lets the child end.
    channel made, go;
    forked_child c = fork_child(state.path(), [&](const reporter& report) {
        // Whatever the user's umask lets through, the layer's own modes must hold.
        umask(0);
        HAB hab = WinInitialize(0);
        report("hab", hab);
        report("open", WinOpenClipbrd(hab));
        PVOID text = nullptr, held = nullptr;
        report("alloc text", DosAllocSharedMem(&text, nullptr, 100, giveable));
        if (text) std::memcpy(text, "text", 5);
        report("set", WinSetClipbrdData(hab, static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(text)), CF_TEXT, CFI_POINTER));
        // This object is never handed to the clipboard, so its name is still in shm/ when the
        // parent looks. The text object was handed over and has no name there by then, hence the
        // count of one below.
        report("alloc held", DosAllocSharedMem(&held, nullptr, 0x4000000, PAG_READ | PAG_WRITE | OBJ_GETTABLE));
        HQUEUE hq;
        report("queue", DosCreateQueue(&hq, QUE_FIFO | QUE_CONVERT_ADDRESS, "\\QUEUES\\ZT\\CLIPBOARD"));
        made.send();
        // The limit lets the child end by itself if the parent's test returns before it sends.
        go.receive(std::chrono::milliseconds(20000));
        return 0;
    });
    ASSERT_TRUE(made.receive());
    const std::string root = state.path();
    struct expected {
        std::string path;
        bool directory;
        unsigned mode;
    };
    // The item's file is named by its format number, and CF_TEXT is 1. The queue's name is one
    // file name, backslashes included, since a backslash separates nothing in a Linux path.
    std::vector<expected> parts = {
        {root, true, 0700},
        {root + "/clipboard", true, 0700},
        {root + "/shm", true, 0700},
        {root + "/queues", true, 0700},
        {root + "/clipboard/1", false, 0600},
        {root + "/clipboard.lock", false, 0600},
        {root + "/queues/\\QUEUES\\ZT\\CLIPBOARD", false, 0600},
    };
    // The names in shm/ depend on where the object was placed, so they are read from the directory
    // and not written out in the table.
    for (const std::string& name : state.entries("shm")) parts.push_back({root + "/shm/" + name, false, 0600});
    EXPECT_EQ(state.entries("shm").size(), 1u) << "the held object's backing file";
    for (const expected& part : parts) {
        bool is_dir = false, is_file = false;
        unsigned mode = mode_of(part.path, &is_dir, &is_file);
        EXPECT_EQ(mode, part.mode) << part.path << " has mode 0" << std::oct << mode;
        EXPECT_TRUE(part.directory ? is_dir : is_file) << part.path;
    }
    go.send();
    child_outcome r = finish_child(c);
    ASSERT_TRUE(r.exited_with(0)) << r.summary();
    for (const char* step : {"alloc text", "alloc held", "queue"}) EXPECT_EQ(r.number(step), 0) << step << ": " << r.summary();
    for (const char* step : {"hab", "open", "set"}) EXPECT_NE(r.number(step), 0) << step << ": " << r.summary();
}

TEST(StateDir, WhereTheStateLives)
{
    enum class explicit_dir { unset, empty, set }; // VORLIX_RUNTIME_DIR
    struct row {
        const char* what;
        explicit_dir vorlix_runtime_dir;
        bool in_xdg; // where the item must land
    };
    const std::vector<row> rows = {
        {"XDG_RUNTIME_DIR alone", explicit_dir::unset, true},
        {"VORLIX_RUNTIME_DIR empty", explicit_dir::empty, true},
        {"both set", explicit_dir::set, false},
    };
    for (const row& row : rows) {
        SCOPED_TRACE(row.what);
        state_dir state;
        const std::string xdg = state.scratch() + "/xdg";
        ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
        child_outcome r = run_child("", [&](const reporter& report) {
            setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
            // Each of the three cases sets or unsets the variable in the child itself, so the
            // outcome does not rest on what the child inherited.
            if (row.vorlix_runtime_dir == explicit_dir::set) setenv("VORLIX_RUNTIME_DIR", state.path().c_str(), 1);
            if (row.vorlix_runtime_dir == explicit_dir::empty) setenv("VORLIX_RUNTIME_DIR", "", 1);
            if (row.vorlix_runtime_dir == explicit_dir::unset) unsetenv("VORLIX_RUNTIME_DIR");
            HAB hab = WinInitialize(0);
            report("hab", hab);
            report("open", WinOpenClipbrd(hab));
            PVOID text = nullptr;
            report("alloc", DosAllocSharedMem(&text, nullptr, 4, giveable));
            if (text) std::memcpy(text, "xdg", 4);
            report("set", WinSetClipbrdData(hab, static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(text)), CF_TEXT, CFI_POINTER));
            return 0;
        });
        ASSERT_TRUE(r.exited_with(0)) << r.summary();
        EXPECT_NE(r.number("set"), 0) << r.summary();
        // Under XDG_RUNTIME_DIR the state goes into a subdirectory "vorlix", whereas
        // VORLIX_RUNTIME_DIR names the state directory itself. Both places are checked below, so
        // an item that landed in both would fail the row.
        const std::string in_xdg = xdg + "/vorlix/clipboard/1";
        const std::string in_explicit = state.path() + "/clipboard/1";
        EXPECT_EQ(access(in_xdg.c_str(), F_OK) == 0, row.in_xdg) << in_xdg;
        EXPECT_EQ(access(in_explicit.c_str(), F_OK) == 0, !row.in_xdg) << in_explicit;
        if (row.in_xdg) {
            // The length 4 takes in the terminating zero: the item is the whole 4-byte object, and
            // a plain "xdg" would compare as 3 bytes.
            EXPECT_EQ(read_file(in_xdg), std::string("xdg", 4));
            EXPECT_EQ(mode_of(xdg + "/vorlix"), 0700u);
        }
    }
}

#ifdef VORLIX_TEST_SEAM
namespace {
// What clears in other processes do to clipboard/ at each step of the opening, for the test
// below: "aside" moves it aside as a clear's rename does, "made" makes it anew as a clear ends.
std::map<std::string, std::vector<std::string>> clears_at;
std::string clears_root;

// Called with the name of the step about to happen. It gets nothing else, so the actions and the
// directory come from the two globals above. A step without an entry gets an empty list and passes
// undisturbed; an entry is not used up, so its actions run again if the step comes again.
void clear_elsewhere(const char* step)
{
    for (const std::string& action : clears_at[step]) {
        std::string clipboard = clears_root + "/clipboard", aside = clears_root + "/clipboard.old";
        if (action == "aside") {
            ::rmdir(aside.c_str());
            ::rename(clipboard.c_str(), aside.c_str());
        } else {
            ::mkdir(clipboard.c_str(), 0700);
        }
    }
}
} // namespace

// A clear under way in another process moves clipboard/ aside and makes it anew, between any
// two steps of this process's opening of the state directory, and two clears in a row may do
// it twice: none of that is a fault of the directory, and the run goes on with its clipboard.
TEST(StateDir, AClearUnderWayElsewhereNeverFailsTheOpening)
{
    struct row {
        const char* what;
        std::map<std::string, std::vector<std::string>> clears; // step: what happens just before it
    };
    // In the third row, for instance, the look finds no clipboard/, but another process has made
    // it by the time ours tries, so the attempt meets an existing directory. The fourth row goes
    // on from there and takes it away again just before the second look.
    const row rows[] = {
        {"moved aside before the look", {{"clipboard: look", {"aside"}}}},
        {"a whole clear before the look", {{"clipboard: look", {"aside", "made"}}}},
        {"made anew before ours is made", {{"clipboard: look", {"aside"}}, {"clipboard: make", {"made"}}}},
        {"a second clear before the second look",
         {{"clipboard: look", {"aside"}}, {"clipboard: make", {"made"}}, {"clipboard: look again", {"aside"}}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        state_dir state;
        ASSERT_EQ(::mkdir(state.path().c_str(), 0700), 0);
        // clipboard/ has to exist beforehand, or "aside" would have nothing to move.
        ASSERT_EQ(::mkdir((state.path() + "/clipboard").c_str(), 0700), 0);
        child_outcome c = run_child(state.path(), [&](const reporter& report) {
            // Set in the child, after the fork, so one row's actions never reach the parent or the
            // next row.
            clears_at = r.clears;
            clears_root = state.path();
            // The hook is in place for WinInitialize alone, which opens the directory; the calls
            // after it run undisturbed and show that the clipboard works.
            plat_test_step = clear_elsewhere;
            HAB hab = WinInitialize(0);
            plat_test_step = nullptr;
            report("hab", hab);
            PVOID block = nullptr;
            report("alloc", DosAllocSharedMem(&block, nullptr, 4096, giveable));
            std::memcpy(block, "after\0", 6);
            report("open", WinOpenClipbrd(hab));
            report("set", WinSetClipbrdData(hab, static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(block)), CF_TEXT,
                                            CFI_POINTER));
            return 0;
        });
        ASSERT_TRUE(c.exited_with(0)) << c.summary();
        EXPECT_NE(c.number("hab"), 0) << "WinInitialize failed while a clear was under way";
        EXPECT_EQ(c.number("alloc"), 0);
        EXPECT_NE(c.number("set"), 0);
        // The object is 4096 bytes, so just the six that were written are compared. A missing item
        // becomes an empty string and fails the comparison.
        EXPECT_EQ(state.item(1).value_or("").substr(0, 6), std::string("after\0", 6));
    }
}
#endif
