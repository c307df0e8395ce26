// An X server of the test's own: Xvfb on a display number it picks itself (-displayfd, so two
// tests never race for one), never the user's display. The object ends exactly the process it
// started, by its pid, and removes its files. Clients are pointed at it through environment()
// (for started programs) or display() (for the calls under test); nothing here sets DISPLAY in
// the test process.
#pragma once

#include "process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace test_support {

// Runs argv with its standard streams on /dev/null and waits for it: its exit status, or -1.
inline int run_quietly(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct xvfb_options {
    bool cookie = false; // the server asks for an MIT-MAGIC-COOKIE-1 (-auth)
    bool tcp = false;    // it also listens on TCP port 6000 + N
};

class xvfb {
public:

    static bool available() { return !find_program("Xvfb").empty() && !find_program("xauth").empty(); }

    explicit xvfb(xvfb_options o = {})
    {
        char dir[] = "/tmp/vorlix-xvfb-XXXXXX";
        if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = dir;
        std::vector<std::string> argv = {find_program("Xvfb"), "-displayfd", "3", "-noreset", "-screen", "0", "64x64x24"};
        argv.push_back(o.tcp ? "-listen" : "-nolisten");
        argv.push_back("tcp");
        if (o.cookie) {
            std::mt19937_64 random(std::random_device{}());
            char hex[33];
            std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(random()),
                          static_cast<unsigned long long>(random()));
            cookie_ = hex;
            // The server takes every cookie of its file whatever the display number, so this
            // one is written before the number is known; the clients' file gets it for :N.
            std::string server_file = dir_ + "/server";
            if (run_quietly({find_program("xauth"), "-f", server_file, "add", ":0", ".", cookie_}) != 0)
                throw std::runtime_error("xauth add");
            argv.push_back("-auth");
            argv.push_back(server_file);
        }
        start(argv);
        if (o.cookie) {
            auth_file_ = dir_ + "/client";
            if (run_quietly({find_program("xauth"), "-f", auth_file_, "add", display_, ".", cookie_}) != 0)
                throw std::runtime_error("xauth add");
        }
    }

    ~xvfb()
    {
        kill_now();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    xvfb(const xvfb&) = delete;
    xvfb& operator=(const xvfb&) = delete;

    const std::string& display() const { return display_; } // ":N"
    int number() const { return number_; }
    pid_t pid() const { return pid_; }
    const std::string& auth_file() const { return auth_file_; } // the clients' authority file, or ""
    const std::string& cookie() const { return cookie_; }       // its cookie in hexadecimal, or ""
    const std::string& folder() const { return dir_; }           // a private folder, removed at the end

    // DISPLAY and XAUTHORITY for a program that should use this server.
    std::map<std::string, std::optional<std::string>> environment() const
    {
        std::map<std::string, std::optional<std::string>> env = {{"DISPLAY", display_}};
        if (!auth_file_.empty()) env["XAUTHORITY"] = auth_file_;
        return env;
    }

    // Ends the server at once, as a display that goes away would.
    void kill_now()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }

private:
    void start(const std::vector<std::string>& argv)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        std::vector<char*> args;
        for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            setsid();
            int null = ::open("/dev/null", O_RDWR);
            dup2(fds[1], 3);
            for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
            default_signals();
            execv(args[0], args.data());
            _exit(127);
        }
        ::close(fds[1]);
        // The number comes once the server listens; a server that fails closes the pipe.
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[32];
            ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        if (line.find('\n') == std::string::npos) {
            kill_now();
            throw std::runtime_error("Xvfb did not start");
        }
        number_ = std::atoi(line.c_str());
        display_ = ":" + std::to_string(number_);
    }

    std::string dir_;
    std::string display_;
    int number_ = -1;
    pid_t pid_ = -1;
    std::string auth_file_;
    std::string cookie_;
};

} // namespace test_support
