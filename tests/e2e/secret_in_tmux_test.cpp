// A text marked as a secret inside tmux: tmux passes it on to the outer terminal as it loads
// it, and keeps no paste buffer of it afterwards. The tmux server is the test's own.
#include "e2e_runs.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace test_support;

namespace {
using env_map = std::map<std::string, std::optional<std::string>>;

// A tmux server on a private socket, killed with everything it started.
struct private_tmux {
    std::string socket;
    bool started = false;
    explicit private_tmux(const state_dir& state) : socket(state.scratch() + "/tmux.sock")
    {
        started = tmux({"new-session", "-d", "-x", "80", "-y", "24", "sleep 600"}) == 0;
    }
    ~private_tmux()
    {
        if (started) tmux({"kill-server"});
    }
    int tmux(const std::vector<std::string>& args, std::string* out = nullptr) const
    {
        std::vector<std::string> argv = {"/usr/bin/tmux", "-S", socket};
        argv.insert(argv.end(), args.begin(), args.end());
        state_dir none;
        run_options options;
        options.env = {{"TMUX", std::nullopt}, {"TERM", "xterm"}};
        run_result r = run(argv, none, options);
        if (out) *out = r.out;
        return r.exit_code;
    }
};
} // namespace

TEST(SecretInTmux, NoBufferKeepsASecretWhileAPlainTextStays)
{
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    state_dir state;
    private_tmux server(state);
    ASSERT_TRUE(server.started);
    for (const char* clipboard : {"", "tmux"}) {
        SCOPED_TRACE(std::string("VORLIX_CLIPBOARD=") + clipboard);
        run_options options;
        options.env = {{"DISPLAY", std::nullopt},        {"WAYLAND_DISPLAY", std::nullopt}, {"SSH_TTY", std::nullopt},
                       {"SSH_CONNECTION", std::nullopt}, {"VORLIX_CLIPBOARD", clipboard},    {"TMUX", server.socket + ",1,0"}};
        options.input = "plain";
        ASSERT_EQ(run({vorlix_path(), "-w"}, state, options).exit_code, 0);
        std::string buffer;
        EXPECT_EQ(server.tmux({"show-buffer", "-b", "vorlix"}, &buffer), 0);
        EXPECT_EQ(buffer, "plain");

        options.env["VORLIX_SENSITIVE"] = "1";
        options.input = "hunter2";
        run_result w = run({vorlix_path(), "-w"}, state, options);
        EXPECT_EQ(w.exit_code, 0) << w.err;
        std::string buffers;
        server.tmux({"list-buffers", "-F", "#{buffer_name}:#{buffer_sample}"}, &buffers);
        EXPECT_EQ(buffers.find("hunter2"), std::string::npos) << buffers;
        EXPECT_NE(server.tmux({"show-buffer", "-b", "vorlix"}), 0) << "tmux kept a buffer of the secret";
        EXPECT_EQ(state.item(), std::string("hunter2\0", 8)) << "the store holds the secret";
        EXPECT_EQ(run({vorlix_path(), "-r"}, state, options).out, "hunter2");
        options.env.erase("VORLIX_SENSITIVE");
    }
}
