// The programs of the system around ours that the install tests use (cmake, cpack, dpkg-deb,
// mandoc, man): where they are, and a bounded run of one.
#pragma once

#include "process.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace outside_programs {

// The program's path on PATH, or "" when it is not there. Relative entries are not searched.
inline std::string find_on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string entries = path ? path : "";
    std::size_t from = 0;
    while (from <= entries.size()) {
        std::size_t to = entries.find(':', from);
        if (to == std::string::npos) to = entries.size();
        std::string dir = entries.substr(from, to - from);
        if (!dir.empty() && dir[0] == '/') {
            std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        from = to + 1;
    }
    return "";
}

// Runs a program of the system with no input, giving it as long as a packaging step takes.
inline test_support::run_result run_program(const std::vector<std::string>& argv, const test_support::state_dir& state,
                                            test_support::run_options options = {})
{
    options.stdin_kind = test_support::stream_kind::null;
    options.timeout = std::chrono::milliseconds(120000);
    return test_support::run(argv, state, options);
}

} // namespace outside_programs
