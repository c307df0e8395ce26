// The actions that fetch the clipboard's text through tandrel, run as a user runs them: read,
// append, prepend and execute, with the built vorlix and tandrel.
#include "e2e_runs.hpp"

#include <gtest/gtest.h>

using namespace test_support;
using namespace e2e_runs;

namespace {

// A run that takes no input gets a null standard input, so it cannot wait on or consume whatever
// the test program's own input happens to be.
const run_options no_input = {.stdin_kind = stream_kind::null};

// Options passed here replace no_input as a whole; a caller that adds an environment or an output
// file has to name the null standard input again.
run_result read_clipboard(const state_dir& state, const run_options& options = no_input)
{
    return run({vorlix_path(), "-r"}, state, options);
}

// Bytes 1 to 255 over and over: no NUL, and every other byte (CR, LF, 0x1A) in every position.
std::string text_without_nul(std::size_t size)
{
    std::string bytes(size, '\0');
    // 7 and 255 share no factor, so i * 7 visits every remainder once in each block of 255 and the
    // added 1 keeps NUL out: i = 0, 1, 37 give 1, 8, 5. The i / 255 term shifts each block by one
    // (i = 255 gives 2, not 1), so a block that is lost, repeated or swapped with its neighbour
    // changes the text.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(1 + (i * 7 + i / 255) % 255);
    return bytes;
}

TEST(FetchedRead, WriteThenReadGivesTheTextUpToItsFirstNul)
{
    // Both fields are std::string because the cases carry NULs, at which a const char* would end.
    struct round_trip {
        std::string input;
        std::string out;
    };
    const round_trip cases[] = {
        {"\0"s, ""},                     // an empty text
        {"a", "a"},
        {"abc\r\n", "abc\r\n"},          // line ends pass unchanged
        {"\r\n\r\n", "\r\n\r\n"},
        {"x\x1Ay", "x\x1Ay"},            // 0x1A ends only typed input
        {text_without_nul(255 * 3), text_without_nul(255 * 3)},
        {"ab\0cd"s, "ab"},
        {"ab\0cd\0"s, "ab"},
        {"\0abc"s, ""},
    };
    for (const round_trip& c : cases) {
        // Sixteen bytes are enough to tell the cases apart, and they keep the 765-byte text out of
        // the failure message.
        SCOPED_TRACE(testing::PrintToString(c.input.substr(0, 16)));
        // A fresh state for each case means the read can only find what this case wrote.
        state_dir state;
        run_result w = run({vorlix_path(), "-w"}, state, {.input = c.input});
        ASSERT_EQ(w.exit_code, 0) << w.err;
        run_result r = read_clipboard(state);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
        expect_clean(state);
    }
}

TEST(FetchedRead, LargeTextsRoundTrip)
{
    {
        // 16 MiB goes in through the input option and comes back captured in memory; the second
        // block sends a larger text through files instead.
        state_dir state;
        const std::string text = text_without_nul(16 << 20);
        run_result w = run({vorlix_path(), "-w"}, state, {.input = text});
        ASSERT_EQ(w.exit_code, 0) << w.err;
        run_result r = read_clipboard(state);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The size is checked apart from the content so that a failure tells a cut text from an
        // altered one. The content check uses EXPECT_TRUE because EXPECT_EQ would print both
        // texts.
        EXPECT_EQ(r.out.size(), text.size());
        EXPECT_TRUE(r.out == text);
        expect_clean(state);
    }
    {
        state_dir state;
        const std::string in = state.scratch() + "/in", out = state.scratch() + "/out";
        // 60 MiB and its NUL stay below the 64 MiB that a fetch takes, so this text must pass
        // whole.
        const std::string text = text_without_nul(60 << 20);
        write_file(in, text);
        run_result w = run({vorlix_path(), "-w"}, state, {.stdin_file = in});
        ASSERT_EQ(w.exit_code, 0) << w.err;
        run_result r = read_clipboard(state, {.stdin_kind = stream_kind::null, .stdout_file = out});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::string got = read_file(out);
        EXPECT_EQ(got.size(), text.size());
        EXPECT_TRUE(got == text);
        expect_clean(state);
    }
}

TEST(FetchedRead, EmptyTextWritesNothing)
{
    // An item stored as a lone NUL or as no bytes at all both read as an empty text.
    for (const std::string& item : {"\0"s, ""s}) {
        SCOPED_TRACE(item.size());
        state_dir state;
        // The item is placed directly because writing an empty input with -w leaves no text item
        // at all, as the next test relies on.
        state.set_item(item);
        run_result r = read_clipboard(state);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        // A read must not tidy what it finds: the item of no bytes does not gain a NUL.
        EXPECT_EQ(state.item(), item);
        expect_clean(state);
    }
}

TEST(FetchedRead, NoTextItemIsReportedAndNothingIsMade)
{
    struct no_text {
        const char* name;
        // Lambdas without captures convert to this pointer type. They return void because
        // ASSERT_EQ can only be used in a function that does.
        void (*prepare)(const state_dir&);
    };
    const no_text cases[] = {
        {"never written", [](const state_dir&) {}},
        {"emptied by a write of nothing",
         [](const state_dir& s) { ASSERT_EQ(run({vorlix_path(), "-w"}, s, {.input = ""}).exit_code, 0); }},
        {"another format only", [](const state_dir& s) { s.set_item("bitmap", 2); }},
    };
    for (const no_text& c : cases) {
        SCOPED_TRACE(c.name);
        state_dir state;
        c.prepare(state);
        // A server that was started would fail with its own message instead.
        run_result r = read_clipboard(state, {.stdin_kind = stream_kind::null,
                                              .env = {{"VORLIX_FAULT", "DosStartSession=5"}}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fail_line(vorlix_path(), "no text in clipboard"));
        // The refused read must not leave an empty text item behind, which later runs would take
        // for a text.
        EXPECT_EQ(state.item(), std::nullopt);
        expect_clean(state);
    }
}

// The expected item is the stored text up to its first NUL and the input less one final NUL, in
// the order of the option, then a single NUL. With -a, "ab\0cd\0" and "x" give "abx\0": what
// followed the first NUL is dropped.
TEST(FetchedJoin, AppendAndPrependJoinTheTexts)
{
    struct join {
        const char* option;
        std::string clipboard; // clipboard/1 before the run
        std::string input;
        std::string item;      // clipboard/1 after it
        std::string out;
    };
    const join cases[] = {
        {"-a", "abc\0"s, "de", "abcde\0"s, ""},
        {"-p", "abc\0"s, "de", "deabc\0"s, ""},
        {"-a", "abc", "de", "abcde\0"s, ""},            // an item stored without its NUL
        {"-a", "abc\0"s, "de\0"s, "abcde\0"s, ""},      // a final NUL of the input is its terminator
        {"-p", "abc\0"s, "de\0"s, "deabc\0"s, ""},
        {"-a", "abc\0"s, "d\0e"s, "abcd\0e\0"s, ""},    // NULs inside the input stay
        {"-p", "abc\0"s, "d\0e"s, "d\0eabc\0"s, ""},
        {"-a", "ab\0cd\0"s, "x", "abx\0"s, ""},         // the text ends at its first NUL
        {"-p", "ab\0cd\0"s, "x", "xab\0"s, ""},
        {"-a", "\0"s, "de", "de\0"s, ""},               // an empty text leaves the input alone
        {"-p", "\0"s, "de", "de\0"s, ""},
        {"-a", "", "de", "de\0"s, ""},
        {"-a", "abc\r\n\0"s, "de\r\n", "abc\r\nde\r\n\0"s, ""},
        {"-ae", "abc\0"s, "de", "abcde\0"s, "de"},
        {"-pe", "abc\0"s, "de", "deabc\0"s, "de"},
    };
    for (const join& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + testing::PrintToString(c.clipboard) + " " +
                     testing::PrintToString(c.input));
        state_dir state;
        state.set_item(c.clipboard);
        // An item in a second format shows that a join replaces the text alone; it is checked
        // again after the run.
        state.set_item("other format", 7);
        run_result r = run({vorlix_path(), c.option}, state, {.input = c.input});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The echo options give back the input only, not the joined text: "de" for -ae on "abc".
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(state.item(), c.item);
        EXPECT_EQ(state.item(7), "other format");
        expect_clean(state);
    }
}

TEST(FetchedJoin, LargeAppendJoinsBothWhole)
{
    state_dir state;
    // The old text is stored without a NUL, so the result is 3 MiB + 5 MiB + 1 = 8388609 bytes,
    // the one NUL being added by the join.
    const std::string old_text = text_without_nul(3 << 20), input = text_without_nul(5 << 20);
    state.set_item(old_text);
    run_result r = run({vorlix_path(), "-a"}, state, {.input = input});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::optional<std::string> item = state.item();
    // The item must exist before the lines below dereference it.
    ASSERT_TRUE(item);
    EXPECT_EQ(item->size(), old_text.size() + input.size() + 1);
    EXPECT_TRUE(*item == old_text + input + '\0');
    expect_clean(state);
}

// A joined text is stored only when a fetch can take it back: 64 MiB with its NUL. One byte
// more is refused as an allocation too large, and the clipboard keeps its text.
TEST(FetchedJoin, JoinPastWhatAFetchTakesIsRefused)
{
    constexpr std::size_t fetch_capacity = 0x4000000;
    // The stored item is exactly 40 MiB, its NUL included. An input of 24 MiB (25165824 bytes)
    // then makes a block of 67108864 bytes, since the stored NUL is counted once; one byte more
    // passes the limit.
    const std::string stored = text_without_nul((40 << 20) - 1) + '\0';
    for (const char* option : {"-a", "-p"}) {
        for (std::size_t joined : {fetch_capacity, fetch_capacity + 1}) {
            SCOPED_TRACE(std::string(option) + ", joined block of " + std::to_string(joined) + " bytes");
            state_dir state;
            state.set_item(stored);
            // The joined block holds both texts and one NUL.
            const std::string input = text_without_nul(joined - stored.size());
            run_result r = run({vorlix_path(), option}, state, {.input = input});
            if (joined == fetch_capacity) {
                EXPECT_EQ(r.exit_code, 0) << r.err;
                // Success of the join alone would not prove the limit right, so the text is
                // fetched back: 67108863 bytes, the block less its NUL.
                run_result back = read_clipboard(state);
                EXPECT_EQ(back.exit_code, 0) << back.err;
                EXPECT_EQ(back.out.size(), joined - 1) << "what was stored cannot be read back";
            } else {
                EXPECT_EQ(r.exit_code, 1);
                EXPECT_EQ(r.err, fail_line(vorlix_path(), "error 8 on DosAllocSharedMem"));
                EXPECT_TRUE(state.item() == stored) << "the clipboard changed";
            }
            expect_clean(state);
        }
    }
}

TEST(FetchedJoin, EmptyInputTouchesNothingAndStartsNoServer)
{
    for (const char* option : {"-a", "-p", "-ae"}) {
        // The case without text succeeds too, so empty input has to be noticed before the
        // clipboard is looked at; with any input the same clipboard is an error, as the next test
        // shows.
        for (bool has_text : {true, false}) {
            SCOPED_TRACE(std::string(option) + (has_text ? " with text" : " without text"));
            state_dir state;
            if (has_text) state.set_item("abc\0"s);
            // A fetch would fail loudly at its first step.
            run_result r = run({vorlix_path(), option}, state,
                               {.input = "", .env = {{"VORLIX_FAULT", "DosCreatePipe=8,DosStartSession=5"}}});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            // One branch is spelled as an optional because a string and nullopt have no common
            // type for the conditional.
            EXPECT_EQ(state.item(), has_text ? std::optional<std::string>("abc\0"s) : std::nullopt);
            expect_clean(state);
        }
    }
}

TEST(FetchedJoin, InputWithoutClipboardTextIsReadWholeThenRefused)
{
    // The output check below tells the echo options by their length of three characters, so an
    // option added here must keep to that form.
    for (const char* option : {"-a", "-p", "-ae", "-pe"}) {
        SCOPED_TRACE(option);
        state_dir state;
        state.set_item("other format", 7);
        // 256 KiB is more than a Linux pipe holds by default (64 KiB), so the input cannot simply
        // sit unread in the pipe while the run fails.
        const std::string input = text_without_nul(256 << 10);
        run_result r = run({vorlix_path(), option}, state, {.input = input});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, fail_line(vorlix_path(), "no text in clipboard"));
        // The echo comes with the capture, before the fetch.
        EXPECT_TRUE(r.out == (std::string(option).size() == 3 ? input : ""));
        EXPECT_EQ(state.item(), std::nullopt);
        // The refusal must leave the item of the other format in place.
        EXPECT_EQ(state.item(7), "other format");
        expect_clean(state);
    }
}

TEST(FetchedExecute, InterpreterGetsTheTextAndGivesTheStatus)
{
    struct execute_case {
        const char* option;
        std::string clipboard;
        // The status is text because it travels to the interpreter in an environment variable;
        // exit_code is the same number as vorlix must return it.
        const char* status;        // the interpreter's exit status
        std::string arguments;     // what the interpreter was given, each followed by a NUL
        std::string out;
        int exit_code;
    };
    // The whole text is one argument after /c, with its quotes, dollar sign and line ends
    // untouched. An empty text gives no /c either, so the log is empty. In the -xe rows the echo
    // must come out before the interpreter's own line.
    const execute_case cases[] = {
        {"-x", "echo hi", "3", "/c\0echo hi\0"s, "interpreter ran\n", 3},
        {"-x", "echo hi", "0", "/c\0echo hi\0"s, "interpreter ran\n", 0},
        {"-x", "a\r\nb \"c\" 'd' $e\r\n", "3", "/c\0a\r\nb \"c\" 'd' $e\r\n\0"s, "interpreter ran\n", 3},
        {"-x", "ab\0cd"s, "3", "/c\0ab\0"s, "interpreter ran\n", 3},
        {"-x", "\0"s, "3", "", "interpreter ran\n", 3},    // no command: only the interpreter's name
        {"-x", "", "7", "", "interpreter ran\n", 7},
        {"-xe", "echo hi\r\n", "3", "/c\0echo hi\r\n\0"s, "echo hi\r\ninterpreter ran\n", 3},
        {"-xe", "\0"s, "3", "", "interpreter ran\n", 3},
    };
    for (const execute_case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + testing::PrintToString(c.clipboard));
        state_dir state;
        state.set_item(c.clipboard);
        // The log lies in this case's own scratch folder, so arguments from an earlier case cannot
        // be mistaken for these.
        const std::string log = state.scratch() + "/arguments";
        run_result r = run({vorlix_path(), c.option}, state,
                           {.stdin_kind = stream_kind::null,
                            .env = {{"COMSPEC", interpreter()}, {"INTERPRETER_LOG", log},
                                    {"INTERPRETER_STATUS", c.status}}});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(read_file(log), c.arguments);
        // Executing a text does not use it up or rewrite it: an item without a NUL stays without
        // one.
        EXPECT_EQ(state.item(), c.clipboard);
        expect_clean(state);
    }
}

TEST(FetchedExecute, NoInterpreterEndsWith255AndPrintsNothing)
{
    // The optional keeps a variable that is absent apart from one that is empty; both must end
    // like a path that does not exist.
    const std::map<std::string, std::optional<std::string>> environments[] = {
        {{"COMSPEC", std::nullopt}},
        {{"COMSPEC", ""}},
        {{"COMSPEC", "/nonexistent/interpreter"}},
    };
    for (const auto& env : environments) {
        // Each map holds COMSPEC alone, so its first entry is the value that names the case.
        SCOPED_TRACE(testing::PrintToString(env.begin()->second));
        state_dir state;
        state.set_item("echo hi\0"s);
        run_result r = run({vorlix_path(), "-x"}, state, {.stdin_kind = stream_kind::null, .env = env});
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(r.out, "");
        // Here the exit status is the only sign of failure; no line with the program's name is
        // expected, unlike in the failed fetches and joins above.
        EXPECT_EQ(r.err, "");
        expect_clean(state);
    }
}

} // namespace
