// Runs under conditions a hostile user or machine sets up: closed streams, resource limits,
// locks held by someone else, stores too small. Each must end in a failure line or in success,
// never in a death by signal, a hang, or a clipboard that cannot be read back.
#include "e2e_runs.hpp"

#include <gtest/gtest.h>

using namespace test_support;
using namespace e2e_runs;

namespace {

std::string describe(const run_result& r)
{
    return "status " + std::to_string(r.exit_code) + " signal " + std::to_string(r.signal) +
           (r.timed_out ? " (timed out)" : "") + ", stderr: " + r.err;
}

// A standard output that is closed takes no byte, not even none: the run must say so, whatever
// the length of what it had to write.
TEST(ClosedOutput, EveryWriteToItFailsWhateverItsLength)
{
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::string stored; // clipboard/1 before the run, when not empty
        std::string input;
    };
    const row rows[] = {
        {"read of an empty text", {"-r"}, std::string("\0", 1), ""},
        {"read of a one-byte text", {"-r"}, std::string("x\0", 2), ""},
        {"echo of a lone NUL", {"-we"}, std::string("old\0", 4), std::string("\0", 1)},
        {"echo of one byte", {"-we"}, std::string("old\0", 4), "y"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        state_dir state;
        state.set_item(r.stored, 1);
        std::vector<std::string> argv = {vorlix_path()};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        run_result result = run(argv, state, {.input = r.input, .stdout_kind = stream_kind::closed});
        EXPECT_EQ(result.exit_code, 1) << describe(result);
        EXPECT_EQ(result.err, fail_line(vorlix_path(), "error 6 on DosWrite"));
        EXPECT_EQ(state.item(1), r.stored) << "a failed run changed the clipboard";
        expect_clean(state);
    }
}

} // namespace
