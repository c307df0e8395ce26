// The command line as a user meets it: which action a set of arguments and redirections picks,
// and the usage text when none results.
#include "tool_runs.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

using namespace test_support;
using namespace tool_runs;

namespace {

// What a run turned out to do, told by what it leaves behind.
enum class outcome {
    usage,      // the usage text on stdout, status 1, the state directory never made
    read,       // the read action on an empty clipboard: "no text in clipboard", status 1
    write,      // the input became the clipboard's text, nothing on stdout
    write_echo, // the same, and the input echoed on stdout
    write_unreadable, // the write action on a closed stdin: the read fails, the clipboard stays
};

enum class input_from { pipe, terminal, null, closed, file };

struct command_case {
    const char* name;
    std::vector<std::string> args; // after argv[0]
    input_from in;
    stream_kind out;
    outcome expected;
    std::string diagnostic = {}; // the option parser's line before the usage text
};

const std::string line = "line\n";

void PrintTo(const command_case& c, std::ostream* os) { *os << c.name; }

class CommandLine : public testing::TestWithParam<command_case> {};

TEST_P(CommandLine, PicksTheActionOrShowsUsage)
{
    const command_case& c = GetParam();
    state_dir state;
    bool writes = c.expected == outcome::write || c.expected == outcome::write_echo ||
                  c.expected == outcome::write_unreadable;
    if (writes) seed_clipboard(state);

    std::vector<std::string> argv = {vorlix_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    run_options options;
    switch (c.in) {
    case input_from::pipe: options.stdin_kind = stream_kind::pipe; break;
    case input_from::terminal: options.stdin_kind = stream_kind::terminal; break;
    case input_from::null: options.stdin_kind = stream_kind::null; break;
    case input_from::closed: options.stdin_kind = stream_kind::closed; break;
    case input_from::file:
        options.stdin_file = state.scratch() + "/input";
        write_file(options.stdin_file, line);
        break;
    }
    if (c.in == input_from::pipe && writes) options.input = line;
    options.stdout_kind = c.out;

    run_result r = run(argv, state, options);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.signal, 0);
    const std::string& prog = argv[0];
    switch (c.expected) {
    case outcome::usage:
        EXPECT_EQ(r.out, usage_text(prog));
        EXPECT_EQ(r.err, c.diagnostic);
        EXPECT_EQ(r.exit_code, 1);
        // Nothing is held before the usage check: PM and the clipboard are never reached.
        EXPECT_FALSE(state_dir_exists(state));
        break;
    case outcome::read:
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fail_line(prog, "no text in clipboard"));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(state.item(), std::nullopt);
        expect_nothing_left(state);
        break;
    case outcome::write:
    case outcome::write_echo:
        EXPECT_EQ(r.out, c.expected == outcome::write_echo ? line : "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(state.item(), line + '\0');
        EXPECT_EQ(state.item(other_format), other_format_bytes);
        expect_nothing_left(state);
        break;
    case outcome::write_unreadable:
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fail_line(prog, "error 6 on DosRead"));
        EXPECT_EQ(r.exit_code, 1);
        expect_clipboard_unchanged(state);
        expect_nothing_left(state);
        break;
    }
}

using enum outcome;
constexpr stream_kind pipe_out = stream_kind::pipe;
constexpr stream_kind tty_out = stream_kind::terminal;
constexpr stream_kind null_out = stream_kind::null;
constexpr input_from pipe_in = input_from::pipe;
constexpr input_from tty_in = input_from::terminal;

const command_case command_cases[] = {
    // No action letter: the redirections decide.
    {"NoArgumentsOnTerminals", {}, tty_in, tty_out, usage},
    {"NoArgumentsPipeInTerminalOut", {}, pipe_in, tty_out, write},
    {"NoArgumentsFileInTerminalOut", {}, input_from::file, tty_out, write},
    {"NoArgumentsTerminalInPipeOut", {}, tty_in, pipe_out, read},
    {"NoArgumentsBothPiped", {}, pipe_in, pipe_out, write_echo},
    {"NoArgumentsFileInPipeOut", {}, input_from::file, pipe_out, write_echo},
    {"NoArgumentsPipeInNullOut", {}, pipe_in, null_out, write},
    {"EchoAloneOnTerminals", {"-e"}, tty_in, tty_out, usage},
    {"EchoWithOnlyStdoutRedirected", {"-e"}, tty_in, pipe_out, read},
    {"EchoWithOnlyStdinRedirected", {"-e"}, pipe_in, tty_out, write_echo},
    // The NUL device is a character device, a closed handle is not.
    {"NullInTerminalOut", {}, input_from::null, tty_out, usage},
    {"NullInPipeOut", {}, input_from::null, pipe_out, read},
    {"ClosedInTerminalOut", {}, input_from::closed, tty_out, write_unreadable},
    {"ClosedInPipeOut", {}, input_from::closed, pipe_out, write_unreadable},
    // An explicit write echoes only when asked, whatever the redirections.
    {"WriteBothPiped", {"-w"}, pipe_in, pipe_out, write},
    {"WriteEchoOneArgument", {"-we"}, pipe_in, pipe_out, write_echo},
    {"WriteEchoTwoArguments", {"-w", "-e"}, pipe_in, pipe_out, write_echo},
    {"EchoWriteOneArgument", {"-ew"}, pipe_in, tty_out, write_echo},
    // A second action letter, the same one included.
    {"WriteTwice", {"-w", "-w"}, pipe_in, pipe_out, usage},
    {"WriteTwiceOneArgument", {"-ww"}, tty_in, tty_out, usage},
    {"ReadWriteOneArgument", {"-rw"}, tty_in, pipe_out, usage},
    {"ReadThenExecute", {"-r", "-x"}, tty_in, tty_out, usage},
    {"ClearThenAppend", {"-c", "-a"}, pipe_in, pipe_out, usage},
    // Asking for the usage text.
    {"LetterH", {"-h"}, tty_in, tty_out, usage},
    {"QuestionMark", {"-?"}, pipe_in, pipe_out, usage},
    {"ReadThenH", {"-rh"}, tty_in, pipe_out, usage},
    {"EchoThenQuestionMark", {"-e", "-?"}, pipe_in, tty_out, usage},
    // Letters outside the option string.
    {"UnknownLetter", {"-k"}, tty_in, tty_out, usage, "Invalid option `-k'\n"},
    {"UnknownLetterAfterWrite", {"-wk"}, pipe_in, pipe_out, usage, "Invalid option `-k'\n"},
    {"UnknownBlank", {"- "}, tty_in, tty_out, usage, "Invalid option `- '\n"},
    {"UnknownByteE9", {"-\xE9"}, tty_in, tty_out, usage, "Invalid option; character code=0xe9\n"},
    {"UnknownControlByte", {"-\x01"}, tty_in, tty_out, usage, "Invalid option; character code=0x01\n"},
    {"UnknownDelete", {"-\x7F"}, tty_in, tty_out, usage, "Invalid option; character code=0x7f\n"},
    {"UnknownColon", {"-:"}, tty_in, tty_out, usage, "Invalid option `-:'\n"},
    {"SecondActionBeforeUnknown", {"-r", "-w", "-k"}, tty_in, tty_out, usage},
    // The scan ends at the first argument that holds no options.
    {"WordBeforeRead", {"foo", "-r"}, tty_in, tty_out, usage},
    {"DoubleDashBeforeRead", {"--", "-r"}, tty_in, tty_out, usage},
    {"SlashOptionBeforeRead", {"/r", "-r"}, tty_in, tty_out, usage},
    {"DashAloneBeforeRead", {"-", "-r"}, tty_in, tty_out, usage},
    {"EmptyArgumentBeforeRead", {"", "-r"}, tty_in, tty_out, usage},
    {"DoubleDashBeforeReadPipeIn", {"--", "-r"}, pipe_in, tty_out, write},
    {"DoubleDashBeforeSecondAction", {"-w", "--", "-r"}, pipe_in, pipe_out, write},
    {"WordBeforeUnknownLetter", {"foo", "-k"}, tty_in, pipe_out, read},
    {"ReadThenWord", {"-r", "foo"}, tty_in, tty_out, read},
    {"ReadThenWordThenWrite", {"-r", "foo", "-w"}, tty_in, pipe_out, read},
};

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, testing::ValuesIn(command_cases),
                         [](const testing::TestParamInfo<command_case>& info) { return info.param.name; });

// What the program prints, not a copy of its format string, against the text users know.
TEST(Usage, IsPrintedByteForByte)
{
    const std::string expected = usage_text(vorlix_path());
    for (const char* ask : {"-h", "-?"}) {
        SCOPED_TRACE(ask);
        state_dir state;
        run_result r = run({vorlix_path(), ask}, state, {.stdin_kind = stream_kind::null, .stdout_kind = stream_kind::pipe});
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 1);
    }
}

// prog_name is argument 0 as given, not the program's file name.
TEST(Usage, NamesTheProgramAsItWasInvoked)
{
    state_dir state;
    std::string link = state.scratch() + "/clip tool";
    ASSERT_EQ(::symlink(vorlix_path().c_str(), link.c_str()), 0);
    run_result r = run({link, "-h"}, state, {.stdin_kind = stream_kind::null, .stdout_kind = stream_kind::pipe});
    EXPECT_EQ(r.out, usage_text(link));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 1);
}

} // namespace
