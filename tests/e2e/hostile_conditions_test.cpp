// Runs under conditions a hostile user or machine sets up: closed streams, resource limits,
// locks held by someone else, stores too small. Each must end in a failure line or in success,
// never in a death by signal, a hang, or a clipboard that cannot be read back.
#include "desktop.hpp"
#include "e2e_runs.hpp"
#include "forked_child.hpp"
#include "xvfb.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <csignal>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>

using namespace test_support;
using namespace e2e_runs;

namespace {

std::string describe(const run_result& r)
{
    return "status " + std::to_string(r.exit_code) + " signal " + std::to_string(r.signal) +
           (r.timed_out ? " (timed out)" : "") + ", stderr: " + r.err;
}

// A standard output that is closed takes no byte, not even none: the run must say so, whatever
// the length of what it had to write.
TEST(ClosedOutput, EveryWriteToItFailsWhateverItsLength)
{
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::string stored; // clipboard/1 before the run, when not empty
        std::string input;
    };
    const row rows[] = {
        {"read of an empty text", {"-r"}, std::string("\0", 1), ""},
        {"read of a one-byte text", {"-r"}, std::string("x\0", 2), ""},
        {"echo of a lone NUL", {"-we"}, std::string("old\0", 4), std::string("\0", 1)},
        {"echo of one byte", {"-we"}, std::string("old\0", 4), "y"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        state_dir state;
        state.set_item(r.stored, 1);
        std::vector<std::string> argv = {vorlix_path()};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        run_result result = run(argv, state, {.input = r.input, .stdout_kind = stream_kind::closed});
        EXPECT_EQ(result.exit_code, 1) << describe(result);
        EXPECT_EQ(result.err, fail_line(vorlix_path(), "error 6 on DosWrite"));
        EXPECT_EQ(state.item(1), r.stored) << "a failed run changed the clipboard";
        expect_clean(state);
    }
}

// Whether /proc/locks shows pid waiting for a lock.
bool waits_for_a_lock(int pid)
{
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") == std::string::npos) continue;
        std::istringstream fields(line.substr(line.find("->") + 2));
        std::string kind, advisory, mode;
        int holder = 0;
        if (fields >> kind >> advisory >> mode >> holder && holder == pid) return true;
    }
    return false;
}

// Another process holds a lock that the run needs: a terminating signal still ends the run at
// once, by that signal, with its queue name and objects given back and the clipboard unchanged.
TEST(LockHeldElsewhere, ATerminatingSignalEndsTheWaitAtOnce)
{
    struct row {
        const char* lock; // in the state directory
        const char* option;
        int sig;
    };
    const row rows[] = {
        {"shm", "-w", SIGTERM},           {"shm", "-a", SIGINT},           {"shm", "-r", SIGHUP},
        {"shm", "-c", SIGQUIT},           {"clipboard.lock", "-w", SIGTERM}, {"clipboard.lock", "-c", SIGINT},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.option) + " waiting for " + r.lock + ", signal " + std::to_string(r.sig));
        state_dir state;
        ASSERT_EQ(run({vorlix_path(), "-w"}, state, {.input = "old"}).exit_code, 0);
        int held = ::open((state.path() + "/" + r.lock).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        child c = start({vorlix_path(), r.option}, state);
        ASSERT_EQ(::write(c.stdin_fd, "new", 3), 3);
        ::close(c.stdin_fd);
        c.stdin_fd = -1;
        bool waiting = wait_until([&] { return waits_for_a_lock(c.pid); });
        auto signalled = std::chrono::steady_clock::now();
        ::kill(c.pid, r.sig);
        bool ended = wait_until(
            [&] {
                siginfo_t info = {};
                return waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                       info.si_pid == c.pid;
            },
            std::chrono::milliseconds(3000));
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
        ::close(held);
        run_result result = finish(c);
        EXPECT_TRUE(waiting) << "the run never waited for the lock";
        EXPECT_TRUE(ended) << "the run still waited " << took.count() << " ms after the signal";
        EXPECT_LT(took.count(), 1000);
        EXPECT_EQ(result.signal, r.sig) << describe(result);
        EXPECT_EQ(state.item(1), std::string("old\0", 4));
        expect_clean(state);
        EXPECT_EQ(run({vorlix_path(), "-r"}, state, {.stdin_kind = stream_kind::null}).out, "old");
    }
}

// vorlix run under a file-size limit of blocks KiB, as `ulimit -f blocks` sets it.
run_result run_limited(int blocks, const std::vector<std::string>& args, const state_dir& state,
                       const run_options& options = {})
{
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -f " + std::to_string(blocks) + " && exec \"$0\" \"$@\"",
                                     vorlix_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, state, options);
}

// A file-size limit is a failure of the call that meets it, never a death by SIGXFSZ, and a text
// within the limit is not refused because an object it passes through is larger.
TEST(FileSizeLimit, FailsTheRunThatPassesItAndNoOther)
{
    const std::string small = "old\0"s, large = std::string(2 << 20, 'z') + '\0';
    struct row {
        const char* what;
        int blocks;
        std::vector<std::string> args;
        std::string stored;
        std::string input;
        int status;
        std::string out_or_err; // standard output when the run succeeds, else the failure
        std::string item;       // clipboard/1 after the run
    };
    const row rows[] = {
        {"a small read under 10 KiB", 10, {"-r"}, small, "", 0, "old", small},
        {"a small append under 1000 KiB", 1000, {"-a"}, small, "er", 0, "", "older\0"s},
        {"a write of 100 KB under 10 KiB", 10, {"-w"}, small, std::string(100000, 'w'), 1,
         "error 8 on DosAllocSharedMem", small},
        {"a read of 2 MiB under 1000 KiB", 1000, {"-r"}, large, "", 1, "tandrel.exe: an error occured", large},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        state_dir state;
        state.set_item(r.stored);
        run_result result = run_limited(r.blocks, r.args, state, {.input = r.input});
        EXPECT_EQ(result.signal, 0) << describe(result);
        EXPECT_EQ(result.exit_code, r.status) << describe(result);
        if (r.status == 0) {
            EXPECT_EQ(result.out, r.out_or_err);
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.err, fail_line(vorlix_path(), r.out_or_err));
        }
        EXPECT_TRUE(state.item() == r.item) << "the clipboard holds " << state.item().value_or("nothing").size() << " bytes";
        expect_clean(state);
    }
}

// SIGXFSZ is ignored in our processes only: the interpreter of -x starts with it at its default.
TEST(FileSizeLimit, TheInterpreterStartsWithTheSignalAtItsDefault)
{
    state_dir state;
    state.set_item("x\0"s);
    const std::string interpreter = state.scratch() + "/cmd";
    write_file(interpreter, "#!/bin/sh\nsed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status\n", 0755);
    run_result r = run({vorlix_path(), "-x"}, state, {.stdin_kind = stream_kind::null, .env = {{"COMSPEC", interpreter}}});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    unsigned long long ignored = std::strtoull(r.out.c_str(), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << "SigIgn " << r.out;
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SigIgn " << r.out;
}

// In a child: a mount namespace of its own with a tmpfs mounted as the state directory. False
// where the system refuses either.
bool mount_small_store(const state_dir& state, const char* options)
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", state.path().c_str(), "tmpfs", 0, options) == 0;
}

// With the store on a 64 MiB tmpfs (a container's /dev/shm), the longest text vorlix takes is
// written and read back: the fetch's copy is charged to memory, not to the store. The tmpfs is
// mounted in a mount namespace of a child's own; where that is refused the test is skipped.
TEST(SmallStore, TheLongestTextVorlixTakesIsReadBack)
{
    state_dir state;
    ASSERT_EQ(::mkdir(state.path().c_str(), 0700), 0);
    constexpr std::size_t longest_input = 67104767;
    const std::string input = std::string(longest_input / 2, 'a') + std::string(longest_input - longest_input / 2, 'b');
    child_outcome c = run_child(
        "",
        [&](const reporter& report) {
            if (!mount_small_store(state, "size=64m,mode=0700")) return 77;
            run_result w = run({vorlix_path(), "-w"}, state, {.input = input, .timeout = std::chrono::seconds(60)});
            report("write", w.exit_code);
            report("write error", w.err);
            run_result r = run({vorlix_path(), "-r"}, state, {.stdin_kind = stream_kind::null, .timeout = std::chrono::seconds(60)});
            report("read", r.exit_code);
            report("read error", r.err);
            report("same", r.out == input);
            report("left in shm", static_cast<long long>(state.entries("shm").size()));
            return 0;
        },
        std::chrono::seconds(120));
    if (c.exited_with(77)) GTEST_SKIP() << "no tmpfs of our own here";
    ASSERT_TRUE(c.exited_with(0)) << c.summary();
    EXPECT_EQ(c.number("write"), 0) << c.text("write error");
    EXPECT_EQ(c.number("read"), 0) << c.text("read error");
    EXPECT_EQ(c.number("same"), 1);
    EXPECT_EQ(c.number("left in shm"), 0);
}

// A store too small for the text: the copy fails as an allocation the system will not give, the
// clipboard keeps its text, and nothing of the new one is left in the store, whether the copy
// is one the pages of the block are given to in a single pass or in slices side by side.
TEST(SmallStore, ATextTheStoreCannotHoldIsRefusedWhole)
{
    state_dir state;
    ASSERT_EQ(::mkdir(state.path().c_str(), 0700), 0);
    const std::size_t sizes[] = {6 << 20, 20 << 20};
    child_outcome c = run_child(
        "",
        [&](const reporter& report) {
            if (!mount_small_store(state, "size=4m,mode=0700")) return 77;
            run_result old = run({vorlix_path(), "-w"}, state, {.input = "old"});
            report("old", old.exit_code);
            for (std::size_t size : sizes) {
                std::string key = std::to_string(size);
                run_result w = run({vorlix_path(), "-w"}, state, {.input = std::string(size, 'n'), .timeout = std::chrono::seconds(60)});
                report(key + " signal", w.signal);
                report(key + " status", w.exit_code);
                report(key + " error", w.err);
                run_result r = run({vorlix_path(), "-r"}, state, {.stdin_kind = stream_kind::null});
                report(key + " read", r.out);
                report(key + " left in shm", static_cast<long long>(state.entries("shm").size()));
            }
            return 0;
        },
        std::chrono::seconds(120));
    if (c.exited_with(77)) GTEST_SKIP() << "no tmpfs of our own here";
    ASSERT_TRUE(c.exited_with(0)) << c.summary();
    ASSERT_EQ(c.number("old"), 0);
    for (std::size_t size : sizes) {
        std::string key = std::to_string(size);
        SCOPED_TRACE(key);
        EXPECT_EQ(c.number(key + " signal"), 0);
        EXPECT_EQ(c.number(key + " status"), 1);
        EXPECT_EQ(c.text(key + " error") + "\n", fail_line(vorlix_path(), "error 8 on DosAllocSharedMem"));
        EXPECT_EQ(c.text(key + " read"), "old");
        EXPECT_EQ(c.number(key + " left in shm"), 0);
    }
}

// A DISPLAY whose host name gets no answer from the resolver, one that keeps silent: the run
// fails within the budget of its call, not after the resolver's own timeouts and attempts. The
// silent resolver is a UDP socket of the child's own on 127.0.0.1:53, named by a resolv.conf
// bound over /etc/resolv.conf in the child's own mount namespace; where that is refused, the
// test is skipped.
TEST(SilentResolver, AnX11HostThatGetsNoAnswerFailsTheRunWithinItsBudget)
{
    state_dir state;
    state.set_item(std::string("stored\0", 7));
    std::string conf = state.scratch() + "/resolv.conf";
    const char* options[] = {"-w", "-r"};
    child_outcome c = run_child(
        "",
        [&](const reporter& report) {
            if (behind_a_silent_resolver(conf) < 0) return 77;
            for (const char* option : options) {
                auto started = std::chrono::steady_clock::now();
                run_result r = run({vorlix_path(), option}, state,
                                   {.input = "new",
                                    .env = {{"VORLIX_CLIPBOARD", "x11"}, {"DISPLAY", "vorlix-silent-resolver.example:0"}},
                                    .timeout = std::chrono::seconds(30)});
                auto took = std::chrono::steady_clock::now() - started;
                report(std::string(option) + " status", r.exit_code);
                report(std::string(option) + " error", r.err);
                report(std::string(option) + " ms",
                       static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
            }
            return 0;
        },
        std::chrono::seconds(90));
    if (c.exited_with(77)) GTEST_SKIP() << "no mount namespace or port 53 of our own here";
    ASSERT_TRUE(c.exited_with(0)) << c.summary();
    for (const char* option : options) {
        SCOPED_TRACE(option);
        EXPECT_EQ(c.number(std::string(option) + " status"), 1);
        EXPECT_EQ(c.text(std::string(option) + " error") + "\n", fail_line(vorlix_path(), "error on WiniInitialize"));
        EXPECT_LT(c.number(std::string(option) + " ms"), 3000);
    }
    EXPECT_EQ(state.item(), std::string("stored\0", 7));
}

} // namespace

namespace {
using env_map = std::map<std::string, std::optional<std::string>>;

const env_map no_desktop = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"TMUX", std::nullopt},
                            {"SSH_TTY", std::nullopt}, {"SSH_CONNECTION", std::nullopt}};

} // namespace

// A VORLIX_CLIPBOARD_OWNER left in the environment, even with descriptors 3 and 4 open as an
// owner's are, never turns an ordinary run into an owner: the run does what it was asked.
TEST(StrayOwnerVariable, AnOrdinaryRunIgnoresIt)
{
    state_dir state;
    const std::string file = state.scratch() + "/item";
    write_file(file, "abc", 0600);
    for (const char* value : {"x11", "w", "", "x11:3:1:ab:cd", "wayland:3:99999999999:ab:cd", "x11:3:100:ab"}) {
        SCOPED_TRACE(std::string("VORLIX_CLIPBOARD_OWNER=") + value);
        state.set_item(std::string("old\0", 4));
        env_map env = no_desktop;
        env["VORLIX_CLIPBOARD_OWNER"] = value;
        // Descriptor 3 a regular file, 4 a pipe (its standard input's), as an owner's are.
        run_result r = run({"/bin/sh", "-c", "exec \"$0\" -w 3<\"$1\" 4<&0", vorlix_path(), file}, state,
                           {.input = "new", .env = env});
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(state.item(1), std::string("new\0", 4));
    }
}

// A clear empties the desktop and the store, or neither: when the store cannot set its items
// aside, the desktop keeps the text, and when the desktop cannot be cleared, the store keeps
// its items, and a read still gives the text.
TEST(DesktopClear, AFailureOfEitherPartLeavesBothAsTheyWere)
{
    if (!xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    struct row {
        const char* what;
        bool store_fails;      // what an earlier clear moved aside nests deeper than a removal goes
        const char* fault;     // VORLIX_FAULT of the clear
    };
    const row rows[] = {
        {"the store cannot set its items aside", true, ""},
        {"the desktop cannot be cleared", false, "plat_desktop_clear=1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        state_dir state;
        xvfb server;
        env_map env = no_desktop;
        for (auto& [name, value] : server.environment()) env[name] = value;
        env["VORLIX_CLIPBOARD"] = "x11";
        ASSERT_EQ(run({vorlix_path(), "-w"}, state, {.input = "old", .env = env}).exit_code, 0);
        if (r.store_fails) {
            std::string deep = state.path() + "/clipboard.old";
            for (int level = 0; level < 12; ++level, deep += "/d") ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0) << deep;
        }
        env_map failing = env;
        failing["VORLIX_FAULT"] = r.fault;
        run_result c = run({vorlix_path(), "-c"}, state, {.stdin_kind = stream_kind::null, .env = failing});
        EXPECT_EQ(c.exit_code, 1) << describe(c);
        EXPECT_EQ(c.err, fail_line(vorlix_path(), "error on WinClearClipbrd"));
        EXPECT_EQ(state.item(1), std::string("old\0", 4));
        if (!r.store_fails) {
            std::vector<std::string> top = state.entries("");
            EXPECT_EQ(std::count(top.begin(), top.end(), "clipboard.old"), 0) << "the items stayed aside";
        }
        run_result read = run({vorlix_path(), "-r"}, state, {.stdin_kind = stream_kind::null, .env = env});
        EXPECT_EQ(read.exit_code, 0) << describe(read);
        EXPECT_EQ(read.out, "old") << "the desktop lost the text";
        EXPECT_EQ(owners_of(state).size(), 1u) << "our owner still serves it";
        // The owner ends with the display, as it does whenever the display goes.
        server.kill_now();
        EXPECT_TRUE(wait_until([&] { return owners_of(state).empty(); }, std::chrono::milliseconds(5000)));
    }
}

// The owner takes the selection within the budget of the call that offers it: the caller's
// answer deadline travels to the owner, and the caller waits for the confirmation until that
// same deadline, not for a time of its own. An offer whose deadline has passed leaves no owner;
// one in time is served, and a withdrawn owner is gone, reaped.
TEST(DesktopOffer, TheOwnerHasTheCallersDeadline)
{
    if (!xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    state_dir state;
    xvfb server;
    child_outcome c = run_child(state.path(), [&](const reporter& report) {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        ::setenv("VORLIX_CLIPBOARD", "x11", 1);
        for (const char* name : {"WAYLAND_DISPLAY", "XAUTHORITY"}) ::unsetenv(name);
        report("chosen", plat_choose_clipboard(plat_budget_for_call()) ? 1 : 0);
        const std::string text = "offered";
        int item = item_file(text);
        pid_t owner = 0;
        long long now = plat_now_ms();
        report("late", plat_desktop_offer(item, -1, text.data(), text.size(), &owner, {now, now + plat_desktop_call_ms}));
        report("late owners", static_cast<long long>(owners_of(state).size()));
        report("in time", plat_desktop_offer(item, -1, text.data(), text.size(), &owner, plat_budget_for_call()));
        report("owners", static_cast<long long>(owners_of(state).size()));
        plat_desktop_withdraw(owner);
        report("reaped", waitpid(owner, nullptr, WNOHANG) < 0 && errno == ECHILD ? 1 : 0);
        report("owners after", static_cast<long long>(owners_of(state).size()));
        ::close(item);
        return 0;
    });
    ASSERT_TRUE(c.exited_with(0)) << c.summary();
    EXPECT_EQ(c.number("chosen"), 1);
    EXPECT_EQ(c.number("late"), -1) << "an offer past its deadline still waited for the owner";
    EXPECT_EQ(c.number("late owners"), 0);
    EXPECT_EQ(c.number("in time"), 0);
    EXPECT_EQ(c.number("owners"), 1);
    EXPECT_EQ(c.number("reaped"), 1);
    EXPECT_EQ(c.number("owners after"), 0);
}
