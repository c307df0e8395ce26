// Runs killed by SIGKILL at random moments, with the server they started. SIGKILL runs no exit
// list, so this is what the kernel's own clean-up and the next runs have to mend: after every
// kill the clipboard holds the text from before or the one the run was making, whole; no lock
// or queue name stays taken; and what the killed run left in shm/ goes with the next run that
// allocates, so the state directory never grows.
//
// VORLIX_CHAOS_ROUNDS sets the number of kills (1000 by default, 300 under the sanitizers),
// VORLIX_CHAOS_SEED the random seed (printed, so that a failure can be repeated).
#include "process.hpp"
#include "stress_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <map>
#include <poll.h>
#include <random>
#include <sys/syscall.h>

using namespace test_support;
using namespace std::chrono_literals;

namespace {

// Texts whose bytes give their own id and length, so that a cut or a mix of two shows.
std::string candidate_text(int id, std::size_t length)
{
    std::string text = "#" + std::to_string(id) + ":" + std::to_string(length) + ";";
    text.reserve(length);
    for (std::size_t i = text.size(); i < length; ++i)
        text.push_back(static_cast<char>('a' + (i * 31 + static_cast<std::size_t>(id)) % 26));
    text.resize(length);
    return text;
}

const std::size_t candidate_lengths[] = {0, 1, 12, 4095, 4096, 65536, 1 << 20, 3 << 20, 6 << 20};
// How often each is picked: the large ones cost the most time.
const int candidate_weights[] = {2, 3, 6, 4, 4, 4, 2, 1, 1};

std::string describe(const std::optional<std::string>& item)
{
    if (!item) return "no item";
    std::string head = item->substr(0, 24);
    for (char& ch : head)
        if (ch < 0x20) ch = '.';
    return std::to_string(item->size()) + " bytes \"" + head + "\"";
}

// Where vorlix was when it was killed, by the call it was blocked in.
std::string phase_at(int pid)
{
    auto call = stress::blocked_in(pid);
    if (!call) return "running";
    switch (call->number) {
    case SYS_read: return call->first_argument == 0 ? "reading stdin" : "read";
    case SYS_waitid: return "waiting for tandrel";
    case SYS_flock: return "waiting for a lock";
    case SYS_write: return "writing";
    case SYS_clone: return "starting tandrel";
    case SYS_renameat: return "setting the item";
    case SYS_unlinkat: return "removing a name";
    default: return "call " + std::to_string(call->number);
    }
}

int env_number(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

TEST(Chaos, SigkillAtRandomMomentsLeavesNothingBroken)
{
    // Runs under the sanitizers take several times as long; there a smaller count keeps the
    // test short.
    const int wanted_kills = env_number("VORLIX_CHAOS_ROUNDS", stress::under_sanitizers ? 300 : 1000);
    const unsigned seed = static_cast<unsigned>(env_number("VORLIX_CHAOS_SEED", static_cast<int>(std::random_device{}() & 0x7fffffff)));
    std::cout << "seed " << seed << " (VORLIX_CHAOS_SEED)\n";
    std::mt19937 random(seed);
    auto pick = [&](int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); };

    const std::string vorlix = std::filesystem::canonical(vorlix_path()).string();
    state_dir state;
    std::vector<std::string> texts, files;
    for (std::size_t i = 0; i < std::size(candidate_lengths); ++i) {
        texts.push_back(candidate_text(static_cast<int>(i), candidate_lengths[i]));
        files.push_back(state.scratch() + "/text" + std::to_string(i));
        write_file(files.back(), texts.back());
    }
    std::discrete_distribution<int> which_text(std::begin(candidate_weights), std::end(candidate_weights));
    auto item_of = [](const std::string& text) -> std::optional<std::string> {
        if (text.empty()) return std::nullopt;
        return text + '\0';
    };

    // How long whole runs take on this machine and build, as it is loaded now: the kills are
    // spread over about that, so that they land anywhere in a run and sometimes after its end.
    auto typical_us = [&](std::vector<std::string> argv, run_options options) {
        std::vector<long> took;
        for (int i = 0; i < 5; ++i) {
            child c = start(argv, state, options);
            stress::wait_for_exec(c.pid, vorlix);
            auto t = std::chrono::steady_clock::now();
            while (!stress::executable_of(c.pid).empty()) std::this_thread::sleep_for(50us);
            run_result r = finish(c);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t).count());
        }
        std::sort(took.begin(), took.end());
        return static_cast<int>(took[2]);
    };
    const int small_write_us = typical_us({vorlix_path(), "-w"}, {.stdout_kind = stream_kind::null, .stdin_file = files[2]});
    const int large_write_us = typical_us({vorlix_path(), "-w"}, {.stdout_kind = stream_kind::null, .stdin_file = files[7]});
    const int large_fetch_us = typical_us({vorlix_path(), "-r"}, {.stdin_kind = stream_kind::null, .stdout_kind = stream_kind::null});
    run({vorlix_path(), "-w"}, state, {.stdout_kind = stream_kind::null, .stdin_file = files[2]});
    const int small_fetch_us = typical_us({vorlix_path(), "-r"}, {.stdin_kind = stream_kind::null, .stdout_kind = stream_kind::null});
    std::cout << "runs take about " << small_write_us << " us (small write), " << large_write_us << " us (3 MiB write), "
              << small_fetch_us << " us (small read), " << large_fetch_us << " us (3 MiB read)\n";

    std::optional<std::string> current = item_of(texts[2]); // what clipboard/1 holds, as last seen
    int kills = 0, alone_kills = 0, finished_first = 0, changed_by_killed = 0, refused = 0, attempts = 0;
    std::map<std::string, int> phases;
    std::size_t most_in_shm = 0, most_in_queues = 0;
    auto started = std::chrono::steady_clock::now();

    while (kills < wanted_kills) {
        ASSERT_LT(++attempts, wanted_kills * 4) << "too few runs were still running when killed";
        // The victim: a writer, or a run that fetches first.
        const char kind = "wwwwraap"[pick(8)];
        std::string input;
        if (kind == 'w') {
            input = texts[static_cast<std::size_t>(which_text(random))];
        } else if (kind != 'r') {
            input = "+" + std::string(1, kind) + std::to_string(attempts) + "+";
        }
        std::optional<std::string> expected = current;
        if (kind == 'w') expected = item_of(input);
        if (kind == 'a' && current) expected = current->substr(0, current->size() - 1) + input + '\0';
        if (kind == 'p' && current) expected = input + *current;

        run_options options = {.stdin_kind = stream_kind::null, .stdout_kind = stream_kind::null};
        bool from_pipe = kind != 'r' && pick(2) == 0;
        if (kind != 'r' && !from_pipe) {
            options.stdin_file = state.scratch() + "/input";
            write_file(options.stdin_file, input);
        }
        if (from_pipe) options.stdin_kind = stream_kind::pipe;
        child c = start({vorlix_path(), std::string("-") + kind}, state, options);
        // The moment of the kill counts from vorlix's start.
        stress::wait_for_exec(c.pid, vorlix);
        int spread_us = kind == 'w' ? (input.size() > 65536 ? large_write_us : small_write_us)
                                    : (current && current->size() > 65536 ? large_fetch_us : small_fetch_us);
        auto kill_at = std::chrono::steady_clock::now() + std::chrono::microseconds(pick(spread_us));
        if (from_pipe) {
            // Feed the pipe until the moment of the kill, so that kills land mid-input too.
            fcntl(c.stdin_fd, F_SETFL, fcntl(c.stdin_fd, F_GETFL) | O_NONBLOCK);
            std::size_t fed = 0;
            while (fed < input.size() && std::chrono::steady_clock::now() < kill_at) {
                ssize_t n = ::write(c.stdin_fd, input.data() + fed, input.size() - fed);
                if (n > 0) {
                    fed += static_cast<std::size_t>(n);
                } else {
                    pollfd p = {c.stdin_fd, POLLOUT, 0};
                    poll(&p, 1, 1);
                }
            }
            if (fed == input.size()) {
                ::close(c.stdin_fd);
                c.stdin_fd = -1;
            }
        }
        std::this_thread::sleep_until(kill_at);
        std::string phase = stress::executable_of(c.pid) == vorlix ? phase_at(c.pid) : "before exec";
        // Mostly the whole job, vorlix and the server it started, as a terminal or a service
        // manager ends it; sometimes vorlix alone, whose server must then not outlive it. A child
        // still on its way to exec has no group yet.
        bool alone = pick(4) == 0;
        if (alone || kill(-c.pid, SIGKILL) != 0) kill(c.pid, SIGKILL);
        run_result r = finish(c, 10s);
        ASSERT_FALSE(r.timed_out);

        if (r.signal == SIGKILL) {
            if (phase != "before exec") {
                ++kills;
                if (alone) ++alone_kills;
            }
            ++phases[phase];
        } else if (r.exit_code == 0) {
            ++finished_first;
        } else {
            // A fetch with no text to fetch; nothing else may fail.
            ASSERT_FALSE(current.has_value()) << kind << ": " << r.err;
            ASSERT_TRUE(r.err.ends_with(": no text in clipboard\n")) << r.err;
            ++refused;
        }
        // Nothing of the run may live on: its server went with it.
        ASSERT_TRUE(stress::job_gone(c.pid)) << "a process of the killed run lives on";

        std::optional<std::string> now = state.item();
        if (r.exit_code == 0) {
            ASSERT_EQ(now, expected) << kind << " finished but left " << describe(now);
        } else {
            ASSERT_TRUE(now == current || now == expected)
                << kind << " killed " << phase << ": clipboard holds " << describe(now) << ", was "
                << describe(current) << ", would be " << describe(expected);
            if (now != current) ++changed_by_killed;
        }
        current = now;
        std::size_t in_shm = state.entries("shm").size(), in_queues = state.entries("queues").size();
        most_in_shm = std::max(most_in_shm, in_shm);
        most_in_queues = std::max(most_in_queues, in_queues);
        // At most the fetch object and the text block of the run just killed.
        ASSERT_LE(in_shm, 2u) << "shm/ grows";
        ASSERT_LE(in_queues, 1u) << "queues/ grows";
        // A clear killed after it moved the old items aside leaves them there for the next run.
        for (const std::string& name : state.entries(""))
            ASSERT_TRUE(name == "clipboard" || name == "clipboard.lock" || name == "shm" || name == "queues" ||
                        name == "clipboard.old")
                << name;
        for (const std::string& name : state.entries("clipboard")) ASSERT_EQ(name, "1");

        // The next run is never held up by what the killed one had, and reclaims its objects
        // when it allocates.
        std::size_t next = static_cast<std::size_t>(which_text(random));
        run_result w = run({vorlix_path(), "-w"}, state,
                           {.stdout_kind = stream_kind::null, .timeout = 10s, .stdin_file = files[next]});
        ASSERT_FALSE(w.timed_out) << "a write after the kill did not end: a lock was left";
        ASSERT_EQ(w.exit_code, 0) << w.err;
        current = state.item();
        ASSERT_EQ(current, item_of(texts[next]));
        if (!texts[next].empty()) {
            ASSERT_TRUE(state.entries("shm").empty()) << "a killed run's objects were not reclaimed";
        }
        ASSERT_LE(state.entries("queues").size(), 1u);
        for (const std::string& name : state.entries("")) ASSERT_NE(name, "clipboard.old") << "the next write kept it";
    }

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << kills << " kills (" << alone_kills << " of vorlix alone) in " << attempts << " runs (" << finished_first << " finished before their kill, "
              << refused << " found no text), " << changed_by_killed << " killed runs had already set their text; "
              << "at most " << most_in_shm << " names in shm/, " << most_in_queues << " in queues/; " << seconds
              << " s\nwhere the kills landed:";
    for (auto& [where, count] : phases) std::cout << " " << where << " " << count << ";";
    std::cout << "\n";
}

} // namespace
