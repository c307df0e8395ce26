// A text marked as a secret inside tmux: tmux passes it on to the outer terminal as it loads
// it, and keeps no paste buffer of it afterwards. The tmux server is the test's own.
#include "e2e_runs.hpp"
#include "process.hpp"
#include "tmux.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace test_support;

TEST(SecretInTmux, NoBufferKeepsASecretWhileAPlainTextStays)
{
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    state_dir state;
    tmux_server server(state);
    ASSERT_TRUE(server.started);
    for (const char* clipboard : {"", "tmux"}) {
        SCOPED_TRACE(std::string("VORLIX_CLIPBOARD=") + clipboard);
        run_options options;
        options.env = {{"DISPLAY", std::nullopt},        {"WAYLAND_DISPLAY", std::nullopt}, {"SSH_TTY", std::nullopt},
                       {"SSH_CONNECTION", std::nullopt}, {"VORLIX_CLIPBOARD", clipboard},    {"TMUX", server.variable()}};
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
