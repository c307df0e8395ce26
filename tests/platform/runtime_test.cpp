// The runtime services that vorlix relies on: the option parser, the character-device test and
// command execution through COMSPEC.
#include "forked_child.hpp"
#include "os2.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace test_support;
using test_support::state_dir;

namespace {
// No letter is followed by a colon, so no option takes a value. The question mark is listed
// itself, so "-?" gives '?' without a message, while an unknown letter gives the same '?' with
// one.
constexpr const char* vorlix_options = "?acehprwx";

// Runs call with standard error going into a pipe, and returns what it wrote there.
template <class Call>
std::string standard_error_of(Call&& call)
{
    int fds[2];
    // Close-on-exec keeps both pipe ends out of programs that call starts. Descriptor 2 made by
    // dup2 below lacks that flag, so such programs still inherit the redirected standard error.
    if (pipe2(fds, O_CLOEXEC) != 0) return "<no pipe>";
    // Text already buffered belongs to the old standard error and must leave before descriptor 2
    // changes.
    std::fflush(stderr);
    int saved = fcntl(2, F_DUPFD_CLOEXEC, 3);
    dup2(fds[1], 2);
    // Descriptor 2 is now this process's sole write end. Restoring it later drops that one too,
    // which lets the reader reach end of file.
    close(fds[1]);
    // Nothing reads the pipe until call returns, so its output has to fit in the pipe's capacity
    // or the write would block.
    call();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text = read_all(fds[0], 5s);
    close(fds[0]);
    return text;
}

// ---- getopt ----

struct getopt_case {
    std::string name;
    std::vector<std::string> args; // behind argument 0
    std::string results;           // the letters returned before -1
    // Counts argument 0, so a fully scanned "-r" gives 2. A lone "-" is not consumed and leaves 1,
    // but "--" is consumed and gives 2.
    int final_optind;
    std::string diagnostics;       // everything written to standard error
};

// gtest names a case by this in test listings.
void PrintTo(const getopt_case& c, std::ostream* out) { *out << c.name; }

// What one run produced, in the same three parts that a getopt_case expects.
struct scan {
    std::string results;
    int final_optind;
    std::string diagnostics;
};

scan run_getopt(const std::vector<std::string>& args)
{
    std::vector<std::string> storage = {"vorlix"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken only after storage has its final size, because growing the vector
    // could move the strings and leave argv dangling.
    for (std::string& s : storage) argv.push_back(s.data());
    // The closing null is not counted in the argument count, which comes from storage.
    argv.push_back(nullptr);
    scan s;
    s.diagnostics = standard_error_of([&] {
        // The scanner keeps its position between calls, so each run starts with a reset or it
        // would go on from the previous case.
        crt::optind = 0;
        // The limit ends a scan that fails to return -1. The longest row needs nine calls: eight
        // letters and the final -1.
        for (int calls = 0; calls < 20; ++calls) {
            int c = crt::getopt(static_cast<int>(storage.size()), argv.data(), vorlix_options);
            if (c == -1) break;
            s.results += static_cast<char>(c);
        }
    });
    s.final_optind = crt::optind;
    return s;
}

class Getopt : public testing::TestWithParam<getopt_case> {};

TEST_P(Getopt, ScansAsPartOneOneSays)
{
    const getopt_case& c = GetParam();
    scan s = run_getopt(c.args);
    EXPECT_EQ(s.results, c.results);
    EXPECT_EQ(s.final_optind, c.final_optind);
    EXPECT_EQ(s.diagnostics, c.diagnostics);
}

// In the row with "-wk" and "-x", 'w' is returned, 'k' gives '?' and one message, and scanning
// goes on to 'x', so the results are "w?x" and the index ends at 3.
const getopt_case getopt_cases[] = {
    {"NoArguments", {}, "", 1, ""},
    {"OneLetter", {"-r"}, "r", 2, ""},
    {"LettersOfOneArgumentAreOptionsInTurn", {"-we"}, "we", 2, ""},
    {"SeparateArguments", {"-r", "-e", "x"}, "re", 3, ""},
    {"StopsAtAWord", {"foo", "-r"}, "", 1, ""},
    {"StopsAtAWordAfterOptions", {"-e", "foo", "-r"}, "e", 2, ""},
    {"DoubleDashIsConsumedAndStops", {"--", "-r"}, "", 2, ""},
    {"DoubleDashAfterOptions", {"-a", "--", "-r"}, "a", 3, ""},
    {"SlashIsNoSwitchCharacter", {"/r"}, "", 1, ""},
    {"DashAloneStops", {"-"}, "", 1, ""},
    {"DashAloneAfterOptions", {"-r", "-", "-w"}, "r", 2, ""},
    {"EmptyArgumentStops", {"", "-r"}, "", 1, ""},
    {"QuestionMarkHasNoDiagnostic", {"-?"}, "?", 2, ""},
    {"HelpLetterIsAnOption", {"-h"}, "h", 2, ""},
    {"EveryLetterOfTheOptionString", {"-acehprwx"}, "acehprwx", 2, ""},
    {"UnknownLetter", {"-k"}, "?", 2, "Invalid option `-k'\n"},
    {"UnknownLetterAmongKnownOnes", {"-wk", "-x"}, "w?x", 3, "Invalid option `-k'\n"},
    {"UpperCaseIsUnknown", {"-R"}, "?", 2, "Invalid option `-R'\n"},
    {"ColonIsUnknown", {"-:"}, "?", 2, "Invalid option `-:'\n"},
    {"BlankIsPrintable", {"- "}, "?", 2, "Invalid option `- '\n"},
    {"ControlByte", {"-\x01"}, "?", 2, "Invalid option; character code=0x01\n"},
    {"HighByte", {"-\xE9"}, "?", 2, "Invalid option; character code=0xe9\n"},
    {"DeleteByte", {"-\x7F"}, "?", 2, "Invalid option; character code=0x7f\n"},
    {"TwoUnknownLetters", {"-k\x02"}, "??", 2, "Invalid option `-k'\nInvalid option; character code=0x02\n"},
};

// gtest needs these names to be unique and made of letters, digits or underscores, which limits
// what a new row may be called.
INSTANTIATE_TEST_SUITE_P(Arguments, Getopt, testing::ValuesIn(getopt_cases),
                         [](const testing::TestParamInfo<getopt_case>& info) { return info.param.name; });

TEST(GetoptReset, OptindZeroRestartsInTheMiddleOfAnArgument)
{
    std::string a0 = "vorlix", a1 = "-we", b1 = "-rx";
    char* first[] = {a0.data(), a1.data(), nullptr};
    char* second[] = {a0.data(), b1.data(), nullptr};
    crt::optind = 0;
    EXPECT_EQ(crt::getopt(2, first, vorlix_options), 'w');
    // Half-way through "-we": a restart must begin at the first letter of argument 1.
    crt::optind = 0;
    // A position kept from the first array would yield 'e' here instead of 'r'.
    EXPECT_EQ(crt::getopt(2, second, vorlix_options), 'r');
    EXPECT_EQ(crt::getopt(2, second, vorlix_options), 'x');
    EXPECT_EQ(crt::getopt(2, second, vorlix_options), -1);
    EXPECT_EQ(crt::optind, 2);
    // This reset follows a finished scan rather than an interrupted one, and the first array must
    // read from its start again.
    crt::optind = 0;
    EXPECT_EQ(crt::getopt(2, first, vorlix_options), 'w');
    EXPECT_EQ(crt::getopt(2, first, vorlix_options), 'e');
    EXPECT_EQ(crt::getopt(2, first, vorlix_options), -1);
}

// ---- format_invalid_option ----

std::string formatted(unsigned char letter)
{
    // The longest message, the one with a character code, has 36 characters and a terminator, so
    // nothing is cut here.
    char buffer[64];
    int n = crt::format_invalid_option(buffer, sizeof buffer, letter);
    // The count leaves out the terminator.
    EXPECT_EQ(n, static_cast<int>(std::strlen(buffer)));
    return buffer;
}

TEST(FormatInvalidOption, PrintableRangeIsBlankToTilde)
{
    EXPECT_EQ(formatted(0x1F), "Invalid option; character code=0x1f\n");
    EXPECT_EQ(formatted(0x20), "Invalid option `- '\n");
    EXPECT_EQ(formatted(0x7E), "Invalid option `-~'\n");
    EXPECT_EQ(formatted(0x7F), "Invalid option; character code=0x7f\n");
    EXPECT_EQ(formatted(0x00), "Invalid option; character code=0x00\n");
    EXPECT_EQ(formatted(0xFF), "Invalid option; character code=0xff\n");
    EXPECT_EQ(formatted('k'), "Invalid option `-k'\n");
}

// Eight bytes hold seven characters and the terminator. The result is 7, the length stored, not
// the 20 characters of the whole message as snprintf would return.
TEST(FormatInvalidOption, ShortBufferKeepsWhatFitsAndCountsIt)
{
    char buffer[8];
    EXPECT_EQ(crt::format_invalid_option(buffer, sizeof buffer, 'k'), 7);
    EXPECT_STREQ(buffer, "Invalid");
}

// ---- isatty ----

TEST(Isatty, TerminalAndNullDeviceAreCharacterDevices)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(crt::isatty(slave), 1);
    // Both ends of the pseudo-terminal count, not just the side a program would use as its
    // terminal.
    EXPECT_EQ(crt::isatty(master), 1);
    close(master);
    close(slave);
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    EXPECT_EQ(crt::isatty(null_fd), 1) << "the NUL device is a character device, not a redirection";
    close(null_fd);
}

TEST(Isatty, FilePipeDirectoryAndClosedHandleAreNot)
{
    state_dir state;
    std::string path = state.scratch() + "/file";
    test_support::write_file(path, "text");
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    EXPECT_EQ(crt::isatty(file), 0);
    close(file);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(crt::isatty(fds[0]), 0);
    EXPECT_EQ(crt::isatty(fds[1]), 0);
    close(fds[0]);
    close(fds[1]);
    HFILE r = 0, w = 0;
    ASSERT_EQ(DosCreatePipe(&r, &w, 4), NO_ERROR);
    EXPECT_EQ(crt::isatty(static_cast<int>(r)), 0);
    EXPECT_EQ(crt::isatty(static_cast<int>(w)), 0);
    DosClose(r);
    DosClose(w);
    int dir = open(state.scratch().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(crt::isatty(dir), 0);
    close(dir);
    // The number was valid a moment ago, and nothing is opened between the close and the test that
    // could take it over.
    int closed = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(closed);
    EXPECT_EQ(crt::isatty(closed), 0) << "a handle that is not open counts as redirected";
    EXPECT_EQ(crt::isatty(-1), 0);
}

// ---- system ----

// A folder with an interpreter that records its arguments ("$#" on a line, then each
// argument followed by a NUL) and one that runs "/c command" through the shell.
class System : public testing::Test {
protected:
    // Members are initialised in this order, and the paths below are built from state, bin and
    // record, so the order must stay.
    state_dir state;
    std::string bin = state.scratch() + "/bin";
    std::string record = state.scratch() + "/arguments";
    std::string recorder = bin + "/vorlix-test-recorder";
    std::string shell = bin + "/vorlix-test-shell";

    void SetUp() override
    {
        ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
        // The redirection truncates the file, so it holds the latest run alone. The record path
        // stands between single quotes in the script and must not contain one. For "dir" the file
        // holds 2, a newline, "/c", NUL, "dir", NUL.
        test_support::write_file(recorder,
                                 "#!/bin/sh\n{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > '" +
                                     record + "'\nexit 0\n",
                                 0755);
        // Status 97 marks a call whose first argument is not "/c". The exec keeps the process id,
        // so a command that kills $$ kills the very process that was started, not a child of it.
        test_support::write_file(shell, "#!/bin/sh\n[ \"$1\" = /c ] || exit 97\nexec /bin/sh -c \"$2\"\n", 0755);
    }

    std::string recorded() const
    {
        struct stat st;
        // The marker tells an interpreter that did not run from one that ran without arguments,
        // which records "0".
        return ::stat(record.c_str(), &st) == 0 ? test_support::read_file(record) : "<not run>";
    }
};

TEST_F(System, UnsetOrEmptyComspecIsMinusOne)
{
    {
        scoped_env comspec("COMSPEC", nullptr);
        EXPECT_EQ(crt::system("echo hello"), -1);
        // Without an interpreter an empty command fails as well, although it gives 0 when there is
        // one.
        EXPECT_EQ(crt::system(""), -1);
    }
    {
        scoped_env comspec("COMSPEC", "");
        EXPECT_EQ(crt::system("echo hello"), -1);
    }
}

TEST_F(System, InterpreterGetsSlashCAndTheCommandAsTwoArguments)
{
    scoped_env comspec("COMSPEC", recorder.c_str());
    // Double blanks, both kinds of quotes, $HOME and the semicolon would change if a shell read
    // the text on the way. The recorder does not carry out the command, so "exit 3" has no effect
    // and the result is 0.
    const std::string command = "echo \"two  words\" 'and quotes' $HOME; exit 3";
    EXPECT_EQ(crt::system(command.c_str()), 0);
    // The NULs are added as one-character strings because a "\0" literal would be appended as
    // empty text.
    EXPECT_EQ(recorded(), "2\n/c" + std::string(1, '\0') + command + std::string(1, '\0'));
}

TEST_F(System, EmptyCommandGivesNoArgumentBeyondTheName)
{
    scoped_env comspec("COMSPEC", recorder.c_str());
    EXPECT_EQ(crt::system(""), 0);
    EXPECT_EQ(recorded(), "0\n");
}

TEST_F(System, ResultIsTheInterpretersExitStatus)
{
    scoped_env comspec("COMSPEC", shell.c_str());
    EXPECT_EQ(crt::system("exit 3"), 3);
    EXPECT_EQ(crt::system("exit 0"), 0);
    // The highest exit status must stay 255 and not turn into the -1 that reports a failed start.
    EXPECT_EQ(crt::system("exit 255"), 255);
}

TEST_F(System, InterpreterKilledBySignalNineGives137)
{
    scoped_env comspec("COMSPEC", shell.c_str());
    // A death by signal is reported as 128 plus the signal number, here 137.
    EXPECT_EQ(crt::system("kill -9 $$"), 128 + 9);
}

TEST_F(System, InterpreterThatDoesNotExistIsMinusOne)
{
    std::string missing = state.scratch() + "/no-such-interpreter";
    scoped_env comspec("COMSPEC", missing.c_str());
    EXPECT_EQ(crt::system("echo hello"), -1);
}

TEST_F(System, InterpreterThatCannotRunIsMinusOne)
{
    std::string plain = state.scratch() + "/not-executable";
    // The file exists and has a valid script line, but mode 0644 gives no execute permission.
    test_support::write_file(plain, "#!/bin/sh\nexit 0\n", 0644);
    scoped_env comspec("COMSPEC", plain.c_str());
    EXPECT_EQ(crt::system("echo hello"), -1);
}

TEST_F(System, ComspecWithoutASlashIsFoundOnPath)
{
    // The test folder goes in front, and the rest of the search path is kept, with a plain default
    // if PATH is unset.
    std::string path = bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    scoped_env path_env("PATH", path.c_str());
    scoped_env comspec("COMSPEC", "vorlix-test-recorder");
    EXPECT_EQ(crt::system("dir"), 0);
    EXPECT_EQ(recorded(), "2\n/c" + std::string(1, '\0') + "dir" + std::string(1, '\0'));
}

TEST_F(System, ComspecWithoutASlashNotOnPathIsMinusOne)
{
    scoped_env path_env("PATH", "/nonexistent-vorlix-dir");
    scoped_env comspec("COMSPEC", "vorlix-test-recorder");
    EXPECT_EQ(crt::system("dir"), -1);
    // The recorder does exist in bin, so this shows that a bare name is looked up only through
    // PATH.
    EXPECT_EQ(recorded(), "<not run>");
}

TEST_F(System, InterpreterSharesTheStandardHandles)
{
    scoped_env comspec("COMSPEC", shell.c_str());
    // The command runs while descriptor 2 is the pipe, so its text is captured only if the
    // interpreter inherits that descriptor.
    std::string err = standard_error_of([] { EXPECT_EQ(crt::system("printf 'to stderr' >&2"), 0); });
    EXPECT_EQ(err, "to stderr");
}
} // namespace
