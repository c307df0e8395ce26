// What the reliability tests share: watching where a started process is blocked, finding the
// server a vorlix started, and collecting the processes that outlive their parents.
#pragma once

#include "process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace stress {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool under_sanitizers = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool under_sanitizers = true;
#else
inline constexpr bool under_sanitizers = false;
#endif
#else
inline constexpr bool under_sanitizers = false;
#endif

// No core files from processes ended by SIGQUIT, and the processes that a killed vorlix leaves
// (its server, its interpreter) become ours to reap and to inspect.
inline int set_up_test_process()
{
    rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    return 0;
}
inline const int test_process_ready = set_up_test_process();

// The system call a process is blocked in, from /proc/<pid>/syscall: its number and first
// argument; nothing while it runs or when it is gone.
struct blocked_call {
    long number;
    unsigned long first_argument;
};
inline std::optional<blocked_call> blocked_in(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number, argument;
    if (!(in >> number >> argument) || number == "running" || number == "-1") return std::nullopt;
    return blocked_call{std::strtol(number.c_str(), nullptr, 10), std::strtoul(argument.c_str(), nullptr, 16)};
}
inline bool is_blocked_in(int pid, long number)
{
    auto call = blocked_in(pid);
    return call && call->number == number;
}
inline bool is_blocked_in(int pid, long number, unsigned long first_argument)
{
    auto call = blocked_in(pid);
    return call && call->number == number && call->first_argument == first_argument;
}

inline std::string executable_of(int pid)
{
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored).string();
}

// Waits (bounded) until pid runs program (a canonical path), or has ended and has no program any
// more: a signal sent before then ends the test's own child on its way to exec, not the program.
inline void wait_for_exec(int pid, const std::string& program)
{
    for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         std::chrono::steady_clock::now() < give_up;) {
        std::string exe = executable_of(pid);
        if (exe == program || exe.empty()) return;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// The processes whose parent is pid.
inline std::vector<int> children_of(int pid)
{
    std::vector<int> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* e = readdir(proc)) {
        char* end;
        long candidate = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || candidate <= 0) continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        auto close_paren = line.rfind(')');
        if (close_paren == std::string::npos) continue;
        char state;
        int parent;
        if (std::sscanf(line.c_str() + close_paren + 1, " %c %d", &state, &parent) == 2 && parent == pid)
            found.push_back(static_cast<int>(candidate));
    }
    closedir(proc);
    return found;
}

// Waits (bounded) until pid is gone: reaped here once it is ours, or ended and reaped by its
// own parent. Gives its wait status when it was reaped here.
inline bool reap(int pid, std::chrono::milliseconds limit = std::chrono::milliseconds(5000), int* status = nullptr)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int s = 0;
        pid_t got = waitpid(pid, &s, WNOHANG);
        if (got == pid) {
            if (status) *status = s;
            return true;
        }
        if (got < 0 && errno == ECHILD && kill(pid, 0) != 0 && errno == ESRCH) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Collects every child that has ended, without waiting.
inline int reap_ended()
{
    int count = 0;
    while (waitpid(-1, nullptr, WNOHANG) > 0) ++count;
    return count;
}

// Waits (bounded) until no process of the group that a run started as leader is left: the
// run's server and interpreter go with it. The ones that became ours are collected meanwhile.
inline bool job_gone(int leader, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    return test_support::wait_until(
        [&] {
            reap_ended();
            return kill(-leader, 0) != 0 && errno == ESRCH;
        },
        limit);
}

inline bool file_exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

inline int read_pid(const std::string& path) { return std::atoi(test_support::read_file(path).c_str()); }

} // namespace stress
