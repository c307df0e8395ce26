// A tmux server of the test's own, on a private socket, ended with everything it started.
#pragma once

#include "process.hpp"

#include <optional>
#include <string>
#include <vector>

namespace test_support {
struct tmux_server {
    std::string socket;
    bool started = false;
    explicit tmux_server(const state_dir& state) : socket(state.scratch() + "/tmux.sock")
    {
        started = tmux({"new-session", "-d", "-x", "80", "-y", "24", "sleep 600"}) == 0;
    }
    ~tmux_server()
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
    // What TMUX holds inside one of this server's panes.
    std::string variable() const { return socket + ",1,0"; }
};
} // namespace test_support
