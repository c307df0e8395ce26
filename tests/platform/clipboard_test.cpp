// The clipboard store behind the PM calls: clipboard/<format> holds exactly an item's bytes,
// one process at a time has it open, and no end of a process leaves an item torn.
#include "forked_child.hpp"
#include "memory.hpp"
#include "desktop.hpp"
#include "platform_internal.hpp"
#include "pm_clipboard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

using namespace test_support;

namespace {
constexpr ULONG giveable = PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_GIVEABLE; // 0x213

// A text block of size bytes, distinct for every seed, ending with its NUL.
std::string text_block(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 1 < size; ++i) bytes[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
    return bytes;
}

// In a child: a giveable block holding bytes, made the CF_TEXT item. Reports each step.
bool set_text(HAB hab, const std::string& bytes, const reporter& report)
{
    PVOID block = nullptr;
    APIRET rc = DosAllocSharedMem(&block, nullptr, static_cast<ULONG>(bytes.size()), giveable);
    report("alloc", rc);
    if (rc != NO_ERROR) return false;
    std::memcpy(block, bytes.data(), bytes.size());
    BOOL set = WinSetClipbrdData(hab, static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(block)), CF_TEXT, CFI_POINTER);
    report("set", set);
    return set;
}

const char* at(ULONG address) { return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(address)); }

// The names in the state directory itself, sorted.
std::vector<std::string> top_level(const state_dir& state)
{
    std::vector<std::string> names = state.entries("");
    std::sort(names.begin(), names.end());
    return names;
}

const std::vector<std::string> store_layout = {"clipboard", "clipboard.lock", "queues", "shm"};

// A child that empties the clipboard and reports whether it could.
child_outcome empty_clipboard(const state_dir& state)
{
    return run_child(state.path(), [](const reporter& report) {
        HAB hab = WinInitialize(0);
        report("open", WinOpenClipbrd(hab));
        report("empty", WinEmptyClipbrd(hab));
        return 0;
    });
}

// A child that sets the text and reports whether it could.
child_outcome set_clipboard_text(const state_dir& state, const std::string& bytes)
{
    return run_child(state.path(), [&](const reporter& report) {
        HAB hab = WinInitialize(0);
        report("open", WinOpenClipbrd(hab));
        set_text(hab, bytes, report);
        return 0;
    });
}

// A state directory on tmpfs, where a fault on a hole of a file allocates it; null when the
// machine has no tmpfs at /dev/shm.
std::unique_ptr<state_dir> state_dir_on_tmpfs()
{
    struct statfs fs;
    if (statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC || access("/dev/shm", W_OK) != 0) return nullptr;
    const char* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    setenv("TMPDIR", "/dev/shm", 1);
    auto state = std::make_unique<state_dir>();
    if (old) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    return state;
}

long long blocks_of(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) : -1;
}
} // namespace

TEST(Clipboard, FormatInfoTellsWhetherAnItemExistsWithoutAnOpenClipboard)
{
    state_dir state;
    auto probe = [&] {
        return run_child(state.path(), [](const reporter& report) {
            HAB hab = WinInitialize(0);
            report("hab", hab);
            ULONG info = 0;
            report("text", WinQueryClipbrdFmtInfo(hab, CF_TEXT, &info));
            report("format 7", WinQueryClipbrdFmtInfo(hab, 7, &info));
            return 0;
        });
    };
    child_outcome empty = probe();
    ASSERT_TRUE(empty.exited_with(0)) << empty.summary();
    EXPECT_NE(empty.number("hab"), 0);
    EXPECT_EQ(empty.number("text"), 0);
    EXPECT_EQ(empty.number("format 7"), 0);

    state.set_item("other", 7);
    child_outcome other = probe();
    EXPECT_EQ(other.number("text"), 0) << other.summary();
    EXPECT_NE(other.number("format 7"), 0) << other.summary();

    state.set_item("", 1);
    child_outcome text = probe();
    EXPECT_NE(text.number("text"), 0) << "an empty text is still a text item; " << text.summary();
}

TEST(Clipboard, CallsThatNeedTheClipboardOpenFailWhenThisProcessHasNotOpenedIt)
{
    state_dir state;
    state.set_item("old text", 1);
    child_outcome r = run_child(state.path(), [](const reporter& report) {
        HAB hab = WinInitialize(0);
        PVOID block = nullptr;
        report("alloc", DosAllocSharedMem(&block, nullptr, 4, giveable));
        std::memcpy(block, "new", 4);
        auto address = static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(block));
        auto attempt = [&](const std::string& when) {
            report(when + " empty", WinEmptyClipbrd(hab));
            report(when + " set", WinSetClipbrdData(hab, address, CF_TEXT, CFI_POINTER));
            report(when + " query", WinQueryClipbrdData(hab, CF_TEXT));
            report(when + " close", WinCloseClipbrd(hab));
        };
        attempt("never opened");
        report("open", WinOpenClipbrd(hab));
        report("close", WinCloseClipbrd(hab));
        attempt("closed again");
        return 0;
    });
    ASSERT_TRUE(r.exited_with(0)) << r.summary();
    EXPECT_EQ(r.number("alloc"), 0);
    EXPECT_NE(r.number("open"), 0);
    EXPECT_NE(r.number("close"), 0);
    for (const char* when : {"never opened", "closed again"})
        for (const char* call : {"empty", "set", "query", "close"})
            EXPECT_EQ(r.number(std::string(when) + " " + call), 0) << when << " " << call;
    EXPECT_EQ(state.item(1), "old text");
}

TEST(Clipboard, SetTextHoldsExactlyTheBlockAndOutlivesItsProcess)
{
    for (std::size_t size : {std::size_t{1}, std::size_t{13}, std::size_t{4096}, std::size_t{5000}, std::size_t{1} << 20}) {
        SCOPED_TRACE("block of " + std::to_string(size) + " bytes");
        state_dir state;
        state.set_item("the old text\n", 1);
        const std::string bytes = text_block(size, static_cast<unsigned>(size));
        child_outcome w = run_child(state.path(), [&](const reporter& report) {
            HAB hab = WinInitialize(0);
            report("open", WinOpenClipbrd(hab));
            set_text(hab, bytes, report);
            return 0;
        });
        ASSERT_TRUE(w.exited_with(0)) << w.summary();
        EXPECT_EQ(w.number("alloc"), 0);
        EXPECT_NE(w.number("set"), 0);
        std::optional<std::string> item = state.item(1);
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(item->size(), size);
        EXPECT_TRUE(*item == bytes) << "clipboard/1 differs from the block";
        EXPECT_TRUE(state.entries("shm").empty()) << "the given block left a name in shm/";

        child_outcome r = run_child(state.path(), [&](const reporter& report) {
            HAB hab = WinInitialize(0);
            report("open", WinOpenClipbrd(hab));
            ULONG address = WinQueryClipbrdData(hab, CF_TEXT);
            report("query", address);
            if (address) report("same", std::memcmp(at(address), bytes.data(), bytes.size()) == 0);
            return 0;
        });
        EXPECT_NE(r.number("query"), 0) << r.summary();
        EXPECT_EQ(r.number("same"), 1) << r.summary();
    }
}

TEST(Clipboard, SetKeepsOtherFormatsAndEmptyRemovesEveryItem)
{
    state_dir state;
    state.set_item("old text", 1);
    state.set_item("bitmap bytes", 7);
    child_outcome set = run_child(state.path(), [](const reporter& report) {
        HAB hab = WinInitialize(0);
        report("open", WinOpenClipbrd(hab));
        set_text(hab, std::string("new text", 9), report);
        return 0;
    });
    ASSERT_TRUE(set.exited_with(0)) << set.summary();
    EXPECT_EQ(state.item(1), std::string("new text", 9));
    EXPECT_EQ(state.item(7), "bitmap bytes");

    child_outcome empty = run_child(state.path(), [](const reporter& report) {
        HAB hab = WinInitialize(0);
        ULONG info;
        report("open", WinOpenClipbrd(hab));
        report("empty", WinEmptyClipbrd(hab));
        report("text after", WinQueryClipbrdFmtInfo(hab, CF_TEXT, &info));
        report("format 7 after", WinQueryClipbrdFmtInfo(hab, 7, &info));
        report("query after", WinQueryClipbrdData(hab, CF_TEXT));
        // The same process empties again after setting a new text.
        set_text(hab, std::string("newer", 6), report);
        report("text before second empty", WinQueryClipbrdFmtInfo(hab, CF_TEXT, &info));
        report("empty again", WinEmptyClipbrd(hab));
        report("text after second empty", WinQueryClipbrdFmtInfo(hab, CF_TEXT, &info));
        return 0;
    });
    ASSERT_TRUE(empty.exited_with(0)) << empty.summary();
    EXPECT_NE(empty.number("empty"), 0);
    EXPECT_EQ(empty.number("text after"), 0);
    EXPECT_EQ(empty.number("format 7 after"), 0);
    EXPECT_EQ(empty.number("query after"), 0);
    EXPECT_NE(empty.number("text before second empty"), 0);
    EXPECT_NE(empty.number("empty again"), 0);
    EXPECT_EQ(empty.number("text after second empty"), 0) << "the second empty left the new text";
    EXPECT_TRUE(state.entries("clipboard").empty());
}

// The store is a public format: an item may come without a final NUL, written by hand or by
// another program, and must still read as a text that ends.
TEST(Clipboard, ItemWithoutAFinalNulReadsAsIfOneFollowed)
{
    for (std::size_t size : {std::size_t{0}, std::size_t{13}, std::size_t{4095}, std::size_t{4096}, std::size_t{8192},
                             std::size_t{2} << 20}) {
        SCOPED_TRACE("item of " + std::to_string(size) + " bytes");
        state_dir state;
        const std::string bytes(size, 'x');
        state.set_item(bytes, 1);
        child_outcome r = run_child(state.path(), [&](const reporter& report) {
            HAB hab = WinInitialize(0);
            report("open", WinOpenClipbrd(hab));
            ULONG address = WinQueryClipbrdData(hab, CF_TEXT);
            report("query", address);
            if (address == 0) return 0;
            // Read through the 32-bit value, as a caller of the call must.
            const char* text = at(address);
            report("same", std::memcmp(text, bytes.data(), size) == 0);
            report("after", static_cast<unsigned char>(text[size]));
            report("length", std::strlen(text));
            return 0;
        });
        ASSERT_TRUE(r.exited_with(0)) << r.summary();
        EXPECT_NE(r.number("query"), 0);
        EXPECT_EQ(r.number("same"), 1);
        EXPECT_EQ(r.number("after"), 0);
        EXPECT_EQ(r.number("length"), static_cast<long long>(size));
    }
}

// B asks for the clipboard while A has it open: B waits until A closes it, ends, or is killed.
TEST(Clipboard, OpenWaitsWhileAnotherProcessHasTheClipboard)
{
    for (std::string release : {"close", "exit", "kill"}) {
        SCOPED_TRACE("A releases by " + release);
        state_dir state;
        channel a_holds, a_go, b_asking, b_opened;
        forked_child a = fork_child(state.path(), [&](const reporter& report) {
            HAB hab = WinInitialize(0);
            report("open", WinOpenClipbrd(hab));
            a_holds.send();
            std::optional<char> what = a_go.receive(std::chrono::milliseconds(20000));
            if (what == 'c') {
                report("close", WinCloseClipbrd(hab));
                // Stays alive: the close itself must let B in.
                a_go.receive(std::chrono::milliseconds(20000));
            }
            return 0;
        });
        ASSERT_TRUE(a_holds.receive());
        forked_child b = fork_child(state.path(), [&](const reporter& report) {
            HAB hab = WinInitialize(0);
            b_asking.send();
            BOOL opened = WinOpenClipbrd(hab);
            report("open", opened);
            b_opened.send(opened ? 'o' : 'f');
            return 0;
        });
        ASSERT_TRUE(b_asking.receive());
        EXPECT_FALSE(b_opened.receive(std::chrono::milliseconds(300))) << "B opened the clipboard while A held it";
        if (release == "close") a_go.send('c');
        if (release == "exit") a_go.send('x');
        if (release == "kill") kill(a.pid, SIGKILL);
        EXPECT_EQ(b_opened.receive(), 'o') << "B still waits after A let go";
        a_go.send('x');
        child_outcome ra = finish_child(a);
        child_outcome rb = finish_child(b);
        EXPECT_NE(ra.number("open"), 0) << ra.summary();
        if (release == "close") {
            EXPECT_NE(ra.number("close"), 0) << ra.summary();
        }
        EXPECT_TRUE(rb.exited_with(0)) << rb.summary();
    }
}

// A process killed at any moment around WinSetClipbrdData leaves the old text or the new one,
// whole: never part of one, never a mix.
TEST(Clipboard, KilledWriterLeavesTheOldTextOrTheNewOneWhole)
{
    constexpr std::size_t size = 4 << 20;
    // Every page carries the text's number, so a mix of two texts shows wherever it lies.
    auto big_text = [](unsigned seed) {
        std::string bytes(size, static_cast<char>('A' + seed % 26));
        for (std::size_t page = 0; page < size; page += 4096) std::memcpy(&bytes[page], &seed, sizeof seed);
        bytes.back() = '\0';
        return bytes;
    };
    state_dir state;
    std::string current = big_text(0);
    state.set_item(current, 1);
    std::mt19937 random(std::random_device{}());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    int iterations = 0, old_kept = 0, new_set = 0;
    for (unsigned i = 1; i <= 200 && std::chrono::steady_clock::now() < deadline; ++i) {
        const std::string next = big_text(i);
        channel ready;
        forked_child writer = fork_child(state.path(), [&](const reporter&) {
            HAB hab = WinInitialize(0);
            PVOID block = nullptr;
            if (hab == 0 || DosAllocSharedMem(&block, nullptr, size, giveable) != NO_ERROR) return 2;
            std::memcpy(block, next.data(), size);
            if (!WinOpenClipbrd(hab)) return 3;
            ready.send();
            BOOL set = WinSetClipbrdData(hab, static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(block)), CF_TEXT, CFI_POINTER);
            WinCloseClipbrd(hab);
            // Waits to be killed, so that a late kill still meets a live process.
            pause();
            return set ? 0 : 4;
        });
        // A quarter of the kills land anywhere from the start, the rest close around the set.
        if (random() % 4 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        } else {
            ASSERT_TRUE(ready.receive()) << "the writer never got the clipboard";
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
        }
        kill(writer.pid, SIGKILL);
        child_outcome r = finish_child(writer);
        ASSERT_TRUE(r.killed_by(SIGKILL)) << r.summary();
        std::optional<std::string> item = state.item(1);
        ASSERT_TRUE(item.has_value()) << "no text left after kill " << i;
        ASSERT_EQ(item->size(), size) << "a torn item after kill " << i;
        if (*item == next) {
            ++new_set;
            current = next;
        } else {
            ASSERT_TRUE(*item == current) << "an item that is neither the old text nor the new one after kill " << i;
            ++old_kept;
        }
        ++iterations;
    }
    EXPECT_GE(iterations, 20);
    RecordProperty("old_kept", old_kept);
    RecordProperty("new_set", new_set);
    std::printf("%d kills: the old text stayed %d times, the new one was set %d times\n", iterations, old_kept, new_set);
}

// A clear is one rename of the whole folder: whatever the folder holds, a directory among the
// items included, it goes whole, and nothing of it stays in the store.
TEST(Clipboard, EmptyTakesEveryItemWhateverTheFolderHolds)
{
    state_dir state;
    state.set_item("old text", 1);
    state.set_item("two", 2);
    ASSERT_EQ(::mkdir((state.path() + "/clipboard/3").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((state.path() + "/clipboard/3/inner").c_str(), 0700), 0);
    write_file(state.path() + "/clipboard/3/inner/file", "x", 0600);
    child_outcome r = empty_clipboard(state);
    ASSERT_TRUE(r.exited_with(0)) << r.summary();
    EXPECT_NE(r.number("empty"), 0) << r.summary();
    EXPECT_TRUE(state.entries("clipboard").empty()) << testing::PrintToString(state.entries("clipboard"));
    EXPECT_EQ(top_level(state), store_layout);
}

// A clear that cannot happen changes nothing: here what an earlier clear moved aside cannot be
// removed (it nests deeper than any removal goes), so the clear fails before its rename.
TEST(Clipboard, EmptyThatFailsLeavesEveryItem)
{
    state_dir state;
    state.set_item("old text", 1);
    state.set_item("two", 2);
    std::string deep = state.path() + "/clipboard.old";
    for (int level = 0; level < 12; ++level) {
        ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0) << deep;
        deep += "/d";
    }
    child_outcome r = empty_clipboard(state);
    ASSERT_TRUE(r.exited_with(0)) << r.summary();
    EXPECT_EQ(r.number("empty"), 0) << r.summary();
    EXPECT_EQ(state.item(1), "old text");
    EXPECT_EQ(state.item(2), "two");
}

// A clear killed after its rename leaves the old items aside and maybe no clipboard/ at all:
// the clipboard then reads as empty, and the next write or clear works and removes them.
TEST(Clipboard, WhatAKilledClearMovedAsideGoesWithTheNextChange)
{
    for (bool folder_made : {false, true}) {
        SCOPED_TRACE(folder_made ? "killed after the new folder" : "killed before the new folder");
        state_dir state;
        state.set_item(std::string("old text", 9), 1);
        channel started, go;
        // The writer has the store open already when the clear is killed, as a writer that
        // waited for the clear's lock has.
        forked_child writer = fork_child(state.path(), [&](const reporter& report) {
            HAB hab = WinInitialize(0);
            started.send();
            if (!go.receive(std::chrono::milliseconds(20000))) return 2;
            ULONG info;
            report("text", WinQueryClipbrdFmtInfo(hab, CF_TEXT, &info));
            report("open", WinOpenClipbrd(hab));
            report("query", WinQueryClipbrdData(hab, CF_TEXT));
            set_text(hab, std::string("new", 4), report);
            return 0;
        });
        ASSERT_TRUE(started.receive());
        ASSERT_EQ(::rename((state.path() + "/clipboard").c_str(), (state.path() + "/clipboard.old").c_str()), 0);
        if (folder_made) {
            ASSERT_EQ(::mkdir((state.path() + "/clipboard").c_str(), 0700), 0);
        }
        go.send();
        child_outcome r = finish_child(writer);
        ASSERT_TRUE(r.exited_with(0)) << r.summary();
        EXPECT_EQ(r.number("text"), 0) << r.summary();
        EXPECT_EQ(r.number("query"), 0) << r.summary();
        EXPECT_NE(r.number("set"), 0) << r.summary();
        EXPECT_EQ(state.item(1), std::string("new", 4));
        EXPECT_EQ(top_level(state), store_layout);

        ASSERT_EQ(::mkdir((state.path() + "/clipboard.old").c_str(), 0700), 0);
        write_file(state.path() + "/clipboard.old/1", "older", 0600);
        child_outcome e = empty_clipboard(state);
        EXPECT_NE(e.number("empty"), 0) << e.summary();
        EXPECT_EQ(top_level(state), store_layout);
        EXPECT_TRUE(state.entries("clipboard").empty());
    }
}

// A process that opened the store before another one cleared it still finds the texts set
// after the clear: nothing reaches the items through the folder that the clear moved aside.
TEST(Clipboard, AProcessThatStartedBeforeAClearSeesTheClipboardAfterIt)
{
    state_dir state;
    state.set_item(std::string("before", 7), 1);
    channel started, go;
    forked_child early = fork_child(state.path(), [&](const reporter& report) {
        HAB hab = WinInitialize(0);
        ULONG info;
        report("text at start", WinQueryClipbrdFmtInfo(hab, CF_TEXT, &info));
        started.send();
        if (!go.receive(std::chrono::milliseconds(20000))) return 2;
        report("text later", WinQueryClipbrdFmtInfo(hab, CF_TEXT, &info));
        report("open", WinOpenClipbrd(hab));
        ULONG address = WinQueryClipbrdData(hab, CF_TEXT);
        report("read", address ? std::string(at(address)) : "<none>");
        set_text(hab, std::string("from the early one", 19), report);
        return 0;
    });
    ASSERT_TRUE(started.receive());
    ASSERT_NE(empty_clipboard(state).number("empty"), 0);
    ASSERT_NE(set_clipboard_text(state, std::string("after", 6)).number("set"), 0);
    go.send();
    child_outcome r = finish_child(early);
    ASSERT_TRUE(r.exited_with(0)) << r.summary();
    EXPECT_NE(r.number("text at start"), 0);
    EXPECT_NE(r.number("text later"), 0) << r.summary();
    EXPECT_EQ(r.text("read"), "after");
    EXPECT_NE(r.number("set"), 0) << r.summary();
    EXPECT_EQ(state.item(1), std::string("from the early one", 19));
}

// Reading never changes an item: a sparse text on tmpfs keeps its holes (a fault on one would
// allocate it), and a view shows no more of a text than a fetch can take, so that the byte
// after those 64 MiB reads as the end of the text.
TEST(Clipboard, ReadingATextAllocatesNothingAndShowsAtMostWhatAFetchTakes)
{
    std::unique_ptr<state_dir> state = state_dir_on_tmpfs();
    if (!state) GTEST_SKIP() << "no tmpfs at /dev/shm";
    constexpr std::size_t fetch_capacity = 0x4000000;
    std::string item = state->path() + "/clipboard/1";

    state->set_item(std::string("hi\0", 3), 1);
    ASSERT_EQ(::truncate(item.c_str(), 256 << 20), 0);
    long long before = blocks_of(item);
    child_outcome sparse = run_child(state->path(), [](const reporter& report) {
        HAB hab = WinInitialize(0);
        report("open", WinOpenClipbrd(hab));
        ULONG address = WinQueryClipbrdData(hab, CF_TEXT);
        report("length", address ? static_cast<long long>(std::strlen(at(address))) : -1);
        return 0;
    });
    ASSERT_TRUE(sparse.exited_with(0)) << sparse.summary();
    EXPECT_EQ(sparse.number("length"), 2);
    EXPECT_EQ(blocks_of(item), before) << "the read allocated the item's holes";

    state->set_item(std::string(fetch_capacity + 8192, 'x'), 1);
    child_outcome big = run_child(state->path(), [&](const reporter& report) {
        HAB hab = WinInitialize(0);
        report("open", WinOpenClipbrd(hab));
        ULONG address = WinQueryClipbrdData(hab, CF_TEXT);
        if (address == 0) return 3;
        report("last shown", at(address)[fetch_capacity - 1]);
        report("after", at(address)[fetch_capacity]);
        return 0;
    });
    ASSERT_TRUE(big.exited_with(0)) << big.summary();
    EXPECT_EQ(big.number("last shown"), 'x');
    EXPECT_EQ(big.number("after"), 0) << "the view showed more than a fetch takes";
}

// A terminal in place of clipboard.lock (here bound over it, in a mount namespace of the child's
// own) must neither hang the open nor become the controlling terminal of a process that has none.
TEST(Clipboard, ATerminalInPlaceOfTheLockDoesNotBecomeOurs)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string terminal = ptsname(master);
    state_dir state;
    state.set_item("text", 1);
    std::string lock = state.path() + "/clipboard.lock";
    write_file(lock, "", 0600);
    child_outcome r = run_child(state.path(), [&](const reporter& report) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(terminal.c_str(), lock.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 77;
        if (setsid() < 0) return 2; // a session leader with no controlling terminal
        HAB hab = WinInitialize(0);
        report("open", WinOpenClipbrd(hab));
        int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
        report("controlling terminal", tty >= 0);
        return 0;
    });
    ::close(master);
    if (r.exited_with(77)) GTEST_SKIP() << "no mount namespace of our own here";
    ASSERT_TRUE(r.exited_with(0)) << r.summary();
    EXPECT_NE(r.number("open"), 0) << r.summary();
    EXPECT_EQ(r.number("controlling terminal"), 0);
}

// The record that tells our owner its role: what the offer encodes decodes back whole, and
// nothing else decodes, however short or odd. Each value sits alone in a heap block of its own
// size, so a decoder that reads past its end is caught by AddressSanitizer.
TEST(OwnerRole, OnlyAWholeRecordDecodes)
{
    for (plat_desktop_kind desktop : {plat_desktop_kind::x11, plat_desktop_kind::wayland}) {
        plat_owner_role role = {desktop, 12345, 987654321, "fd00:1a2b"};
        char encoded[plat_owner_role_size];
        ASSERT_TRUE(plat_encode_owner_role(role, encoded));
        plat_owner_role back = {};
        ASSERT_TRUE(plat_decode_owner_role(encoded, &back)) << encoded;
        EXPECT_EQ(back.desktop, desktop);
        EXPECT_EQ(back.length, 12345u);
        EXPECT_EQ(back.confirm_by, 987654321);
        EXPECT_STREQ(back.tag, "fd00:1a2b");
    }
    const std::string too_long_tag = "x11:1:2:" + std::string(30, 'a') + ":" + std::string(30, 'b');
    for (const std::string value : {"", "w", "x11", "x11:", "wayland", "wayland:5", "x11:5", "x11:5:", "x11:5:100",
                                     "x11:5:100:", "x11:5:100:ab", "x11:5:100:ab:", "x11:5:100::cd", "x11:5:100:ab:cd:ef",
                                     "x11:5:100:AB:CD", "x11:5:100:ab:cd ", "x11:-5:100:ab:cd", "x11:+5:100:ab:cd",
                                     "x11: 5:100:ab:cd", "x11:5:-100:ab:cd", "x11:2147483648:100:ab:cd",
                                     "x11:5:99999999999999999999:ab:cd", "X11:5:100:ab:cd", "none:5:100:ab:cd",
                                     "x11:5:100:ab:cd\n", too_long_tag.c_str()}) {
        SCOPED_TRACE(value);
        std::unique_ptr<char[]> alone(new char[value.size() + 1]);
        std::memcpy(alone.get(), value.c_str(), value.size() + 1);
        plat_owner_role role = {};
        EXPECT_FALSE(plat_decode_owner_role(alone.get(), &role));
    }
    plat_owner_role none = {plat_desktop_kind::none, 1, 2, "ab:cd"};
    plat_owner_role bad_tag = {plat_desktop_kind::x11, 1, 2, "ab"};
    plat_owner_role too_long = {plat_desktop_kind::x11, 0x80000000u, 2, "ab:cd"};
    char out[plat_owner_role_size];
    EXPECT_FALSE(plat_encode_owner_role(none, out));
    EXPECT_FALSE(plat_encode_owner_role(bad_tag, out));
    EXPECT_FALSE(plat_encode_owner_role(too_long, out));
}

// The selection and the secret mark travel in the record too, and only their own names decode.
TEST(OwnerRole, TheSelectionAndTheSecretMarkDecodeBack)
{
    for (plat_selection_kind selection : {plat_selection_kind::clipboard, plat_selection_kind::primary})
        for (bool secret : {false, true}) {
            plat_owner_role role = {plat_desktop_kind::wayland, 7, 99, "ab:cd", selection, secret};
            char encoded[plat_owner_role_size];
            ASSERT_TRUE(plat_encode_owner_role(role, encoded));
            plat_owner_role back = {};
            ASSERT_TRUE(plat_decode_owner_role(encoded, &back)) << encoded;
            EXPECT_EQ(back.selection, selection) << encoded;
            EXPECT_EQ(back.secret, secret) << encoded;
            EXPECT_STREQ(back.tag, "ab:cd");
        }
    // The longest record of all fits.
    plat_owner_role longest = {plat_desktop_kind::wayland, 0x7FFFFFFF, 0x7FFFFFFFFFFFFFFF, {}, plat_selection_kind::clipboard, true,
                               0x7FFFFFFFFFFFFFFF};
    std::string tag = std::string(23, 'f') + ":" + std::string(23, 'e');
    std::memcpy(longest.tag, tag.c_str(), tag.size() + 1);
    char out[plat_owner_role_size];
    EXPECT_TRUE(plat_encode_owner_role(longest, out));
    for (const std::string value :
         {"x11:5:100:ab:cd", "x11:5:100:ab:cd:", "x11:5:100:ab:cd:primary", "x11:5:100:ab:cd:primary:",
          "x11:5:100:ab:cd:Primary:plain", "x11:5:100:ab:cd:secondary:plain", "x11:5:100:ab:cd:clipboard:Secret",
          "x11:5:100:ab:cd:clipboard:secret:", "x11:5:100:ab:cd:clipboard:plain ", "x11:5:100:ab:cd:clipboard:plainer",
          "x11:5:100:ab:cd:clipboard", "x11:5:100:ab:cd::plain", "x11:5:100:ab::clipboard:plain"}) {
        SCOPED_TRACE(value);
        std::unique_ptr<char[]> alone(new char[value.size() + 1]);
        std::memcpy(alone.get(), value.c_str(), value.size() + 1);
        plat_owner_role role = {};
        EXPECT_FALSE(plat_decode_owner_role(alone.get(), &role));
    }
}

// The clear time travels last; a clearer (no desktop) names what it clears, store or tmux,
// and is no clearer without a clear time.
TEST(OwnerRole, TheClearTimeAndTheClearersKindDecodeBack)
{
    struct row {
        plat_desktop_kind desktop;
        plat_mirror_kind mirror;
        plat_deadline clear_at;
        const char* kind;
    };
    for (const row& r : {row{plat_desktop_kind::x11, plat_mirror_kind::none, 0, "x11:"},
                         row{plat_desktop_kind::wayland, plat_mirror_kind::none, 4500, "wayland:"},
                         row{plat_desktop_kind::none, plat_mirror_kind::none, 4500, "store:"},
                         row{plat_desktop_kind::none, plat_mirror_kind::tmux, 0x7FFFFFFFFFFFFFFF, "tmux:"}}) {
        plat_owner_role role = {r.desktop, 3, 99, "ab:cd", plat_selection_kind::primary, true, r.clear_at, r.mirror};
        char encoded[plat_owner_role_size];
        ASSERT_TRUE(plat_encode_owner_role(role, encoded)) << r.kind;
        EXPECT_EQ(std::strncmp(encoded, r.kind, std::strlen(r.kind)), 0) << encoded;
        plat_owner_role back = {};
        ASSERT_TRUE(plat_decode_owner_role(encoded, &back)) << encoded;
        EXPECT_EQ(back.desktop, r.desktop);
        EXPECT_EQ(back.mirror, r.mirror);
        EXPECT_EQ(back.clear_at, r.clear_at);
        EXPECT_EQ(back.selection, plat_selection_kind::primary);
    }
    plat_owner_role no_time = {plat_desktop_kind::none, 0, 99, "ab:cd"};
    char out[plat_owner_role_size];
    EXPECT_FALSE(plat_encode_owner_role(no_time, out));
    for (const std::string value : {"store:0:100:ab:cd:clipboard:plain:0", "store:0:100:ab:cd:clipboard:plain",
                                    "x11:5:100:ab:cd:clipboard:plain:", "x11:5:100:ab:cd:clipboard:plain:-1",
                                    "x11:5:100:ab:cd:clipboard:plain:1:", "x11:5:100:ab:cd:clipboard:plain:1 ",
                                    "x11:5:100:ab:cd:clipboard:plain:9223372036854775808", "Store:0:100:ab:cd:clipboard:plain:1",
                                    "osc52:0:100:ab:cd:clipboard:plain:1"}) {
        SCOPED_TRACE(value);
        std::unique_ptr<char[]> alone(new char[value.size() + 1]);
        std::memcpy(alone.get(), value.c_str(), value.size() + 1);
        plat_owner_role role = {};
        EXPECT_FALSE(plat_decode_owner_role(alone.get(), &role));
    }
}

#ifdef VORLIX_TEST_SEAM
// A clear sets the items aside before it clears the desktop; a run that a signal ends during
// that wait has not cleared anything, and its items are back where they were.
TEST(Clipboard, AClearEndedByASignalMidwayPutsTheItemsBack)
{
    state_dir state;
    state.set_item(std::string("kept\0", 5), 1);
    state.set_item("two", 2);
    child_outcome r = run_child(state.path(), [](const reporter& report) {
        HAB hab = WinInitialize(0);
        report("open", WinOpenClipbrd(hab));
        plat_test_step = [](const char* step) {
            if (std::strcmp(step, "WinEmptyClipbrd: items aside") == 0) ::kill(::getpid(), SIGTERM);
        };
        report("empty", WinEmptyClipbrd(hab));
        return 0;
    });
    EXPECT_TRUE(r.killed_by(SIGTERM)) << r.summary();
    EXPECT_EQ(r.text("empty"), "<not reported>");
    EXPECT_EQ(state.item(1), std::string("kept\0", 5));
    EXPECT_EQ(state.item(2), "two");
    EXPECT_EQ(top_level(state), store_layout);
}
#endif
