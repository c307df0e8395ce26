// The clipboard store behind the PM calls: clipboard/<format> holds exactly an item's bytes,
// one process at a time has it open, and no end of a process leaves an item torn.
#include "forked_child.hpp"
#include "memory.hpp"
#include "pm_clipboard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <random>
#include <string>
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
