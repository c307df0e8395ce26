// Platform calls made in forked children. The layer opens and checks its state directory once
// per process, so a test process makes no platform call itself: each child points
// VORLIX_RUNTIME_DIR at the test's directory before its first call, and reports what it saw
// as "name=value" lines through a pipe that the test reads once the child has ended.
#pragma once

#include "process.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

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

struct child_outcome {
    int status = 0;         // the wait status
    bool timed_out = false; // the child was killed at the deadline
    std::map<std::string, std::string> values;

    bool exited_with(int code) const { return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool killed_by(int sig) const { return !timed_out && WIFSIGNALED(status) && WTERMSIG(status) == sig; }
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
        std::string s = timed_out              ? "timed out"
                        : WIFEXITED(status)    ? "exit " + std::to_string(WEXITSTATUS(status))
                        : WIFSIGNALED(status)  ? "signal " + std::to_string(WTERMSIG(status))
                                               : "status " + std::to_string(status);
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

// Whether the child has ended, without collecting it.
inline bool has_ended(const forked_child& c)
{
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == c.pid;
}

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
    for (;;) {
        channel::readable_within(c.report_fd, std::chrono::milliseconds(5));
        drain();
        pid_t got = waitpid(c.pid, &outcome.status, WNOHANG);
        if (got == c.pid) break;
        if (got < 0 && errno != EINTR) throw std::runtime_error("waitpid: not our child");
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(c.pid, SIGKILL);
            while (waitpid(c.pid, &outcome.status, 0) < 0 && errno == EINTR) {}
            outcome.timed_out = true;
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

} // namespace test_support
