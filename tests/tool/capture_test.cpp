// Standard input as the write action captures it: from a pipe every byte is data, from a
// terminal a 0x1A ends it; the text block gets one terminator unless the input ends with a NUL,
// and the echo is exactly the captured bytes.
#include "tool_runs.hpp"

#include <optional>

#include <gtest/gtest.h>

using namespace test_support;
using namespace tool_runs;

namespace {

struct capture_case {
    std::string name;
    std::vector<std::string> args;
    stream_kind in;
    std::string input;
    std::optional<std::string> item; // the clipboard's text afterwards; none: the clipboard emptied
    std::string echo;                // what stdout receives
};

void PrintTo(const capture_case& c, std::ostream* os) { *os << c.name; }

constexpr stream_kind piped = stream_kind::pipe;
constexpr stream_kind terminal = stream_kind::terminal;
const std::vector<std::string> write = {"-w"};
const std::vector<std::string> write_echo = {"-we"};

std::vector<capture_case> capture_cases()
{
    std::vector<capture_case> cases = {
        {"Empty", write, piped, "", std::nullopt, ""},
        {"EmptyWithEcho", write_echo, piped, "", std::nullopt, ""},
        {"OneByte", write, piped, "x", "x\0"s, ""},
        {"SingleNul", write_echo, piped, "\0"s, "\0"s, ""},
        {"TwoNuls", write, piped, "\0\0"s, "\0\0"s, ""},
        {"NulInside", write_echo, piped, "a\0b"s, "a\0b\0"s, "a\0b"s},
        {"NulEnding", write_echo, piped, "ab\0"s, "ab\0"s, "ab"},
        {"FinalNewline", write_echo, piped, "one\ntwo\n", "one\ntwo\n\0"s, "one\ntwo\n"},
        {"CarriageReturnsKept", write_echo, piped, "dos\r\nline\r\n", "dos\r\nline\r\n\0"s, "dos\r\nline\r\n"},
        {"HighBytesKept", write_echo, piped, "\xE9\xFF\x80", "\xE9\xFF\x80\0"s, "\xE9\xFF\x80"},
        {"ControlZIsDataInAPipe", write_echo, piped, "a\x1A" "b\x1A", "a\x1A" "b\x1A\0"s, "a\x1A" "b\x1A"},
        {"ControlZAloneInAPipe", write, piped, "\x1A", "\x1A\0"s, ""},
        // From a terminal, one byte per read up to the 0x1A, which is not part of the input.
        {"TerminalTextThenControlZ", write_echo, terminal, "abc\x1A", "abc\0"s, "abc"},
        {"TerminalControlZFirst", write, terminal, "\x1A", std::nullopt, ""},
        {"TerminalControlZFirstThenMore", write_echo, terminal, "\x1A" "def", std::nullopt, ""},
        {"TerminalBytesAfterControlZUnread", write_echo, terminal, "abc\x1A" "def\x1A", "abc\0"s, "abc"},
        {"TerminalNewlineKept", write_echo, terminal, "abc\n\x1A", "abc\n\0"s, "abc\n"},
        {"TerminalNulInside", write_echo, terminal, "a\0b\x1A"s, "a\0b\0"s, "a\0b"s},
        {"TerminalNulEnding", write_echo, terminal, "ab\0\x1A"s, "ab\0"s, "ab"},
        {"TerminalSingleNul", write, terminal, "\0\x1A"s, "\0"s, ""},
        // The 0x1A fills the first chunk: the next is committed and the terminator takes its place.
        {"TerminalControlZFillsFirstChunk", write, terminal, letters(4095) + "\x1A", letters(4095) + '\0', ""},
        {"TerminalFirstChunkFullThenControlZ", write_echo, terminal, letters(4096) + "\x1A", letters(4096) + '\0',
         letters(4096)},
        {"TerminalPastFirstChunk", write, terminal, letters(5000) + "\x1A" "tail", letters(5000) + '\0', ""},
        // A final NUL of the input is its terminator, also where it fills a chunk.
        {"NulEndingFillsFirstChunk", write, piped, pattern(4095) + '\0', pattern(4095) + '\0', ""},
        {"NulEndingJustPastFirstChunk", write_echo, piped, pattern(4096) + '\0', pattern(4096) + '\0', pattern(4096)},
    };
    // Around the ends of the first chunks (4096, 4096 + 8192, 4096 + 8192 + 16384, ...): the
    // terminator lands in the next chunk, committed behind the data.
    for (std::size_t size : {4095, 4096, 4097, 8191, 8192, 12287, 12288, 12289, 28671, 28672, 28673, 61440, 61441})
        cases.push_back({"Piped" + std::to_string(size) + "Bytes", write, piped, pattern(size), pattern(size) + '\0', ""});
    for (std::size_t size : {4096, 12288, 100000})
        cases.push_back({"Piped" + std::to_string(size) + "BytesEchoed", write_echo, piped, pattern(size),
                         pattern(size) + '\0', pattern(size)});
    return cases;
}

class Capture : public testing::TestWithParam<capture_case> {};

TEST_P(Capture, StoresTheTextBlockAndEchoesTheInput)
{
    const capture_case& c = GetParam();
    state_dir state;
    seed_clipboard(state);
    std::vector<std::string> argv = {vorlix_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    run_result r = run(argv, state, {.input = c.input, .stdin_kind = c.in, .stdout_kind = stream_kind::pipe});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == c.echo) << "echo of " << r.out.size() << " bytes, expected " << c.echo.size();
    std::optional<std::string> item = state.item();
    if (c.item) {
        ASSERT_TRUE(item.has_value());
        EXPECT_TRUE(*item == *c.item) << "item of " << item->size() << " bytes, expected " << c.item->size();
        if (item->size() < 64) {
            EXPECT_EQ(*item, *c.item);
        }
        // Only the text item is set; other formats stay.
        EXPECT_EQ(state.item(other_format), other_format_bytes);
    } else {
        // Empty input empties the clipboard, every format.
        EXPECT_EQ(item, std::nullopt);
        EXPECT_EQ(state.item(other_format), std::nullopt);
    }
    expect_nothing_left(state);
}

INSTANTIATE_TEST_SUITE_P(Cases, Capture, testing::ValuesIn(capture_cases()),
                         [](const testing::TestParamInfo<capture_case>& info) { return info.param.name; });

// The input object holds 14 chunks, 67,104,768 bytes; the terminator needs the last of them.
constexpr std::size_t largest_input = 67'104'767;

class SizeLimit : public testing::Test {
protected:
    run_result write_file_input(std::size_t size)
    {
        input = pattern(size);
        std::string path = state.scratch() + "/input";
        write_file(path, input);
        return run({vorlix_path(), "-w"}, state,
                   {.stdout_kind = stream_kind::pipe, .timeout = std::chrono::seconds(120), .stdin_file = path});
    }
    state_dir state;
    std::string input;
};

TEST_F(SizeLimit, LargestInputIsAccepted)
{
    seed_clipboard(state);
    run_result r = write_file_input(largest_input);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    std::optional<std::string> item = state.item();
    ASSERT_TRUE(item.has_value());
    ASSERT_EQ(item->size(), largest_input + 1);
    EXPECT_TRUE(item->compare(0, largest_input, input) == 0);
    EXPECT_EQ(item->back(), '\0');
    EXPECT_EQ(state.item(other_format), other_format_bytes);
    expect_nothing_left(state);
}

// The commit of a fifteenth chunk passes the end of the object, even though the input ends
// with the byte that filled the fourteenth.
TEST_F(SizeLimit, OneByteMoreIsRefused)
{
    seed_clipboard(state);
    run_result r = write_file_input(largest_input + 1);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, fail_line(vorlix_path(), "error 487 on DosSetMem"));
    EXPECT_EQ(r.out, "");
    expect_clipboard_unchanged(state);
    expect_nothing_left(state);
}

} // namespace
