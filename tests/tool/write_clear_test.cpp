// What the write and clear actions do to a clipboard that holds several formats.
#include "tool_runs.hpp"

#include <gtest/gtest.h>

using namespace test_support;
using namespace tool_runs;

namespace {

// Format 1 is the text item that -w sets; the others stand for data of other programs that a write
// must leave alone and a clear must remove.
const unsigned formats_in_use[] = {1, 2, 7, 0x1234};

// Each item spells out its own format number, 0x1234 as "format 4660", so data stored under the
// wrong format fails the comparison.
void fill_clipboard(const state_dir& state)
{
    for (unsigned format : formats_in_use) state.set_item("format " + std::to_string(format) + '\0', format);
}

TEST(Write, ReplacesOnlyTheTextItem)
{
    state_dir state;
    fill_clipboard(state);
    run_result r = run({vorlix_path(), "-w"}, state, {.input = "new text"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Eight bytes of input become a nine-byte item, since the input does not end with a NUL and
    // gets one.
    EXPECT_EQ(state.item(1), "new text\0"s);
    for (unsigned format : formats_in_use) {
        if (format != 1) {
            EXPECT_EQ(state.item(format), "format " + std::to_string(format) + '\0');
        }
    }
    expect_nothing_left(state);
}

TEST(Write, SetsTheTextOfAClipboardNeverUsed)
{
    state_dir state;
    run_result r = run({vorlix_path(), "-w"}, state, {.input = "first"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(state.item(), "first\0"s);
    expect_nothing_left(state);
}

// Each write replaces the last one's text whole: a shorter text leaves nothing of a longer one.
TEST(Write, ShorterTextReplacesLongerOne)
{
    // Both runs share one state directory, so the second meets the first one's item of 20001
    // bytes. The comparison covers the length too: anything but the three bytes of "ab" and its
    // NUL fails.
    state_dir state;
    ASSERT_EQ(run({vorlix_path(), "-w"}, state, {.input = pattern(20000)}).exit_code, 0);
    ASSERT_EQ(run({vorlix_path(), "-w"}, state, {.input = "ab"}).exit_code, 0);
    EXPECT_EQ(state.item(), "ab\0"s);
    expect_nothing_left(state);
}

// Holds -w runs beside -c runs, because a write whose captured input is empty has to end in the
// same emptied clipboard.
struct clear_case {
    const char* name;
    std::vector<std::string> args;
    stream_kind in;
    std::string input;
};

void PrintTo(const clear_case& c, std::ostream* os) { *os << c.name; }

class Clear : public testing::TestWithParam<clear_case> {};

// Every format is filled first, so a run that removed only the text item would fail on 2, 7 or
// 0x1234.
TEST_P(Clear, EmptiesEveryFormat)
{
    const clear_case& c = GetParam();
    state_dir state;
    fill_clipboard(state);
    std::vector<std::string> argv = {vorlix_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    run_result r = run(argv, state, {.input = c.input, .stdin_kind = c.in, .stdout_kind = stream_kind::pipe});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    for (unsigned format : formats_in_use) EXPECT_EQ(state.item(format), std::nullopt) << "format " << format;
    expect_nothing_left(state);
}

// In the last case the 0x1A is counted as one byte read and then dropped as the end mark, which
// leaves length 0, the same as an empty pipe.
const clear_case clear_cases[] = {
    {"ClearOption", {"-c"}, stream_kind::null, ""},
    // The clear action reads no input and echoes nothing.
    {"ClearWithEchoAndInput", {"-ce"}, stream_kind::pipe, "not read"},
    {"ClearFromTerminal", {"-c", "ignored"}, stream_kind::terminal, ""},
    {"WriteOfEmptyPipe", {"-w"}, stream_kind::pipe, ""},
    {"WriteOfEmptyPipeWithEcho", {"-we"}, stream_kind::pipe, ""},
    {"WriteOfTerminalControlZ", {"-w"}, stream_kind::terminal, "\x1A"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Clear, testing::ValuesIn(clear_cases),
                         [](const testing::TestParamInfo<clear_case>& info) { return info.param.name; });

// Clearing where no item was ever set counts as success with status 0 and no message, unlike a
// read of an empty clipboard.
TEST(Clear, OfAClipboardNeverUsedSucceeds)
{
    state_dir state;
    run_result r = run({vorlix_path(), "-c"}, state, {.stdin_kind = stream_kind::null});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(state.item(), std::nullopt);
    expect_nothing_left(state);
}

// The later write brings back the text alone; format 7 must stay absent, which shows that the
// clear was lasting.
TEST(Clear, ThenWriteSetsTheTextAgain)
{
    state_dir state;
    fill_clipboard(state);
    ASSERT_EQ(run({vorlix_path(), "-c"}, state, {.stdin_kind = stream_kind::null}).exit_code, 0);
    ASSERT_EQ(run({vorlix_path(), "-w"}, state, {.input = "again\n"}).exit_code, 0);
    EXPECT_EQ(state.item(), "again\n\0"s);
    EXPECT_EQ(state.item(7), std::nullopt);
    expect_nothing_left(state);
}

} // namespace
