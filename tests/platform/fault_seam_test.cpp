// The test seam: VORLIX_FAULT="Call=code" makes every such call fail with code, "Call@N=code"
// only the Nth. The rules are read once per process, so each case runs a fresh copy of this
// program in a role with the variable set.
#include "forked_child.hpp"
#include "os2.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace test_support;

namespace {
// Counts the mismatches of one role. Each role runs in its own process, so the count starts at 0
// there and reaches the test only as exit status 1.
int failures = 0;

// Reports a mismatch on stderr and carries on, so one wrong code does not hide the results of the
// calls after it.
void expect_rc(const char* what, APIRET got, APIRET want)
{
    if (got == want) return;
    std::fprintf(stderr, "%s gave %lu, expected %lu\n", what, static_cast<unsigned long>(got),
                 static_cast<unsigned long>(want));
    ++failures;
}

// VORLIX_FAULT="DosSetMem=8": every DosSetMem fails with 8, and nothing else fails.
int role_every_set_mem()
{
    PVOID base = nullptr;
    expect_rc("DosAllocMem", DosAllocMem(&base, 65536, PAG_READ | PAG_WRITE), NO_ERROR);
    expect_rc("first DosSetMem", DosSetMem(base, 4096, PAG_COMMIT | PAG_DEFAULT), ERROR_NOT_ENOUGH_MEMORY);
    expect_rc("second DosSetMem", DosSetMem(base, 4096, PAG_COMMIT | PAG_DEFAULT), ERROR_NOT_ENOUGH_MEMORY);
    // Succeeds although both commits failed: the rule names DosSetMem alone, so the allocation
    // before it and this release go through.
    expect_rc("DosFreeMem", DosFreeMem(base), NO_ERROR);
    return failures ? 1 : 0;
}

// VORLIX_FAULT="DosAllocMem@2=487": only the second DosAllocMem fails.
int role_second_alloc_mem()
{
    PVOID first = nullptr, second = nullptr, third = nullptr;
    expect_rc("first DosAllocMem", DosAllocMem(&first, 4096, PAG_READ | PAG_WRITE), NO_ERROR);
    // 487 is ERROR_INVALID_ADDRESS. The successful first call counts too, which makes this one
    // number 2.
    expect_rc("second DosAllocMem", DosAllocMem(&second, 4096, PAG_READ | PAG_WRITE), ERROR_INVALID_ADDRESS);
    expect_rc("third DosAllocMem", DosAllocMem(&third, 4096, PAG_READ | PAG_WRITE), NO_ERROR);
    // The pointer started as nullptr, so any other value was written by the call that failed.
    if (second != nullptr) {
        std::fprintf(stderr, "the failed DosAllocMem stored an address\n");
        ++failures;
    }
    expect_rc("DosSetMem", DosSetMem(first, 4096, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
    expect_rc("DosFreeMem of the first", DosFreeMem(first), NO_ERROR);
    expect_rc("DosFreeMem of the third", DosFreeMem(third), NO_ERROR);
    return failures ? 1 : 0;
}

// VORLIX_FAULT="DosSetMem@2=8,DosCreatePipe=4": rules for several calls, each counted alone.
int role_several_rules()
{
    PVOID base = nullptr;
    expect_rc("DosAllocMem", DosAllocMem(&base, 65536, PAG_READ | PAG_WRITE), NO_ERROR);
    expect_rc("first DosSetMem", DosSetMem(base, 4096, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
    expect_rc("second DosSetMem", DosSetMem(base, 4096, PAG_COMMIT | PAG_DEFAULT), ERROR_NOT_ENOUGH_MEMORY);
    // "@2" matches the second call alone, not every call from the second on, so count 3 succeeds
    // again.
    expect_rc("third DosSetMem", DosSetMem(base, 4096, PAG_COMMIT | PAG_DEFAULT), NO_ERROR);
    HFILE r = 0, w = 0;
    // The rule has no "@N", so the very first call fails. Its code 4 is ERROR_TOO_MANY_OPEN_FILES;
    // the 4 passed here is the pipe size. No handles result, so none are closed.
    expect_rc("DosCreatePipe", DosCreatePipe(&r, &w, 4), ERROR_TOO_MANY_OPEN_FILES);
    expect_rc("DosFreeMem", DosFreeMem(base), NO_ERROR);
    return failures ? 1 : 0;
}

// Must return void, because GTEST_SKIP and ASSERT_GT leave the function with a plain return.
void run_role(const char* role, const std::string& rules)
{
#ifndef VORLIX_TEST_SEAM
    // Without the seam no call would be made to fail, and the roles would report mismatches.
    GTEST_SKIP() << "built without VORLIX_TEST_SEAM";
#endif
    pid_t pid = start_role(role, {"VORLIX_FAULT=" + rules});
    ASSERT_GT(pid, 0);
    ending e = wait_for(pid);
    // A role killed by a signal fails here as well, since e.exited is required besides code 0.
    EXPECT_TRUE(e.exited && e.code == 0) << "role " << role << " with VORLIX_FAULT=" << rules << ": " << describe(e);
}
} // namespace

TEST(FaultSeam, EveryCallOfTheNamedKindFails) { run_role("every_set_mem", "DosSetMem=8"); }

TEST(FaultSeam, OnlyTheNthCallFails) { run_role("second_alloc_mem", "DosAllocMem@2=487"); }

TEST(FaultSeam, SeveralRulesCountEachCallAlone) { run_role("several_rules", "DosSetMem@2=8,DosCreatePipe=4"); }

int main(int argc, char** argv)
{
    // These names must match the ones the tests pass to run_role.
    return role_or_tests_main(argc, argv,
                              {{"every_set_mem", role_every_set_mem},
                               {"second_alloc_mem", role_second_alloc_mem},
                               {"several_rules", role_several_rules}});
}
