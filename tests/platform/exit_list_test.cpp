// The exit list: routines registered with DosExitList run exactly once, in invocation order, at
// every end of the process (vorlix's release of what it holds rests on it), and a signal's end is still that signal's.
//
// Each case runs a fresh copy of this program in the role "exit_list": it registers three
// routines in an order that is not their invocation order, then ends in the way the case names.
// Each routine writes three bytes into an inherited pipe: its letter, the termination reason
// as a digit, and '.' when DosExitList(EXLST_EXIT) was accepted inside it ('!' otherwise).
#include "forked_child.hpp"
#include "os2.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace test_support;
using test_support::state_dir;

namespace {
// ---- The role ----

int marker_fd = -1;

void record(char letter, ULONG reason, PFNEXITLIST self)
{
    APIRET done = DosExitList(EXLST_EXIT, self);
    char bytes[3] = {letter, static_cast<char>('0' + (reason > 9 ? 9 : reason)), done == NO_ERROR ? '.' : '!'};
    ssize_t n = write(marker_fd, bytes, sizeof bytes);
    (void)n;
}
void routine_a(ULONG reason) { record('a', reason, routine_a); }
void routine_b(ULONG reason) { record('b', reason, routine_b); }
void routine_c(ULONG reason) { record('c', reason, routine_c); }

int env_number(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : -1;
}

int role_exit_list()
{
    marker_fd = env_number("VORLIX_TEST_MARKER_FD");
    int ready_fd = env_number("VORLIX_TEST_READY_FD");
    const char* end_value = std::getenv("VORLIX_TEST_END");
    if (marker_fd < 0 || end_value == nullptr) return 90;
    std::string end = end_value;
    // Programs this role starts must not hold the marker pipe open.
    fcntl(marker_fd, F_SETFD, FD_CLOEXEC);
    // Invocation orders 0xA0, 0x10 and 0x9F (vorlix's own), registered in that order.
    if (DosExitList(EXLST_ADD | (0xA0 << 8), routine_c) != NO_ERROR) return 91;
    if (DosExitList(EXLST_ADD | (0x10 << 8), routine_a) != NO_ERROR) return 92;
    if (DosExitList(0x9F01, routine_b) != NO_ERROR) return 93;
    auto ready = [&] {
        ssize_t n = write(ready_fd, "r", 1);
        (void)n;
    };

    if (end == "return") return 5;
    if (end == "exit") std::exit(4);
    if (end == "compute") {
        ready();
        volatile unsigned long counter = 0;
        for (;;) counter = counter + 1;
    }
    if (end == "calls") {
        // A signal may land inside the layer, in one of its short critical sections.
        ready();
        for (;;) {
            PVOID p = nullptr;
            if (DosAllocMem(&p, 65536, PAG_READ | PAG_WRITE) == NO_ERROR) {
                DosSetMem(p, 4096, PAG_COMMIT | PAG_DEFAULT);
                DosFreeMem(p);
            }
            HFILE r = 0, w = 0;
            if (DosCreatePipe(&r, &w, 4) == NO_ERROR) {
                DosClose(r);
                DosClose(w);
            }
        }
    }
    if (end == "read") {
        ready();
        char buffer[16];
        ULONG count = 0;
        APIRET rc = DosRead(0, buffer, sizeof buffer, &count);
        return rc == NO_ERROR && count > 0 ? 30 : 31;
    }
    if (end == "system") {
        // The interpreter tells the test that it runs, then waits for a line on its input.
        char command[64];
        std::snprintf(command, sizeof command, "printf r >&%d; read line", ready_fd);
        int rc = crt::system(command);
        return rc >= 0 ? 20 + rc : 19;
    }
    return 94;
}

// ---- The test side ----

enum class input { none, pipe, terminal };

struct end_case {
    std::string name;
    const char* end; // VORLIX_TEST_END of the role
    input in;
    int signal;                    // sent once the role is ready; 0: none
    bool ignored_before_exec;      // the four signals are SIG_IGN when the role starts
    int exit_code;                 // -1: the role must end by the signal
};

// gtest names a case by this in test listings.
void PrintTo(const end_case& c, std::ostream* out) { *out << c.name; }

std::string letters_and_results(const std::string& markers)
{
    std::string out;
    for (std::size_t i = 0; i + 2 < markers.size(); i += 3) {
        out += markers[i];
        out += markers[i + 2];
    }
    return out;
}

std::string reasons(const std::string& markers)
{
    std::string out;
    for (std::size_t i = 1; i < markers.size(); i += 3) out += markers[i];
    return out;
}

void set_disposition(int sig, void (*handler)(int))
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

constexpr int terminating[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

class ExitList : public testing::TestWithParam<end_case> {};

TEST_P(ExitList, RoutinesRunOnceInInvocationOrder)
{
    const end_case& c = GetParam();
    state_dir state;
    std::string interpreter = state.scratch() + "/interpreter";
    test_support::write_file(interpreter, "#!/bin/sh\n[ \"$1\" = /c ] || exit 97\nexec /bin/sh -c \"$2\"\n", 0755);

    int marker[2], ready[2], in[2] = {-1, -1};
    ASSERT_EQ(pipe2(marker, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    if (c.in == input::pipe) {
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    }
    if (c.in == input::terminal) {
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        in[0] = slave;
        in[1] = master;
    }
    std::vector<std::string> settings = {
        std::string("VORLIX_TEST_END=") + c.end,
        "VORLIX_TEST_MARKER_FD=" + std::to_string(marker[1]),
        "VORLIX_TEST_READY_FD=" + std::to_string(ready[1]),
        "VORLIX_RUNTIME_DIR=" + state.path(),
        "COMSPEC=" + interpreter,
    };
    pid_t pid = start_role("exit_list", settings, [&] {
        setpgid(0, 0); // the interpreter and its children can then go with the role's group
        rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        fcntl(marker[1], F_SETFD, 0);
        fcntl(ready[1], F_SETFD, 0);
        if (in[0] >= 0) dup2(in[0], 0);
        for (int sig : terminating) set_disposition(sig, c.ignored_before_exec ? SIG_IGN : SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
    });
    ASSERT_GT(pid, 0);
    close(marker[1]);
    close(ready[1]);
    if (in[0] >= 0) close(in[0]);

    bool signalled = c.signal != 0 || c.ignored_before_exec;
    if (signalled) {
        EXPECT_EQ(read_some(ready[0], 1, 20s), "r") << "the role did not get ready";
        // A role about to block is given the time to get there; the routines must run
        // whether or not it has (the bound only makes the common case the tested one).
        if (std::strcmp(c.end, "read") == 0 || std::strcmp(c.end, "system") == 0) wait_sleeping(pid, 5s);
        if (c.ignored_before_exec)
            for (int sig : terminating) kill(pid, sig);
        else
            kill(pid, c.signal);
        if (c.exit_code >= 0 && in[1] >= 0) {
            // The role goes on: give its read (or the interpreter's) a line.
            ssize_t n = write(in[1], "x\n", 2);
            EXPECT_EQ(n, 2);
        }
    }
    int status = 0;
    bool ended = wait_ended(pid, 30s, false, &status);
    kill(-pid, SIGKILL); // what the role started, while its group cannot have been reused
    ending e = wait_for(pid, 5s);
    if (!ended) e.timed_out = true;
    std::string markers = read_all(marker[0], 5s);
    close(marker[0]);
    close(ready[0]);
    if (in[1] >= 0) close(in[1]);

    if (c.exit_code >= 0) {
        EXPECT_TRUE(e.exited && e.code == c.exit_code) << "role " << describe(e) << ", expected exit " << c.exit_code;
        EXPECT_EQ(markers, "a0.b0.c0.") << "routines a (0x10), b (0x9F), c (0xA0), reason TC_EXIT";
    } else {
        EXPECT_EQ(e.signal, c.signal) << "role " << describe(e) << ", expected the end by " << strsignal(c.signal);
        EXPECT_EQ(letters_and_results(markers), "a.b.c.") << "markers: " << markers;
        std::string r = reasons(markers);
        EXPECT_TRUE(r.size() == 3 && r[0] == r[1] && r[1] == r[2] && r[0] != '0')
            << "a signal's end is no normal exit (TC_EXIT): reasons " << r;
    }
}

std::vector<end_case> all_cases()
{
    std::vector<end_case> cases = {
        {"ReturnFromMain", "return", input::none, 0, false, 5},
        {"Exit", "exit", input::none, 0, false, 4},
        // SIGINT and SIGQUIT belong to the interpreter while crt::system waits for it.
        {"SIGINT_IgnoredDuringSystem", "system", input::pipe, SIGINT, false, 20},
        {"SIGQUIT_IgnoredDuringSystem", "system", input::pipe, SIGQUIT, false, 20},
        {"SIGTERM_DuringSystem", "system", input::pipe, SIGTERM, false, -1},
        {"SIGHUP_DuringSystem", "system", input::pipe, SIGHUP, false, -1},
        // Signals that the parent had ignored before exec stay ignored.
        {"IgnoredBeforeExecStayIgnored", "read", input::pipe, 0, true, 30},
    };
    static const std::pair<int, const char*> signals[] = {
        {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};
    for (auto [sig, signame] : signals) {
        std::string s = signame;
        cases.push_back({s + "_WhileComputing", "compute", input::none, sig, false, -1});
        cases.push_back({s + "_WhileInPlatformCalls", "calls", input::none, sig, false, -1});
        cases.push_back({s + "_WhileReadingAnEmptyPipe", "read", input::pipe, sig, false, -1});
        cases.push_back({s + "_WhileReadingATerminal", "read", input::terminal, sig, false, -1});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Ends, ExitList, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<end_case>& info) { return info.param.name; });

// ---- Calls outside a running exit list ----

void unused_routine(ULONG) {}

TEST(DosExitList, ExitOutsideARoutineIsRefused)
{
    EXPECT_EQ(DosExitList(EXLST_EXIT, unused_routine), ERROR_INVALID_FUNCTION);
}

TEST(DosExitList, RegistrationAndRemovalReturnNoError)
{
    EXPECT_EQ(DosExitList(0x9F01, unused_routine), NO_ERROR);
    EXPECT_EQ(DosExitList(EXLST_REMOVE, unused_routine), NO_ERROR);
    EXPECT_EQ(DosExitList(EXLST_REMOVE, unused_routine), ERROR_INVALID_PARAMETER) << "no longer registered";
    EXPECT_EQ(DosExitList(EXLST_ADD, nullptr), ERROR_INVALID_PARAMETER);
}
} // namespace

int main(int argc, char** argv) { return role_or_tests_main(argc, argv, {{"exit_list", role_exit_list}}); }
