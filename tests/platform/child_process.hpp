// Child processes for the platform tests: forked bodies whose gtest failures become their exit
// status, fresh copies of the test binary started in a role, and waits that are always bounded.
//
// A test program that starts roles defines its own main: when VORLIX_TEST_ROLE is set the
// process is a role and main returns the role's result (so "return from main" is real), else
// it runs the tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform_test {

using namespace std::chrono_literals;

// How a child process ended.
struct ending {
    bool exited = false;    // it exited, with code
    int code = -1;
    int signal = 0;         // a signal ended it
    bool timed_out = false; // it was still running at the limit and was killed
};

inline std::string describe(const ending& e)
{
    if (e.timed_out) return "timed out (killed)";
    if (e.exited) return "exited with " + std::to_string(e.code);
    if (e.signal) return std::string("killed by signal ") + std::to_string(e.signal) + " (" + strsignal(e.signal) + ")";
    return "not a child of this process";
}

inline ending ending_of(int status)
{
    ending e;
    if (WIFEXITED(status)) {
        e.exited = true;
        e.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        e.signal = WTERMSIG(status);
    }
    return e;
}

// Waits until pid has ended, at most limit; with reap it is collected, without it stays a
// zombie (so that its process id and group cannot be reused yet). Returns false at the limit.
inline bool wait_ended(pid_t pid, std::chrono::milliseconds limit, bool reap, int* status)
{
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    for (;;) {
        siginfo_t info = {};
        int rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | (reap ? 0 : WNOWAIT));
        if (rc == 0 && info.si_pid == pid) {
            *status = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : W_EXITCODE(0, info.si_status);
            ended = true;
            break;
        }
        if (rc < 0 && errno != EINTR) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        if (pidfd >= 0) {
            pollfd p = {pidfd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
        } else {
            std::this_thread::sleep_for(2ms);
        }
    }
    if (pidfd >= 0) close(pidfd);
    return ended;
}

// Waits for pid to end, at most limit, and reaps it; at the limit it is killed and reaped.
inline ending wait_for(pid_t pid, std::chrono::milliseconds limit = 30s)
{
    int status = 0;
    if (wait_ended(pid, limit, true, &status)) return ending_of(status);
    ending e;
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    e.timed_out = true;
    return e;
}

// Runs body in a forked child and returns its process id (-1 when fork fails). The child ends
// with 0 when body recorded no new gtest failure and 1 otherwise; its failure messages appear
// in this test's output.
template <class Body>
pid_t start_child(Body&& body)
{
    const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    int before = result->total_part_count();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    if (pid == 0) {
        int code = 0;
        try {
            body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "exception in child: %s\n", e.what());
            code = 2;
        } catch (...) {
            code = 2;
        }
        for (int i = before; i < result->total_part_count(); ++i)
            if (result->GetTestPartResult(i).failed()) code = code ? code : 1;
        std::fflush(nullptr);
        _exit(code);
    }
    return pid;
}

// start_child, then waits for the child, at most limit.
template <class Body>
ending in_child(Body&& body, std::chrono::milliseconds limit = 30s)
{
    pid_t pid = start_child(std::forward<Body>(body));
    if (pid < 0) return {};
    return wait_for(pid, limit);
}

#define EXPECT_CHILD_PASSED(ending_value)                                                          \
    do {                                                                                           \
        const ::platform_test::ending ended_ = (ending_value);                                     \
        EXPECT_TRUE(ended_.exited && ended_.code == 0) << "child " << ::platform_test::describe(ended_); \
    } while (0)

inline const char* current_role() { return std::getenv("VORLIX_TEST_ROLE"); }

// Starts a fresh copy of this test program in role: VORLIX_TEST_ROLE=role and the given
// "NAME=value" settings in its environment. prepare runs in the child between fork and exec
// (descriptors, limits, dispositions). Returns the child's process id, or -1.
template <class Prepare>
pid_t start_role(const std::string& role, const std::vector<std::string>& settings, Prepare&& prepare)
{
    std::vector<std::string> env = {"VORLIX_TEST_ROLE=" + role};
    env.insert(env.end(), settings.begin(), settings.end());
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    for (const std::string& setting : env) {
        std::size_t eq = setting.find('=');
        setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
    }
    prepare();
    char name[] = "platform-test-role";
    char* argv[] = {name, nullptr};
    execv("/proc/self/exe", argv);
    _exit(127);
}

inline pid_t start_role(const std::string& role, const std::vector<std::string>& settings = {})
{
    return start_role(role, settings, [] {});
}

// Reads count bytes from fd, at most limit; fewer at end of input or at the limit.
inline std::string read_some(int fd, std::size_t count, std::chrono::milliseconds limit = 30s)
{
    std::string bytes;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (bytes.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[4096];
        ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// Reads from fd until end of input, at most limit.
inline std::string read_all(int fd, std::chrono::milliseconds limit = 30s)
{
    return read_some(fd, std::string::npos, limit);
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or 0.
inline char process_state(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0) return 0;
    buffer[n] = '\0';
    const char* paren = std::strrchr(buffer, ')'); // the command name may hold blanks
    return paren && paren[1] == ' ' ? paren[2] : 0;
}

// Waits (bounded) until pid sleeps in the kernel, as it does in a blocking read or wait.
inline bool wait_sleeping(pid_t pid, std::chrono::milliseconds limit = 10s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (process_state(pid) == 'S') return true;
        std::this_thread::sleep_for(1ms);
    }
    return process_state(pid) == 'S';
}

// Sets an environment variable for the life of the object, then restores what was there.
class scoped_env {
public:
    scoped_env(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~scoped_env()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

} // namespace platform_test
