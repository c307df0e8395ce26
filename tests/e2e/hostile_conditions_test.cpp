// Runs under conditions a hostile user or machine sets up: closed streams, resource limits,
// locks held by someone else, stores too small. Each must end in a failure line or in success,
// never in a death by signal, a hang, or a clipboard that cannot be read back.
#include "e2e_runs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/file.h>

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

} // namespace
