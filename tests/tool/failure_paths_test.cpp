// Every failure of the write and clear actions and of the start-up, made to happen through the
// test build's fault seam: one line on stderr, status 1, the clipboard as it was, nothing left
// behind.
#include "tool_runs.hpp"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace test_support;
using namespace tool_runs;

namespace {

struct failure_case {
    std::string name;
    std::vector<std::string> args;
    std::string fault; // VORLIX_FAULT
    std::string message;
    std::string input = "data\n";
    stream_kind in = stream_kind::pipe;
    std::string out = ""; // stdout before the failure
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class FailurePath : public testing::TestWithParam<failure_case> {};

TEST_P(FailurePath, WritesOneLineAndKeepsTheClipboard)
{
    const failure_case& c = GetParam();
    state_dir state;
    seed_clipboard(state);
    std::vector<std::string> argv = {vorlix_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    run_result r = run(argv, state,
                       {.input = c.input, .stdin_kind = c.in, .stdout_kind = stream_kind::pipe,
                        .env = {{"VORLIX_FAULT", c.fault}}});
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, fail_line(argv[0], c.message));
    EXPECT_TRUE(r.out == c.out) << "stdout of " << r.out.size() << " bytes: " << r.out.substr(0, 80);
    expect_clipboard_unchanged(state);
    expect_nothing_left(state);
}

const std::vector<std::string> write = {"-w"};
const std::vector<std::string> write_echo = {"-we"};
const std::vector<std::string> clear = {"-c"};

const failure_case failure_cases[] = {
    // Start-up, before any action.
    {"DosExitListOnWrite", write, "DosExitList=8", "error on DosExitList"},
    {"DosExitListOnClear", clear, "DosExitList=1", "error on DosExitList"},
    {"WinInitializeOnWrite", write, "WinInitialize=1", "error on WiniInitialize"},
    {"WinInitializeOnDefaultWrite", {}, "WinInitialize=1", "error on WiniInitialize"},
    // Capture: nothing reaches the clipboard.
    {"DosAllocMem", write, "DosAllocMem=8", "error 8 on DosAllocMem"},
    {"DosSetMemFirstCommit", write, "DosSetMem@1=8", "error 8 on DosSetMem"},
    {"DosSetMemFirstCommitEmptyInput", write, "DosSetMem@1=8", "error 8 on DosSetMem", ""},
    // Input that fills a chunk exactly commits the next one before the end is seen.
    {"DosSetMemAfterFullFirstChunk", write, "DosSetMem@2=8", "error 8 on DosSetMem", pattern(4096)},
    {"DosSetMemThirdCommit", write_echo, "DosSetMem@3=87", "error 87 on DosSetMem", pattern(12289)},
    {"DosRead", write, "DosRead=5", "error 5 on DosRead"},
    {"DosReadLater", write_echo, "DosRead@2=109", "error 109 on DosRead", pattern(10000)},
    {"DosReadFromTerminal", write, "DosRead@3=5", "error 5 on DosRead", "abc\x1A", stream_kind::terminal},
    {"DosWriteOfEcho", write_echo, "DosWrite=109", "error 109 on DosWrite"},
    {"DosWriteOfDefaultEcho", {}, "DosWrite=5", "error 5 on DosWrite"},
    // Clipboard update.
    {"DosAllocSharedMem", write, "DosAllocSharedMem=8", "error 8 on DosAllocSharedMem"},
    {"WinOpenClipbrdOnWrite", write, "WinOpenClipbrd=1", "error on WinOpenClipbrd"},
    {"WinOpenClipbrdOnEmptyWrite", write, "WinOpenClipbrd=1", "error on WinOpenClipbrd", ""},
    {"WinOpenClipbrdOnClear", clear, "WinOpenClipbrd=1", "error on WinOpenClipbrd"},
    {"WinSetClipbrdData", write, "WinSetClipbrdData=1", "error on WinSetClipbrdData"},
    {"WinSetClipbrdDataLargeText", write, "WinSetClipbrdData=1", "error on WinSetClipbrdData", pattern(70000)},
    {"WinEmptyClipbrdOnClear", clear, "WinEmptyClipbrd=1", "error on WinClearClipbrd"},
    {"WinEmptyClipbrdOnEmptyWrite", write, "WinEmptyClipbrd=1", "error on WinClearClipbrd", ""},
    // The echo is written before the clipboard is touched, so it is out when that fails.
    {"WinOpenClipbrdAfterEcho", write_echo, "WinOpenClipbrd=1", "error on WinOpenClipbrd", "data\n",
     stream_kind::pipe, "data\n"},
    {"WinSetClipbrdDataAfterEcho", write_echo, "WinSetClipbrdData=1", "error on WinSetClipbrdData", "a\0b\0"s,
     stream_kind::pipe, "a\0b"s},
    {"DosAllocSharedMemAfterDefaultEcho", {}, "DosAllocSharedMem=8", "error 8 on DosAllocSharedMem", "data\n",
     stream_kind::pipe, "data\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FailurePath, testing::ValuesIn(failure_cases),
                         [](const testing::TestParamInfo<failure_case>& info) { return info.param.name; });

// A failure before PM is reached leaves no trace at all: not even the state directory is made.
TEST(FailureBeforePm, MakesNoStateDirectory)
{
    for (const char* fault : {"DosExitList=1", "WinInitialize=1"}) {
        state_dir state;
        run_result r = run({vorlix_path(), "-w"}, state, {.input = "data", .env = {{"VORLIX_FAULT", fault}}});
        EXPECT_EQ(r.exit_code, 1) << fault;
        EXPECT_FALSE(state_dir_exists(state)) << fault;
    }
}

// The message line carries argument 0 whole, however long the path it was invoked by.
TEST(FailLine, CarriesALongProgramNameWhole)
{
    state_dir state;
    std::string dir = state.scratch();
    for (int i = 0; i < 4; ++i) dir += "/" + std::string(200, static_cast<char>('a' + i));
    std::filesystem::create_directories(dir);
    std::string link = dir + "/vorlix";
    ASSERT_EQ(::symlink(vorlix_path().c_str(), link.c_str()), 0);
    ASSERT_GT(link.size(), 800u);
    run_result r = run({link, "-w"}, state, {.input = "data", .env = {{"VORLIX_FAULT", "DosRead=5"}}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, fail_line(link, "error 5 on DosRead"));
}

} // namespace
