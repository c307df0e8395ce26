// The everyday round trip through the built programs: what a user does first.
#include "process.hpp"

#include <gtest/gtest.h>

using namespace test_support;

TEST(Smoke, WriteThenReadReturnsTheSameBytes)
{
    state_dir state;
    run_result w = run({vorlix_path(), "-w"}, state, {.input = "hello\n"});
    ASSERT_EQ(w.exit_code, 0) << w.err;
    // The item is the text plus a closing NUL, which the read leaves out: six bytes in, seven
    // stored.
    EXPECT_EQ(state.item(), std::string("hello\n", 7));
    run_result r = run({vorlix_path(), "-r"}, state, {.stdin_kind = stream_kind::null});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "hello\n");
    EXPECT_TRUE(state.entries("shm").empty());
    EXPECT_TRUE(state.entries("queues").empty());
}

TEST(Smoke, TerminalInputEndsAtControlZ)
{
    state_dir state;
    // The literal is split because \x1A would otherwise take d, e and f as further hex digits.
    run_result w = run({vorlix_path(), "-w"}, state,
                       {.input = "abc\x1A" "def", .stdin_kind = stream_kind::terminal});
    ASSERT_EQ(w.exit_code, 0) << w.err;
    // Control-Z and what follows it are dropped: three bytes and the NUL.
    EXPECT_EQ(state.item(), std::string("abc\0", 4));
}
