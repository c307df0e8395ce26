// What the tool tests share: the usage text, a clipboard to find changed or unchanged, and the
// check that a run left nothing behind.
#pragma once

#include "process.hpp"

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tool_runs {

using namespace std::string_literals;

// A run that ends before reading its input closes the pipe the test is still writing to: that
// must be a failed write here, not the end of the test program.
inline const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);

// The 14 lines of the usage format, as the tool stores it.
inline constexpr char usage_format[] =
    "Usage: %s [-<action>] [-e]\n"
    "\n"
    "actions:\n"
    "  -c  clear clipboard\n"
    "  -r  copy clipboard to stdout\n"
    "  -w  copy stdin to clipboard\n"
    "  -a  append stdin to clipboard\n"
    "  -p  prepend stdin to clipboard\n"
    "  -x  execute content of clipboard via cmd.exe\n"
    "if no action is specified, then if only stdin is redirected, -w is supposed,\n"
    "else if only stdout is redirected, -r is supposed;\n"
    "if both are redirected, -we is supposed.\n"
    "\n"
    "  -e  echo stdin to stdout (with -w, -a, -p or -x)\n";
static_assert(sizeof usage_format - 1 == 453);

inline std::string usage_text(const std::string& prog_name)
{
    std::string text = usage_format;
    return text.replace(text.find("%s"), 2, prog_name);
}

inline std::string fail_line(const std::string& prog_name, const std::string& message)
{
    return prog_name + ": " + message + "\n";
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
