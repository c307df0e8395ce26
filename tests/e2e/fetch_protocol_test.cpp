// The fetch as a whole, with servers that are missing, slow or misbehave: a copy of vorlix in a
// scratch folder finds the server placed beside it before any other.
#include "e2e_runs.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sys/wait.h>

using namespace test_support;
using namespace e2e_runs;

namespace {

// Gone or a zombie: whoever reaps it, it runs no more.
bool process_gone(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    std::size_t paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z' || line[paren + 2] == 'X';
}

TEST(FetchServer, MissingServerIsReportedByItsName)
{
    state_dir state;
    state.set_item("abc\0"s);
    const std::string vorlix = copy_vorlix(state, "alone");
    for (const char* option : {"-r", "-x", "-a"}) {
        SCOPED_TRACE(option);
        run_result r = run({vorlix, option}, state,
                           {.input = "de", .env = {{"PATH", "/nonexistent"}, {"COMSPEC", interpreter()}}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fail_line(vorlix, "tandrel.exe: error 2 on DosStartSession"));
        EXPECT_EQ(state.item(), "abc\0"s);
        expect_clean(state);
    }
}

TEST(FetchServer, MisbehavingServerFailsTheFetchAndChangesNothing)
{
    struct misbehaviour {
        const char* mode;
        const char* option;
        const char* message; // the line after "<prog>: "
    };
    // A server that ends without a whole length message leaves too little in the pipe (232); a
    // length of nothing or of more than the object holds is not data (13).
    const misbehaviour cases[] = {
        {"fail", "-r", "tandrel.exe: an error occured"},
        {"fail", "-a", "tandrel.exe: an error occured"},
        {"fail", "-x", "tandrel.exe: an error occured"},
        {"kill", "-r", "tandrel.exe: an error occured"},
        {"kill", "-p", "tandrel.exe: an error occured"},
        {"silent", "-r", "error 232 on DosRead from pipe"},
        {"silent", "-a", "error 232 on DosRead from pipe"},
        {"short", "-r", "error 232 on DosRead from pipe"},
        {"length=0", "-r", "error 13 on DosRead from pipe"},
        {"length=67108865", "-r", "error 13 on DosRead from pipe"},
        {"length=4294967295", "-p", "error 13 on DosRead from pipe"},
        {"length=4294967295", "-x", "error 13 on DosRead from pipe"},
    };
    for (const misbehaviour& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.option);
        state_dir state;
        state.set_item("abc\0"s);
        const std::string vorlix = copy_vorlix(state, "fake", fake_server());
        const std::string log = state.scratch() + "/arguments";
        run_result r = run({vorlix, c.option}, state,
                           {.input = "de",
                            .env = {{"FAKE_SERVER_MODE", c.mode}, {"COMSPEC", interpreter()}, {"INTERPRETER_LOG", log}}});
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fail_line(vorlix, c.message));
        EXPECT_EQ(state.item(), "abc\0"s);
        EXPECT_EQ(::access(log.c_str(), F_OK), -1); // the interpreter never ran
        expect_clean(state);
    }
}

// While one vorlix waits for its server, the queue name is taken for every other fetch.
TEST(FetchQueue, SecondFetchFailsWhileTheFirstWaits)
{
    state_dir state;
    state.set_item("first\0"s);
    const std::string slow = copy_vorlix(state, "slow", fake_server());
    server_gate gate(state);
    child first = start({slow, "-r"}, state, {.stdin_kind = stream_kind::null, .env = gate.env("real")});
    if (gate.wait_ready() <= 0) {
        stop(first);
        FAIL() << "the server never ran";
    }

    for (const char* option : {"-r", "-a", "-p", "-x"}) {
        SCOPED_TRACE(option);
        run_result second = run({vorlix_path(), option}, state,
                                {.input = "de", .env = {{"COMSPEC", interpreter()}}});
        EXPECT_EQ(second.exit_code, 1);
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(second.err, fail_line(vorlix_path(), queue_taken));
    }
    // Write and clear do not fetch.
    run_result write = run({vorlix_path(), "-w"}, state, {.input = "second"});
    EXPECT_EQ(write.exit_code, 0) << write.err;
    EXPECT_EQ(state.item(), "second\0"s);

    ASSERT_TRUE(gate.open());
    run_result r = finish(first);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The first fetch read the clipboard only once its server ran, after the write.
    EXPECT_EQ(r.out, "second");
    expect_clean(state);

    run_result after = run({vorlix_path(), "-r"}, state, {.stdin_kind = stream_kind::null});
    EXPECT_EQ(after.exit_code, 0) << after.err;
    EXPECT_EQ(after.out, "second");
    expect_clean(state);
}

// The command that execute runs belongs to a vorlix that still holds the queue name.
TEST(FetchQueue, CommandRunByExecuteCannotFetch)
{
    struct inner_run {
        const char* option;
        int status;
        const char* message; // the inner vorlix's line, if any
        std::optional<std::string> item;
    };
    const inner_run cases[] = {
        {"-r", 1, queue_taken.c_str(), "echo\0"s},
        {"-a", 1, queue_taken.c_str(), "echo\0"s},
        {"-c", 0, nullptr, std::nullopt},
    };
    for (const inner_run& c : cases) {
        SCOPED_TRACE(c.option);
        state_dir state;
        state.set_item("echo\0"s);
        const std::string script = state.scratch() + "/interpreter";
        write_file(script, "#!/bin/sh\necho x | \"$INNER_VORLIX\" \"$INNER_OPTION\"\n", 0755);
        run_result r = run({vorlix_path(), "-x"}, state,
                           {.stdin_kind = stream_kind::null,
                            .env = {{"COMSPEC", script}, {"INNER_VORLIX", vorlix_path()}, {"INNER_OPTION", c.option}}});
        EXPECT_EQ(r.exit_code, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message ? fail_line(vorlix_path(), c.message) : "");
        EXPECT_EQ(state.item(), c.item);
        expect_clean(state);
    }
}

// An interrupt while vorlix waits for its server ends it by that signal; what it held is
// given back, its server goes with it, and the next run works.
TEST(FetchInterrupt, SignalWhileWaitingForTheServer)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        state_dir state;
        state.set_item("abc\0"s);
        const std::string slow = copy_vorlix(state, "slow", fake_server());
        server_gate gate(state);
        child waiting = start({slow, "-r"}, state, {.stdin_kind = stream_kind::null, .env = gate.env("fail")});
        int server = gate.wait_ready();
        if (server <= 0) {
            stop(waiting);
            FAIL() << "the server never ran";
        }
        ASSERT_EQ(::kill(waiting.pid, sig), 0);
        run_result r = finish(waiting);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(wait_until([&] { return process_gone(server); })) << "the server outlived vorlix";
        if (sig != SIGKILL) expect_clean(state);

        run_result next = run({vorlix_path(), "-r"}, state, {.stdin_kind = stream_kind::null});
        EXPECT_EQ(next.exit_code, 0) << next.err;
        EXPECT_EQ(next.out, "abc");
        EXPECT_EQ(state.item(), "abc\0"s);
        // After a SIGKILL the next run sweeps what the killed one left.
        expect_clean(state);
    }
}

} // namespace
