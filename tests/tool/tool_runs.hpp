// What the tool tests share: the usage text, a clipboard to find changed or unchanged, and the
// check that a run left nothing behind.
#pragma once

#include "process.hpp"

#include <cstddef>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tool_runs {

using namespace std::string_literals;

// What `vorlix -h` prints when it was invoked as "vorlix", byte for byte: the usage text users
// and scripts know, kept beside the tests as a file rather than as a copy of the program's own
// string, so that a change to either shows.
inline std::string usage_text(const std::string& prog_name)
{
    static const std::string as_vorlix = test_support::read_file(VORLIX_TEST_SOURCE_DIR "/tool/usage.txt");
    const std::string name_at = "Usage: vorlix ";
    if (as_vorlix.compare(0, name_at.size(), name_at) != 0) return "<tests/tool/usage.txt does not start with " + name_at + ">";
    return as_vorlix.substr(0, 7) + prog_name + as_vorlix.substr(name_at.size() - 1);
}

// A clipboard in use before the run: a text item and an item of another format.
inline const std::string old_text = "old text\0"s;
inline const std::string other_format_bytes = "private format\n"s;
constexpr unsigned other_format = 7;

inline void seed_clipboard(const test_support::state_dir& state)
{
    state.set_item(old_text);
    state.set_item(other_format_bytes, other_format);
}

inline void expect_clipboard_unchanged(const test_support::state_dir& state)
{
    EXPECT_EQ(state.item(), old_text);
    EXPECT_EQ(state.item(other_format), other_format_bytes);
}

// No shared object and no queue outlives the run, whichever way it ended.
inline void expect_nothing_left(const test_support::state_dir& state)
{
    EXPECT_TRUE(state.entries("shm").empty());
    EXPECT_TRUE(state.entries("queues").empty());
}

inline bool state_dir_exists(const test_support::state_dir& state)
{
    return std::filesystem::exists(state.path());
}

// Bytes 1 to 251 in turn: no NUL, 0x1A among them, and a misplaced chunk shows.
inline std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(1 + i % 251);
    return bytes;
}

// Printable bytes only, for a terminal.
inline std::string letters(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

inline std::string describe(const test_support::run_result& r)
{
    return "status " + std::to_string(r.exit_code) + " signal " + std::to_string(r.signal) +
           (r.timed_out ? " (timed out)" : "") + "\nstderr: " + r.err;
}

} // namespace tool_runs
