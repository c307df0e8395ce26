// What the end-to-end tests of the fetch share: the check that a run left nothing behind,
// copies of vorlix beside a server of the test's choice, and fifos through which a fake
// server tells the test where it is.
#pragma once

#include "process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace e2e_runs {

using namespace std::string_literals;

inline const std::string queue_taken = "error 332 on DosCreateQueue (\\QUEUES\\ZT\\CLIPBOARD)";

// Whatever way a run ended, it gave back its shared objects and its queue name.
inline void expect_clean(const test_support::state_dir& state)
{
    EXPECT_TRUE(state.entries("shm").empty()) << testing::PrintToString(state.entries("shm"));
    EXPECT_TRUE(state.entries("queues").empty()) << testing::PrintToString(state.entries("queues"));
}

// A copy of vorlix in a folder of its own, where it looks for its server first. With a
// server program given, that program is copied beside it under the name tandrel.
inline std::string copy_vorlix(const test_support::state_dir& state, const std::string& folder,
                               const std::string& server = "")
{
    std::string dir = state.scratch() + "/" + folder;
    ::mkdir(dir.c_str(), 0700);
    test_support::write_file(dir + "/vorlix", test_support::read_file(test_support::vorlix_path()), 0755);
    if (!server.empty()) test_support::write_file(dir + "/tandrel", test_support::read_file(server), 0755);
    return dir + "/vorlix";
}

// Ends a started run that a failed check left waiting, with everything it started.
inline test_support::run_result stop(test_support::child& c)
{
    ::kill(-c.pid, SIGKILL);
    ::kill(c.pid, SIGKILL);
    return test_support::finish(c);
}

inline std::string fake_server() { return test_support::bin_dir() + "/fake_server_fixture"; }
inline std::string interpreter() { return test_support::bin_dir() + "/interpreter_fixture"; }

// The fake server's two fifos: it writes its process id into "ready" when it runs, then waits until
// the test has opened and closed "go".
class server_gate {
public:
    explicit server_gate(const test_support::state_dir& state)
        : ready_(state.scratch() + "/ready"), go_(state.scratch() + "/go")
    {
        if (::mkfifo(ready_.c_str(), 0600) != 0 || ::mkfifo(go_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo";
        // Opened before the server starts, so that its open for writing never waits.
        ready_fd_ = ::open(ready_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~server_gate()
    {
        if (ready_fd_ >= 0) ::close(ready_fd_);
    }
    server_gate(const server_gate&) = delete;
    server_gate& operator=(const server_gate&) = delete;

    // The environment that makes the fake server stop at the gate and then do mode.
    std::map<std::string, std::optional<std::string>> env(const std::string& mode) const
    {
        return {{"FAKE_SERVER_READY", ready_},
                {"FAKE_SERVER_GO", go_},
                {"FAKE_SERVER_MODE", mode},
                {"FAKE_SERVER_REAL", test_support::tandrel_path()}};
    }

    // The server's process id once it has come to the gate, or -1 when it did not come
    // within the time.
    int wait_ready(int milliseconds = 10000)
    {
        pollfd p = {ready_fd_, POLLIN, 0};
        int n;
        do {
            n = ::poll(&p, 1, milliseconds);
        } while (n < 0 && errno == EINTR);
        char text[32] = {};
        if (n != 1 || ::read(ready_fd_, text, sizeof text - 1) <= 0) return -1;
        return std::atoi(text);
    }

    // Lets a waiting server go on; false when no server was waiting within the time.
    bool open()
    {
        int fd = -1;
        test_support::wait_until([&] {
            fd = ::open(go_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
        });
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }

private:
    std::string ready_;
    std::string go_;
    int ready_fd_ = -1;
};

} // namespace e2e_runs
