// Many runs at once on one clipboard. Every text that anyone sees is made of whole pieces that
// the runs wrote, in the shape the actions give it (prepended pieces, one written piece,
// appended pieces); a run fails only with a message that a race can give; no run hangs.
//
// VORLIX_CONCURRENCY_OPS sets the operations per process (500 by default, 200 under the
// sanitizers).
#include "process.hpp"
#include "stress_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace test_support;
using namespace std::chrono_literals;

namespace {

constexpr int processes = 16;
// Under the sanitizers 500 take over a minute; there fewer keep the test short.
constexpr int default_operations = stress::under_sanitizers ? 200 : 500;

int operations_per_process()
{
    const char* value = std::getenv("VORLIX_CONCURRENCY_OPS");
    return value && *value ? std::atoi(value) : default_operations;
}

// A piece is "{kind,process,sequence,length|body}": it says who made it, and its body, fixed by
// those numbers, shows any cut or overlap. Every 32nd written piece spans several pages.
std::size_t body_length(int process, int sequence)
{
    return sequence % 32 == 0 ? 40000 + static_cast<std::size_t>(process) * 1000
                              : 8 + static_cast<std::size_t>(process * 7 + sequence * 13) % 120;
}

std::string body(int process, int sequence, std::size_t length)
{
    std::string b(length, ' ');
    for (std::size_t i = 0; i < length; ++i)
        b[i] = static_cast<char>('a' + (i + static_cast<std::size_t>(process) * 5 + static_cast<std::size_t>(sequence) * 3) % 26);
    return b;
}

std::string piece(char kind, int process, int sequence)
{
    std::size_t length = body_length(process, sequence);
    return "{" + std::string(1, kind) + "," + std::to_string(process) + "," + std::to_string(sequence) + "," +
           std::to_string(length) + "|" + body(process, sequence, length) + "}";
}

// Which pieces have been handed to a run so far; a text may hold only those.
class issued_pieces {
public:
    explicit issued_pieces(int operations) : operations_(operations), flags_(static_cast<std::size_t>((processes + 1) * operations)) {}
    void mark(int process, int sequence) { flags_[index(process, sequence)].store(true); }
    bool known(int process, int sequence) const
    {
        return process >= 0 && process <= processes && sequence >= 0 && sequence < operations_ &&
               flags_[index(process, sequence)].load();
    }

private:
    std::size_t index(int process, int sequence) const { return static_cast<std::size_t>(process * operations_ + sequence); }
    int operations_;
    std::vector<std::atomic<bool>> flags_;
};

// Checks that text is p* w a*: whole, known pieces, each at most once. Empty when it is.
std::string check_text(const std::string& text, const issued_pieces& issued)
{
    std::size_t at = 0;
    int stage = 0; // 0: prepended pieces, 1: after the written piece
    std::set<std::pair<int, int>> seen;
    while (at < text.size()) {
        char kind;
        int process, sequence;
        std::size_t length;
        int used = 0;
        if (std::sscanf(text.c_str() + at, "{%c,%d,%d,%zu|%n", &kind, &process, &sequence, &length, &used) != 4 || used == 0)
            return "no piece at offset " + std::to_string(at);
        if (!issued.known(process, sequence)) return "a piece nobody wrote at offset " + std::to_string(at);
        if (length != body_length(process, sequence)) return "a piece of the wrong length at offset " + std::to_string(at);
        std::size_t start = at + static_cast<std::size_t>(used);
        if (text.compare(start, length, body(process, sequence, length)) != 0 || start + length >= text.size() ||
            text[start + length] != '}')
            return "a torn piece at offset " + std::to_string(at);
        if (!seen.insert({process, sequence}).second) return "a piece twice";
        if (kind == 'w') {
            if (stage != 0) return "two written pieces";
            stage = 1;
        } else if ((kind == 'p' && stage != 0) || (kind == 'a' && stage != 1) || (kind != 'p' && kind != 'a')) {
            return "pieces out of order at offset " + std::to_string(at);
        }
        at = start + length + 1;
    }
    if (stage != 1) return text.empty() ? "an empty text" : "no written piece";
    return "";
}

// An item as its file holds it: the text and its terminator.
std::string check_item(const std::optional<std::string>& item, const issued_pieces& issued)
{
    if (!item) return "";
    if (item->empty() || item->back() != '\0') return "an item without its terminator";
    return check_text(item->substr(0, item->size() - 1), issued);
}

std::optional<std::string> read_item_now(const state_dir& state)
{
    int fd = ::open((state.path() + "/clipboard/1").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return bytes;
}

// The operations the processes draw from, and the failures that races among them can give.
struct operation_mix {
    const char* name;
    const char* kinds; // one letter per share
    bool clears;       // with clears, a fetch may find no text, before its start or during it
};

class RunsAtOnce : public ::testing::TestWithParam<operation_mix> {};

TEST_P(RunsAtOnce, SeeOnlyWholeTextsAndFailOnlyAsRacesAllow)
{
    const operation_mix mix = GetParam();
    const int operations = operations_per_process();
    state_dir state;
    issued_pieces issued(operations);
    issued.mark(processes, 0);
    run_result first = run({vorlix_path(), "-w"}, state, {.input = piece('w', processes, 0)});
    ASSERT_EQ(first.exit_code, 0) << first.err;

    const std::string prefix = vorlix_path() + ": ";
    const std::string busy = prefix + "error 332 on DosCreateQueue (\\QUEUES\\ZT\\CLIPBOARD)\n"; // another fetch runs
    const std::string no_text = prefix + "no text in clipboard\n";                      // a clear came first
    const std::string server_failed = prefix + "tandrel.exe: an error occured\n"; // a clear came between the two presence tests
    std::vector<std::string> races = {busy};
    if (mix.clears) races.insert(races.end(), {no_text, server_failed});
    std::mutex lock;
    std::vector<std::string> faults;
    std::map<std::string, int> outcomes;
    std::atomic<bool> running{true};
    auto report = [&](const std::string& what) {
        std::lock_guard<std::mutex> hold(lock);
        faults.push_back(what);
    };

    // Watches the item file itself while the runs go on: never torn, never half-replaced.
    std::atomic<int> samples{0};
    std::thread watcher([&] {
        while (running) {
            std::string fault = check_item(read_item_now(state), issued);
            if (!fault.empty()) report("clipboard/1 held " + fault);
            ++samples;
            std::this_thread::sleep_for(1ms);
        }
    });

    auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int p = 0; p < processes; ++p) {
        workers.emplace_back([&, p] {
            std::mt19937 random(static_cast<unsigned>(p) * 7919u + 1);
            std::map<std::string, int> mine;
            for (int s = 0; s < operations; ++s) {
                const std::size_t shares = std::strlen(mix.kinds);
                const char kind = mix.kinds[std::uniform_int_distribution<std::size_t>(0, shares - 1)(random)];
                run_options options = {.stdin_kind = stream_kind::null, .timeout = 20s};
                if (kind == 'w' || kind == 'a' || kind == 'p') {
                    issued.mark(p, s);
                    options.input = piece(kind, p, s);
                    options.stdin_kind = stream_kind::pipe;
                }
                run_result r = run({vorlix_path(), std::string("-") + kind}, state, options);
                std::string what = std::string("-") + kind;
                if (r.timed_out) {
                    report(what + " did not end within 20 s");
                    continue;
                }
                if (r.exit_code == 0 && r.err.empty()) {
                    if (kind == 'r') {
                        std::string fault = check_text(r.out, issued);
                        if (!fault.empty()) report("-r read " + fault);
                    }
                    ++mine[what + " done"];
                    continue;
                }
                bool race = r.exit_code == 1 && kind != 'w' && kind != 'c' && r.out.empty() &&
                            std::find(races.begin(), races.end(), r.err) != races.end();
                if (!race) {
                    report(what + " ended with " + std::to_string(r.exit_code) + " signal " + std::to_string(r.signal) + ": " + r.err);
                    continue;
                }
                ++mine[r.err.substr(prefix.size(), r.err.size() - prefix.size() - 1)];
            }
            std::lock_guard<std::mutex> hold(lock);
            for (auto& [name, count] : mine) outcomes[name] += count;
        });
    }
    for (std::thread& t : workers) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    running = false;
    watcher.join();

    for (std::size_t i = 0; i < faults.size() && i < 20; ++i) ADD_FAILURE() << faults[i];
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults";

    // The end state is one of the texts, and a read gives exactly it.
    std::optional<std::string> item = state.item();
    EXPECT_EQ(check_item(item, issued), "");
    run_result last = run({vorlix_path(), "-r"}, state, {.stdin_kind = stream_kind::null});
    if (item) {
        EXPECT_EQ(last.exit_code, 0) << last.err;
        EXPECT_EQ(last.out + '\0', *item);
    } else {
        EXPECT_EQ(last.err, no_text);
    }
    EXPECT_TRUE(state.entries("shm").empty());
    EXPECT_TRUE(state.entries("queues").empty());

    std::cout << mix.name << ": " << processes << " processes x " << operations << " operations in " << seconds << " s; "
              << samples << " looks at clipboard/1\n";
    for (auto& [name, count] : outcomes) std::cout << "  " << count << "  " << name << "\n";
}

const operation_mix mixes[] = {
    {"with_clears", "wwwaapprrrc", true},
    {"without_clears", "wwwaapprrr", false}, // the text never goes away: a fetch fails only when busy
};
INSTANTIATE_TEST_SUITE_P(Mixes, RunsAtOnce, ::testing::ValuesIn(mixes),
                         [](const ::testing::TestParamInfo<operation_mix>& info) { return std::string(info.param.name); });

void PrintTo(const operation_mix& mix, std::ostream* out) { *out << mix.name; }

// Opening the clipboard is exclusive: processes that each read a counter, sleep and write it
// back plus one while they have the clipboard open lose no increment.
TEST(Concurrency, OpeningTheClipboardExcludesEveryOtherProcess)
{
    constexpr int holders = 8, rounds = 40;
    state_dir state;
    std::string counter = state.scratch() + "/counter";
    write_file(counter, "0");
    std::vector<child> children;
    for (int i = 0; i < holders; ++i)
        children.push_back(start({bin_dir() + "/stress_clipboard_fixture", "count", counter, std::to_string(rounds)}, state,
                                 {.stdin_kind = stream_kind::null}));
    for (child& c : children) {
        run_result r = finish(c, 60s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    EXPECT_EQ(read_file(counter), std::to_string(holders * rounds));
}

} // namespace
