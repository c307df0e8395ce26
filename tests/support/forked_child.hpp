// Child processes of the test binary: forked bodies, and fresh copies of the binary started in
// a role; every wait on them bounded. (Running the built programs is process.hpp.)
//
// The layer opens and checks its state directory once per process, so a test process makes no
// platform call itself. A body runs in a forked child in one of two ways:
// - fork_child and run_child point VORLIX_RUNTIME_DIR at the test's directory, end the child
//   through exit() so that the layer's exit list runs as at the end of any program, and bring
//   back what it reported as "name=value" lines;
// - start_child and in_child turn the body's gtest failures into its exit status, which
//   EXPECT_CHILD_PASSED checks; its messages appear in the test's output.
//
// A test program that starts roles defines its own main: when VORLIX_TEST_ROLE is set the
// process is a role and main returns the role's result (so "return from main" is real), else it
// runs the tests.
#pragma once

#include "process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

// How a child process ended.
struct ending {
    bool exited = false;    // it exited, with code
    int code = -1;
    int signal = 0;         // a signal ended it
    bool timed_out = false; // it was still running at the limit and was killed

    bool exited_with(int c) const { return !timed_out && exited && code == c; }
    bool killed_by(int sig) const { return !timed_out && signal == sig; }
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

// Whether pid has ended, without collecting it.
inline bool has_ended(pid_t pid)
{
    int status;
    return wait_ended(pid, 0ms, false, &status);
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

// A one-way pipe for handshakes between the test and its children. Both ends are
// close-on-exec, so no started program holds them; several readers may share the read end,
// each taking one byte.
class channel {
public:
    channel()
    {
        if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    }
    ~channel()
    {
        close_read();
        close_write();
    }
    channel(const channel&) = delete;
    channel& operator=(const channel&) = delete;

    void send(char c = '.', int count = 1) const
    {
        for (int i = 0; i < count; ++i)
            while (::write(fds_[1], &c, 1) < 0 && errno == EINTR) {}
    }
    // The next byte, or nothing when none came within limit (or every writer is gone).
    std::optional<char> receive(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const
    {
        if (!readable_within(fds_[0], limit)) return std::nullopt;
        char c;
        ssize_t n;
        while ((n = ::read(fds_[0], &c, 1)) < 0 && errno == EINTR) {}
        if (n != 1) return std::nullopt;
        return c;
    }
    void close_read() { close_end(0); }
    void close_write() { close_end(1); }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }

    static bool readable_within(int fd, std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p = {fd, POLLIN, 0};
            int rc = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (rc > 0) return true;
            if (rc == 0 || errno != EINTR) return false;
        }
    }

private:
    void close_end(int i)
    {
        if (fds_[i] >= 0) ::close(fds_[i]);
        fds_[i] = -1;
    }
    int fds_[2];
};

// The child's side of the report.
class reporter {
public:
    explicit reporter(int fd) : fd_(fd) {}
    void operator()(const std::string& name, const std::string& value) const
    {
        std::string line = name + "=" + value + "\n";
        std::size_t done = 0;
        while (done < line.size()) {
            ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    void operator()(const std::string& name, long long value) const { (*this)(name, std::to_string(value)); }

private:
    int fd_;
};

// How a reporting child ended, and what it reported.
struct child_outcome : ending {
    std::map<std::string, std::string> values;

    std::string text(const std::string& name) const
    {
        auto it = values.find(name);
        return it == values.end() ? "<not reported>" : it->second;
    }
    // LLONG_MIN when the child did not report it.
    long long number(const std::string& name) const
    {
        auto it = values.find(name);
        return it == values.end() ? LLONG_MIN : std::strtoll(it->second.c_str(), nullptr, 0);
    }
    std::string summary() const
    {
        std::string s = describe(*this);
        for (auto& [name, value] : values) s += "; " + name + "=" + value.substr(0, 80);
        return s;
    }
};

struct forked_child {
    pid_t pid = -1;
    int report_fd = -1;
};

// Forks a child that sets VORLIX_RUNTIME_DIR to runtime_dir (left alone when empty), runs body
// and ends through exit() with body's result, so the layer's exit list runs as at the end of
// any program.
inline forked_child fork_child(const std::string& runtime_dir, const std::function<int(const reporter&)>& body)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    std::fflush(nullptr); // nothing buffered here is written twice
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::close(fds[0]);
        if (!runtime_dir.empty()) setenv("VORLIX_RUNTIME_DIR", runtime_dir.c_str(), 1);
        int rc = 99;
        try {
            rc = body(reporter(fds[1]));
        } catch (...) {
            _exit(98);
        }
        std::exit(rc);
    }
    ::close(fds[1]);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    return {pid, fds[0]};
}

inline bool has_ended(const forked_child& c) { return has_ended(c.pid); }

// Collects the child's report while it runs, so that a long one never blocks it, until it has
// ended or limit has passed; then it is killed.
inline child_outcome finish_child(forked_child& c, std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
{
    child_outcome outcome;
    std::string buffer;
    auto drain = [&] {
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(c.report_fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) buffer.append(chunk, static_cast<std::size_t>(n));
    };
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        channel::readable_within(c.report_fd, std::chrono::milliseconds(5));
        drain();
        if (wait_ended(c.pid, 0ms, true, &status)) {
            static_cast<ending&>(outcome) = ending_of(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            static_cast<ending&>(outcome) = wait_for(c.pid, 0ms);
            break;
        }
    }
    drain();
    ::close(c.report_fd);
    c.report_fd = -1;
    c.pid = -1;
    for (std::size_t at = 0; at < buffer.size();) {
        std::size_t end = buffer.find('\n', at);
        if (end == std::string::npos) end = buffer.size();
        std::string line = buffer.substr(at, end - at);
        std::size_t eq = line.find('=');
        if (eq != std::string::npos) outcome.values[line.substr(0, eq)] = line.substr(eq + 1);
        at = end + 1;
    }
    return outcome;
}

inline child_outcome run_child(const std::string& runtime_dir, const std::function<int(const reporter&)>& body,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
{
    forked_child c = fork_child(runtime_dir, body);
    return finish_child(c, limit);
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
        const ::test_support::ending ended_ = (ending_value);                                      \
        EXPECT_TRUE(ended_.exited_with(0)) << "child " << ::test_support::describe(ended_);        \
    } while (0)

// Names the role a copy of the test program plays; a program started with it inherits it.
inline constexpr char test_role_variable[] = "VORLIX_TEST_ROLE";

inline const char* current_role() { return std::getenv(test_role_variable); }

// A role a test program can be started in, and what it does there.
struct test_role {
    const char* name;
    std::function<int()> run;
};

// The main of a test program that starts roles: the role's result when the process is one of
// them, else the tests' result.
inline int role_or_tests_main(int argc, char** argv, const std::vector<test_role>& roles)
{
    if (const char* role = current_role()) {
        for (const test_role& r : roles)
            if (std::strcmp(role, r.name) == 0) return r.run();
        std::fprintf(stderr, "unknown role %s\n", role);
        return 99;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Starts a fresh copy of this test program in role: the role and the given "NAME=value"
// settings in its environment. prepare runs in the child between fork and exec (descriptors,
// limits, dispositions). Returns the child's process id, or -1.
template <class Prepare>
pid_t start_role(const std::string& role, const std::vector<std::string>& settings, Prepare&& prepare)
{
    std::vector<std::string> env = {std::string(test_role_variable) + "=" + role};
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

} // namespace test_support
