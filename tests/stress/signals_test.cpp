// Every action stopped by each terminating signal at each point where a run can wait. Whatever
// the point, the process ends as the signal says, leaves no shared object, queue or lock behind,
// leaves the clipboard as it was, and the next run of every action works.
#include "process.hpp"
#include "stress_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <sys/syscall.h>
#include <tuple>

using namespace test_support;
using namespace std::chrono_literals;

namespace {

enum class phase {
    stdin_pipe,     // reading standard input from a pipe whose writer keeps it open
    stdin_terminal, // reading standard input from a terminal
    fetch_wait,     // waiting for a server that holds the clipboard open
    job_in_fetch,   // the same, the signal sent to the whole job as a terminal sends it
    server_holding, // the server itself, while it holds the clipboard open
    server_waiting, // the server itself, while it waits for a clipboard another process holds
    interpreter,    // execute: the interpreter runs
    clipboard_wait, // waiting to open the clipboard that another process holds
    stdout_blocked, // read: writing a text that nobody reads yet
};

const char* phase_name(phase p)
{
    switch (p) {
    case phase::stdin_pipe: return "stdin_pipe";
    case phase::stdin_terminal: return "stdin_terminal";
    case phase::fetch_wait: return "fetch_wait";
    case phase::job_in_fetch: return "job_in_fetch";
    case phase::server_holding: return "server_holding";
    case phase::server_waiting: return "server_waiting";
    case phase::interpreter: return "interpreter";
    case phase::clipboard_wait: return "clipboard_wait";
    case phase::stdout_blocked: return "stdout_blocked";
    }
    return "?";
}

struct stop_case {
    char action; // the option letter
    phase when;
};

const stop_case stop_cases[] = {
    {'w', phase::stdin_pipe},     {'a', phase::stdin_pipe},     {'p', phase::stdin_pipe},
    {'w', phase::stdin_terminal}, {'a', phase::stdin_terminal}, {'p', phase::stdin_terminal},
    {'a', phase::fetch_wait},     {'p', phase::fetch_wait},     {'r', phase::fetch_wait},
    {'x', phase::fetch_wait},     {'a', phase::job_in_fetch},   {'p', phase::job_in_fetch},
    {'r', phase::job_in_fetch},   {'x', phase::job_in_fetch},   {'a', phase::server_holding}, {'p', phase::server_holding},
    {'r', phase::server_holding}, {'x', phase::server_holding}, {'a', phase::server_waiting},
    {'p', phase::server_waiting}, {'r', phase::server_waiting}, {'x', phase::server_waiting},
    {'x', phase::interpreter},    {'w', phase::clipboard_wait}, {'a', phase::clipboard_wait},
    {'p', phase::clipboard_wait}, {'c', phase::clipboard_wait}, {'r', phase::stdout_blocked},
};

const char* action_name(char letter)
{
    switch (letter) {
    case 'w': return "write";
    case 'a': return "append";
    case 'p': return "prepend";
    case 'r': return "read";
    case 'x': return "execute";
    case 'c': return "clear";
    }
    return "?";
}

void PrintTo(const stop_case& stop, std::ostream* out) { *out << action_name(stop.action) << " while " << phase_name(stop.when); }

bool captures_input(char action) { return action == 'w' || action == 'a' || action == 'p'; }

std::string interpreter_path() { return bin_dir() + "/stress_interpreter_fixture"; }

// A text longer than any pipe buffer, whose bytes tell where they belong.
std::string long_text()
{
    std::string text;
    for (int line = 0; text.size() < 1024 * 1024; ++line) text += "line " + std::to_string(line) + " of the old text\n";
    return text;
}

// A copy of vorlix in a folder of its own, beside the stand-in server under tandrel's name:
// vorlix looks for its server first in its own folder.
std::string vorlix_beside_stand_in(const state_dir& state)
{
    std::string folder = state.scratch() + "/bin";
    std::filesystem::create_directories(folder);
    std::string copy = folder + "/vorlix";
    std::filesystem::copy_file(vorlix_path(), copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    std::filesystem::create_symlink(bin_dir() + "/stress_server_fixture", folder + "/tandrel");
    return copy;
}

// The real server started by vorlix, once it is blocked in the given call.
int server_blocked_in(int vorlix, long call)
{
    std::string real = std::filesystem::canonical(tandrel_path()).string();
    int found = 0;
    wait_until(
        [&] {
            for (int child : stress::children_of(vorlix))
                if (stress::executable_of(child) == real && stress::is_blocked_in(child, call)) {
                    found = child;
                    return true;
                }
            return false;
        },
        10s);
    return found;
}

void feed(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += static_cast<std::size_t>(n);
    }
}

// After a stopped run: every action works at once on a state directory with nothing left
// behind. A lock left taken shows as a run that does not end within its bound.
void expect_every_action_works(const state_dir& state)
{
    run_options bounded = {.stdin_kind = stream_kind::null, .env = {{"COMSPEC", interpreter_path()}}, .timeout = 5s};
    auto with_input = [&](const std::string& input) {
        run_options o = bounded;
        o.input = input;
        o.stdin_kind = stream_kind::pipe;
        return o;
    };
    struct step {
        std::vector<std::string> args;
        run_options options;
        std::string out;
        std::optional<std::string> item;
    };
    const step steps[] = {
        {{"-w"}, with_input("next\n"), "", std::string("next\n\0", 6)},
        {{"-a"}, with_input("+a"), "", std::string("next\n+a\0", 8)},
        {{"-p"}, with_input("p+"), "", std::string("p+next\n+a\0", 10)},
        {{"-r"}, bounded, "p+next\n+a", std::string("p+next\n+a\0", 10)},
        {{"-x"}, bounded, "p+next\n+a", std::string("p+next\n+a\0", 10)},
        {{"-c"}, bounded, "", std::nullopt},
    };
    for (const step& s : steps) {
        std::vector<std::string> argv = {vorlix_path()};
        argv.insert(argv.end(), s.args.begin(), s.args.end());
        run_result r = run(argv, state, s.options);
        ASSERT_FALSE(r.timed_out) << s.args[0] << " did not end: a lock was left";
        EXPECT_EQ(r.exit_code, 0) << s.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, s.out) << s.args[0];
        EXPECT_EQ(state.item(), s.item) << s.args[0];
    }
    EXPECT_TRUE(state.entries("shm").empty());
    EXPECT_TRUE(state.entries("queues").empty());
}

// Ends, when a case fails half-way, every process it started and left waiting.
struct kill_on_failure {
    std::vector<int> groups;
    bool armed = true;
    ~kill_on_failure()
    {
        if (armed)
            for (int group : groups) kill(-group, SIGKILL);
    }
};

class SignalAtEveryPhase : public ::testing::TestWithParam<std::tuple<stop_case, int>> {};

TEST_P(SignalAtEveryPhase, EndsCleanlyAndLeavesTheSystemWorking)
{
    auto [stop, sig] = GetParam();
    const char action = stop.action;
    const phase when = stop.when;
    state_dir state;
    const std::string old_text = when == phase::stdout_blocked ? long_text() : "old text\n";
    state.set_item(old_text + '\0');
    const std::string holder_file = state.scratch() + "/holder.pid";
    const std::string interpreter_file = state.scratch() + "/interpreter.pid";

    std::string program = vorlix_path();
    run_options options = {.stdin_kind = stream_kind::null, .env = {{"COMSPEC", interpreter_path()}}};
    if (captures_input(action)) options.stdin_kind = stream_kind::pipe;
    if (when == phase::stdin_terminal) options.stdin_kind = stream_kind::terminal;
    bool stand_in = when == phase::fetch_wait || when == phase::job_in_fetch || when == phase::server_holding ||
                    (when == phase::clipboard_wait && (action == 'a' || action == 'p'));
    if (stand_in) {
        program = vorlix_beside_stand_in(state);
        options.env["STRESS_REAL_TANDREL"] = tandrel_path();
        options.env["STRESS_SERVER_MODE"] = when == phase::clipboard_wait ? "then-hold" : "stall";
        options.env["STRESS_HOLDER_FILE"] = holder_file;
    }
    if (when == phase::interpreter) options.env["STRESS_INTERPRETER_READY"] = interpreter_file;

    kill_on_failure guard;
    std::optional<child> holder;
    if (when == phase::server_waiting || (when == phase::clipboard_wait && !stand_in)) {
        holder = start({bin_dir() + "/stress_clipboard_fixture", "hold", holder_file}, state,
                       {.stdin_kind = stream_kind::null, .stdout_kind = stream_kind::null});
        guard.groups.push_back(holder->pid);
        ASSERT_TRUE(wait_until([&] { return stress::file_exists(holder_file); }, 10s)) << "the holder never held";
    }

    child c = start({program, std::string("-") + action}, state, options);
    guard.groups.push_back(c.pid);
    if (when == phase::stdin_pipe || when == phase::stdin_terminal) {
        feed(c.stdin_fd, "partial ");
    } else if (captures_input(action)) {
        feed(c.stdin_fd, "new text\n");
        ::close(c.stdin_fd);
        c.stdin_fd = -1;
    }

    // Hold until the run is where this case stops it.
    int target = c.pid;
    int server = 0;
    switch (when) {
    case phase::stdin_pipe:
    case phase::stdin_terminal:
        ASSERT_TRUE(wait_until([&] { return stress::is_blocked_in(c.pid, SYS_read, 0); }, 10s));
        break;
    case phase::fetch_wait:
    case phase::job_in_fetch:
    case phase::server_holding:
        server = server_blocked_in(c.pid, SYS_write);
        ASSERT_NE(server, 0) << "the server never blocked holding the clipboard";
        // The wait for the server's end: a wait without reaping, as the queue read does it.
        ASSERT_TRUE(wait_until([&] { return stress::is_blocked_in(c.pid, SYS_waitid); }, 10s));
        if (when == phase::server_holding) target = server;
        if (when == phase::job_in_fetch) target = -c.pid;
        break;
    case phase::server_waiting:
        server = server_blocked_in(c.pid, SYS_flock);
        ASSERT_NE(server, 0) << "the server never waited for the clipboard";
        target = server;
        break;
    case phase::interpreter:
        ASSERT_TRUE(wait_until([&] { return stress::file_exists(interpreter_file); }, 10s));
        ASSERT_TRUE(wait_until([&] { return stress::is_blocked_in(c.pid, SYS_wait4); }, 10s));
        // The keyboard's signals reach every process of the foreground job.
        if (sig == SIGINT || sig == SIGQUIT) target = -c.pid;
        break;
    case phase::clipboard_wait:
        if (stand_in) {
            ASSERT_TRUE(wait_until([&] { return stress::file_exists(holder_file); }, 10s));
        }
        ASSERT_TRUE(wait_until([&] { return stress::is_blocked_in(c.pid, SYS_flock); }, 10s));
        break;
    case phase::stdout_blocked:
        ASSERT_TRUE(wait_until([&] { return stress::is_blocked_in(c.pid, SYS_write, 1); }, 10s));
        break;
    }
    ASSERT_EQ(kill(target, sig), 0);
    run_result r = finish(c, 10s);
    ASSERT_FALSE(r.timed_out) << "the run did not end after the signal";
    guard.armed = false;

    if (when == phase::server_holding || when == phase::server_waiting) {
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.ends_with(": tandrel.exe: an error occured\n")) << r.err;
    } else if (when == phase::interpreter && (sig == SIGINT || sig == SIGQUIT)) {
        EXPECT_EQ(r.signal, 0) << "vorlix did not leave the signal to the interpreter";
        EXPECT_EQ(r.exit_code, 100 + sig) << r.err;
    } else {
        EXPECT_EQ(r.signal, sig) << "exit code " << r.exit_code << ", " << r.err;
        EXPECT_EQ(r.err, "");
    }

    // What the run left running: a server must have ended with it; an interpreter that was not
    // asked to end and the deliberate holders are ended here.
    if (server) {
        EXPECT_TRUE(stress::reap(server)) << "the server outlived vorlix";
    }
    if (when == phase::interpreter) {
        int interpreter = stress::read_pid(interpreter_file);
        kill(interpreter, SIGKILL);
        EXPECT_TRUE(stress::reap(interpreter));
    }
    if (holder) {
        kill(holder->pid, SIGTERM);
        run_result h = finish(*holder, 5s);
        EXPECT_EQ(h.signal, SIGTERM);
    } else if (stress::file_exists(holder_file)) {
        int left = stress::read_pid(holder_file);
        kill(left, SIGTERM);
        EXPECT_TRUE(stress::reap(left));
    }

    EXPECT_TRUE(state.entries("shm").empty()) << "shared objects left behind";
    EXPECT_TRUE(state.entries("queues").empty()) << "a queue left behind";
    EXPECT_EQ(state.item(), old_text + '\0') << "the clipboard changed";
    expect_every_action_works(state);
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<stop_case, int>>& info)
{
    auto [stop, sig] = info.param;
    const char* signal_name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "SIGQUIT";
    return std::string(action_name(stop.action)) + "_" + phase_name(stop.when) + "_" + signal_name;
}

INSTANTIATE_TEST_SUITE_P(Table, SignalAtEveryPhase,
                         ::testing::Combine(::testing::ValuesIn(stop_cases),
                                            ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT)),
                         case_name);

// The same signals at random moments of whole runs, not only where a run waits: landing in
// computation, just before a blocking call or inside the layer's own bookkeeping, a signal
// still ends the run by that signal (or finds it already done), and the exit list still gives
// back everything: nothing is left in shm/ or queues/, as after a normal end.
// VORLIX_SIGNAL_ROUNDS sets the number of runs (600 by default, 200 under the sanitizers).
TEST(SignalAtRandomMoments, EndsByTheSignalAndReleasesEverything)
{
    const char* rounds_text = std::getenv("VORLIX_SIGNAL_ROUNDS");
    const int rounds = rounds_text && *rounds_text ? std::atoi(rounds_text) : stress::under_sanitizers ? 200 : 600;
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    std::mt19937 random(20261222);
    auto pick = [&](int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); };
    const std::string vorlix = std::filesystem::canonical(vorlix_path()).string();
    state_dir state;
    const std::string input_file = state.scratch() + "/input";
    const run_options base = {.stdin_kind = stream_kind::null, .stdout_kind = stream_kind::null,
                              .env = {{"COMSPEC", interpreter_path()}}};

    // A run's length on this machine as it is loaded now; the signals are spread over it. The
    // load of a whole suite running beside this test comes and goes, so the length is measured
    // again every fifty rounds, as the median of three runs, which one stalled run cannot
    // stretch.
    auto timed = [&](const char* option) {
        write_file(input_file, "calibration");
        run_options o = base;
        o.stdin_file = input_file;
        auto t = std::chrono::steady_clock::now();
        run({vorlix_path(), option}, state, o);
        return static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t).count());
    };
    auto median = [](int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); };
    int write_us = 0, fetch_us = 0;
    auto calibrate = [&] {
        write_us = median(timed("-w"), timed("-w"), timed("-w"));
        fetch_us = median(timed("-a"), timed("-r"), timed("-x"));
    };

    std::optional<std::string> current = state.item();
    std::map<std::string, int> outcomes;
    for (int round = 0; round < rounds; ++round) {
        if (round % 50 == 0) {
            calibrate();
            current = state.item();
        }
        const char action = "wwapcrrx"[pick(8)];
        const int sig = signals[pick(4)];
        // Keep the text short: appends and prepends only ever make it longer.
        if (current && current->size() > 4096) {
            run({vorlix_path(), "-w"}, state, {.input = "reset\n", .stdout_kind = stream_kind::null});
            current = state.item();
        }
        std::string input = "<" + std::to_string(round) + ">";
        std::optional<std::string> changed = current;
        if (action == 'w') changed = input + '\0';
        if (action == 'a' && current) changed = current->substr(0, current->size() - 1) + input + '\0';
        if (action == 'p' && current) changed = input + *current;
        if (action == 'c') changed = std::nullopt;

        run_options o = base;
        if (captures_input(action)) {
            write_file(input_file, input);
            o.stdin_file = input_file;
        }
        child c = start({vorlix_path(), std::string("-") + action}, state, o);
        stress::wait_for_exec(c.pid, vorlix);
        std::this_thread::sleep_for(std::chrono::microseconds(pick(action == 'w' || action == 'c' ? write_us : fetch_us)));
        // To vorlix, or to the whole job as a terminal sends it (not while the interpreter
        // runs: there a keyboard signal is the interpreter's).
        bool to_job = action != 'x' && pick(4) == 0;
        kill(to_job ? -c.pid : c.pid, sig);
        run_result r = finish(c, 10s);
        ASSERT_FALSE(r.timed_out) << "-" << action << " did not end after signal " << sig;

        std::string outcome;
        if (r.signal == sig) {
            outcome = "ended by the signal";
        } else if (r.exit_code == 0 && r.err.empty()) {
            outcome = "done before the signal";
        } else if (!current && action != 'w' && action != 'c' && r.exit_code == 1 &&
                   r.err.ends_with(": no text in clipboard\n")) {
            outcome = "found no text";
        } else {
            FAIL() << "-" << action << " with signal " << sig << ": status " << r.exit_code << ", signal " << r.signal
                   << ", " << r.err;
        }
        ++outcomes[outcome];
        ASSERT_TRUE(stress::job_gone(c.pid)) << "a process of the run lives on";
        std::optional<std::string> now = state.item();
        ASSERT_TRUE(now == current || now == changed) << "-" << action << " left the clipboard torn";
        if (outcome == "done before the signal") {
            ASSERT_EQ(now, changed);
        }
        current = now;
        ASSERT_TRUE(state.entries("shm").empty()) << "-" << action << " with signal " << sig << " left shared objects";
        ASSERT_TRUE(state.entries("queues").empty()) << "-" << action << " with signal " << sig << " left a queue";
        for (const std::string& name : state.entries(""))
            ASSERT_TRUE(name == "clipboard" || name == "clipboard.lock" || name == "shm" || name == "queues") << name;
        for (const std::string& name : state.entries("clipboard")) ASSERT_EQ(name, "1") << "-" << action << " left a part";
    }
    // No lock is left either.
    run_result w = run({vorlix_path(), "-w"}, state, {.input = "last\n", .timeout = 5s});
    EXPECT_FALSE(w.timed_out);
    EXPECT_EQ(w.exit_code, 0) << w.err;
    std::cout << rounds << " runs signalled at random moments:";
    for (auto& [outcome, count] : outcomes) std::cout << " " << count << " " << outcome << ";";
    std::cout << "\n";
    // The signals are spread over a whole run, so many land while it runs: 27 % to 38 % here,
    // 14 % to 16 % on two CPUs while the whole suite runs beside this test. A vorlix that ignored
    // them would pass every check above and still see some 8 % ended, by signals that land
    // before it sets up its handlers.
    EXPECT_GE(outcomes["ended by the signal"] * 10, rounds) << "too few runs were ended by their signal";
}

} // namespace
