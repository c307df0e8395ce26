// A headless sway of the test's own, for tests of the Wayland clipboard: started in a fresh
// folder of its own, named only by its socket's absolute path, and ended (by its process id)
// when the object goes. sway refuses to run as root, so as root it runs as nobody (65534), with
// a 0700 XDG_RUNTIME_DIR of that user; root's clients reach its socket all the same. The
// headless backend gives a seat with no input devices, which is all a clipboard needs.
#pragma once

#include "process.hpp"
#include "wayland_wire.hpp"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test_support {

class sway {
public:
    // Starts sway and waits until it answers on its socket; running() says whether it did,
    // why() why not.
    sway()
    {
        std::string program = find_program("sway");
        if (program.empty()) {
            why_ = "sway is not installed";
            return;
        }
        char base[] = "/tmp/vorlix-sway-XXXXXX";
        if (!mkdtemp(base)) {
            why_ = "mkdtemp";
            return;
        }
        base_ = base;
        runtime_dir_ = base_ + "/run";
        std::string config = base_ + "/config";
        std::string log = base_ + "/log";
        bool as_nobody = geteuid() == 0;
        chmod(base_.c_str(), 0711);
        mkdir(runtime_dir_.c_str(), 0700);
        if (as_nobody && chown(runtime_dir_.c_str(), nobody, nobody) != 0) {
            why_ = "chown of the runtime folder";
            return;
        }
        std::ofstream(config) << "xwayland disable\n";
        chmod(config.c_str(), 0644);
        int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

        std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + base_,
                                        "XDG_RUNTIME_DIR=" + runtime_dir_, "XDG_CONFIG_HOME=" + base_,
                                        "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"};
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string c_option = "-c";
        std::vector<char*> argv = {program.data(), c_option.data(), config.data(), nullptr};

        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(log_fd >= 0 ? log_fd : null_fd, 1);
            dup2(log_fd >= 0 ? log_fd : null_fd, 2);
            syscall(SYS_close_range, 3u, ~0u, 0u); // none of the test's descriptors
            if (as_nobody && (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                              setresuid(nobody, nobody, nobody) != 0))
                _exit(126);
            // Set after the change of user, which clears it: sway never outlives the test.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(125);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGPIPE, SIG_DFL);
            if (chdir(base_.c_str()) != 0) _exit(124);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (log_fd >= 0) close(log_fd);
        if (pid_ < 0) {
            why_ = "fork";
            return;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                why_ = "sway ended at start: " + log_text();
                return;
            }
            if (socket_.empty()) socket_ = find_socket();
            if (!socket_.empty() && !wayland_globals(socket_, std::chrono::milliseconds(1000)).empty()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        why_ = "sway did not answer on " + (socket_.empty() ? runtime_dir_ : socket_) + ": " + log_text();
        stop();
    }
    ~sway()
    {
        stop();
        if (!base_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(base_, ignored);
        }
    }
    sway(const sway&) = delete;
    sway& operator=(const sway&) = delete;

    bool running() const { return pid_ > 0 && why_.empty(); }
    const std::string& why() const { return why_; }
    pid_t pid() const { return pid_; }
    const std::string& socket() const { return socket_; }           // WAYLAND_DISPLAY, as an absolute path
    const std::string& runtime_dir() const { return runtime_dir_; } // its XDG_RUNTIME_DIR
    // What a client of this sway needs in its environment.
    std::vector<std::string> client_env() const { return {"WAYLAND_DISPLAY=" + socket_, "XDG_RUNTIME_DIR=" + runtime_dir_}; }

    // Ends sway (SIGTERM, then SIGKILL after two seconds) and collects it.
    void stop() { end_with(SIGTERM); }
    // Ends sway at once, as a crash would.
    void kill_now() { end_with(SIGKILL); }

private:
    static constexpr uid_t nobody = 65534;

    void end_with(int sig)
    {
        if (pid_ <= 0) return;
        kill(pid_, sig);
        int status;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pid_ = -1;
    }

    std::string find_socket() const
    {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(runtime_dir_, ignored)) {
            std::string name = entry.path().filename().string();
            if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos && entry.is_socket(ignored))
                return entry.path().string();
        }
        return "";
    }

    std::string log_text() const
    {
        std::ifstream in(base_ + "/log");
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
    }

    std::string base_;
    std::string runtime_dir_;
    std::string socket_;
    std::string why_;
    pid_t pid_ = -1;
};

} // namespace test_support
