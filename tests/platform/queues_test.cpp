// Queue names: owned by one live process of the user at a time, free the moment the owner dies.
#include "fetch.hpp"
#include "forked_child.hpp"
#include "pm_clipboard.hpp"
#include "queues.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

using namespace test_support;

namespace {
constexpr ULONG fetch_flags = QUE_FIFO | QUE_CONVERT_ADDRESS;

// Gives back just the result code and drops the handle. The name stays taken all the same until
// the process ends, which the tests rely on.
APIRET create(const char* name, ULONG flags = fetch_flags)
{
    HQUEUE hq = 0;
    return DosCreateQueue(&hq, flags, name);
}

// A child that creates the queue, tells the test its result and keeps the name until told to
// go ('q': end normally) or killed.
forked_child start_holder(const state_dir& state, const channel& held, const channel& go)
{
    // The result is reported before the letter is sent, and the letter tells the test whether the
    // name is held ('h') or was refused ('f').
    return fork_child(state.path(), [&](const reporter& report) {
        APIRET rc = create(fetch_queue_name);
        report("create", rc);
        held.send(rc == NO_ERROR ? 'h' : 'f');
        // The time limit lets the holder end by itself if the test stops before it sends anything.
        go.receive(std::chrono::milliseconds(20000));
        return 0;
    });
}
} // namespace

TEST(Queues, CreateOwnsTheNameOnceInThisProcess)
{
    state_dir state;
    // The names are created in a child, since they belong to the process that made them and would
    // otherwise stay taken for the tests that follow.
    child_outcome r = run_child(state.path(), [](const reporter& report) {
        HQUEUE hq = 0;
        report("first", DosCreateQueue(&hq, fetch_flags, fetch_queue_name));
        report("handle", hq);
        report("again", create(fetch_queue_name));
        // OS/2 queue names do not depend on case.
        report("other case", create("\\queues\\zt\\Clipboard"));
        // A different name in the same process succeeds, so the refusals above concern the name
        // and not a second queue as such.
        report("another name", create("\\QUEUES\\ZT\\OTHER"));
        return 0;
    });
    ASSERT_TRUE(r.exited_with(0)) << r.summary();
    EXPECT_EQ(r.number("first"), 0);
    EXPECT_NE(r.number("handle"), 0);
    EXPECT_EQ(r.number("again"), ERROR_QUE_DUPLICATE);
    EXPECT_EQ(r.number("other case"), ERROR_QUE_DUPLICATE);
    EXPECT_EQ(r.number("another name"), 0);
}

TEST(Queues, NameHeldByALiveProcessIsDuplicateAndFreeAtOnceWhenItIsKilled)
{
    state_dir state;
    channel held, go;
    forked_child holder = start_holder(state, held, go);
    // Nothing may go on before the holder owns the name; otherwise the second child could take it
    // first.
    ASSERT_EQ(held.receive(), 'h');

    child_outcome second = run_child(state.path(), [](const reporter& report) {
        report("create", create(fetch_queue_name));
        return 0;
    });
    EXPECT_EQ(second.number("create"), ERROR_QUE_DUPLICATE) << second.summary();

    // SIGKILL leaves the owner no chance to run any cleanup, so the name has to become free
    // without its help.
    kill(holder.pid, SIGKILL);
    // Waits until the holder is gone, so that the next attempt does not race with its death.
    child_outcome killed = finish_child(holder);
    EXPECT_TRUE(killed.killed_by(SIGKILL)) << killed.summary();
    // One attempt, no retry: the name must be free as soon as the owner has been reaped.
    child_outcome third = run_child(state.path(), [](const reporter& report) {
        report("create", create(fetch_queue_name));
        return 0;
    });
    EXPECT_EQ(third.number("create"), 0) << third.summary();
    EXPECT_TRUE(state.entries("queues").empty()) << "the normal end of the new owner removes the name";
}

TEST(Queues, NormalEndOfTheOwnerLeavesNoName)
{
    state_dir state;
    channel held, go;
    forked_child holder = start_holder(state, held, go);
    ASSERT_EQ(held.receive(), 'h');
    // While the owner lives, the directory holds a single entry that carries the queue's name
    // unchanged.
    EXPECT_EQ(state.entries("queues"), std::vector<std::string>{fetch_queue_name});
    go.send('q');
    child_outcome r = finish_child(holder);
    ASSERT_TRUE(r.exited_with(0)) << r.summary();
    EXPECT_TRUE(state.entries("queues").empty());
}

TEST(Queues, RefusedNamesAndFlags)
{
    // One refused request with the code it must give. The first six rows have valid flags and a
    // bad name, the others a valid name and bad flags.
    struct row {
        std::string name;
        ULONG flags;
        APIRET expected;
    };
    const std::vector<row> rows = {
        {"ZT\\CLIPBOARD", fetch_flags, ERROR_INVALID_NAME},
        {"\\QUEUE\\ZT\\CLIPBOARD", fetch_flags, ERROR_INVALID_NAME},
        {"\\QUEUES\\", fetch_flags, ERROR_INVALID_NAME},
        {"", fetch_flags, ERROR_INVALID_NAME},
        {"\\QUEUES\\ZT/CLIPBOARD", fetch_flags, ERROR_INVALID_NAME},
        {"\\QUEUES\\" + std::string(300, 'N'), fetch_flags, ERROR_INVALID_NAME},
        {fetch_queue_name, QUE_LIFO | QUE_PRIORITY, ERROR_INVALID_PARAMETER},
        {fetch_queue_name, 8, ERROR_INVALID_PARAMETER},
        {fetch_queue_name, 0x100 | QUE_CONVERT_ADDRESS, ERROR_INVALID_PARAMETER},
        {fetch_queue_name, 0x80000000u, ERROR_INVALID_PARAMETER},
    };
    state_dir state;
    child_outcome r = run_child(state.path(), [&](const reporter& report) {
        // The row number serves as the key, so that the test can match each result to its row
        // after the child has ended.
        for (std::size_t i = 0; i < rows.size(); ++i) report(std::to_string(i), create(rows[i].name.c_str(), rows[i].flags));
        HQUEUE hq;
        report("null handle", DosCreateQueue(nullptr, fetch_flags, fetch_queue_name));
        report("null name", DosCreateQueue(&hq, fetch_flags, nullptr));
        return 0;
    });
    ASSERT_TRUE(r.exited_with(0)) << r.summary();
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(r.number(std::to_string(i)), rows[i].expected) << "name \"" << rows[i].name << "\" flags " << rows[i].flags;
    EXPECT_EQ(r.number("null handle"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(r.number("null name"), ERROR_INVALID_PARAMETER);
    // Checked after the child has ended without error, so it covers all the refused calls
    // together.
    EXPECT_TRUE(state.entries("queues").empty()) << "a refused create leaves no name behind";
}

TEST(Queues, ReadQueueOfANonQueueAndOfAQueueNothingCanWrite)
{
    state_dir state;
    // The child has ten seconds, so a read that waits for ever fails the test instead of hanging
    // it.
    child_outcome r = run_child(state.path(), [](const reporter& report) {
        REQUESTDATA request;
        ULONG length;
        PVOID element;
        BYTE priority;
        // Asks to wait, which makes each immediate error below meaningful: none of these handles
        // may lead to a wait.
        auto read = [&](HQUEUE hq) { return DosReadQueue(hq, &request, &length, &element, 0, DCWW_WAIT, &priority, 0); };
        // Runs before the create, while the process has no queue at all, so even a small number
        // must be refused.
        report("before any queue", read(1));
        HQUEUE hq = 0;
        report("create", DosCreateQueue(&hq, fetch_flags, fetch_queue_name));
        report("handle 0", read(0));
        // One more than the only handle given out, close to a valid value but not in use.
        report("unused handle", read(hq + 1));
        report("large handle", read(0xFFFFFFFFu));
        // No session names this queue as its TermQ, so no record can ever arrive: an error
        // at once, not a wait for ever.
        report("empty queue", read(hq));
        // The same result as with waiting, since waiting could not bring a record either.
        report("empty queue no wait", DosReadQueue(hq, &request, &length, &element, 0, DCWW_NOWAIT, &priority, 0));
        return 0;
    }, std::chrono::milliseconds(10000));
    ASSERT_TRUE(r.exited_with(0)) << r.summary();
    EXPECT_EQ(r.number("create"), 0);
    EXPECT_EQ(r.number("before any queue"), ERROR_QUE_INVALID_HANDLE);
    EXPECT_EQ(r.number("handle 0"), ERROR_QUE_INVALID_HANDLE);
    EXPECT_EQ(r.number("unused handle"), ERROR_QUE_INVALID_HANDLE);
    EXPECT_EQ(r.number("large handle"), ERROR_QUE_INVALID_HANDLE);
    EXPECT_EQ(r.number("empty queue"), ERROR_QUE_EMPTY);
    EXPECT_EQ(r.number("empty queue no wait"), ERROR_QUE_EMPTY);
}

TEST(Queues, RacingCreatorsHaveExactlyOneWinner)
{
    constexpr int creators = 20;
    state_dir state;
    // Three steps in order: go starts all creators together, created counts those that have tried,
    // and release lets them end.
    channel go, created, release;
    std::vector<forked_child> children;
    for (int i = 0; i < creators; ++i)
        children.push_back(fork_child(state.path(), [&](const reporter& report) {
            // The state directory is opened before the start, so that the creators meet at
            // the name itself.
            if (WinInitialize(0) == 0) return 3;
            // Codes 3 and 2 mark a creator that never got as far as trying, so it cannot pass for
            // a loser of the race.
            if (!go.receive(std::chrono::milliseconds(20000))) return 2;
            report("create", create(fetch_queue_name));
            // Sent whatever the result was, because losers count as finished too.
            created.send();
            // Every creator stays alive until all have tried, the winner included.
            release.receive(std::chrono::milliseconds(20000));
            return 0;
        }));
    // Sends one letter for each creator, as each of them takes one from the shared channel.
    go.send('g', creators);
    // The count stops early if a receive fails, so a missing creator shows up as a wrong number
    // below.
    int reported = 0;
    while (reported < creators && created.receive()) ++reported;
    EXPECT_EQ(reported, creators);
    // Sent even if the count fell short, so that the creators that did start can end.
    release.send('r', creators);
    int winners = 0, duplicates = 0;
    for (auto& c : children) {
        child_outcome r = finish_child(c);
        EXPECT_TRUE(r.exited_with(0)) << r.summary();
        if (r.number("create") == 0) ++winners;
        // Winners and duplicates are counted apart: a creator with any other code is in neither
        // sum, and the totals of 1 and 19 then fail.
        if (r.number("create") == ERROR_QUE_DUPLICATE) ++duplicates;
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(duplicates, creators - 1);
    // The winner's normal end has removed the name, and the 19 losers left nothing of their own
    // behind.
    EXPECT_TRUE(state.entries("queues").empty());
}
