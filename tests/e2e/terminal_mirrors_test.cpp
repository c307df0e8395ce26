// Where no desktop is, every new text is mirrored: into tmux's paste buffer, or as OSC 52 to
// the controlling terminal. Each test starts the tmux server or the terminal it uses.
#include "e2e_runs.hpp"
#include "forked_child.hpp"
#include "process.hpp"
#include "tmux.hpp"
#include "terminal_mirrors.hpp"
#include "xvfb.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <optional>
#include <string>
#include <vector>

using namespace test_support;

namespace {
std::string base64(const std::string& bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// A pseudo-terminal that a run takes as its controlling terminal; the test reads what the
// terminal would receive.
struct terminal {
    int master = -1;
    int slave = -1;
    terminal()
    {
        open_raw_terminal(&master, &slave);
        fcntl(master, F_SETFL, O_NONBLOCK);
    }
    ~terminal()
    {
        ::close(master);
        ::close(slave);
    }
    // What arrived so far. A terminal takes a long sequence only as fast as it is read, so
    // runs that send one are read meanwhile (see reading).
    std::string received()
    {
        char buffer[65536];
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
        return bytes;
    }
    std::string bytes;
};

// Runs argv while reading the terminal, as a terminal emulator would.
run_result run_reading(const std::vector<std::string>& argv, const state_dir& state, terminal& tty,
                       const run_options& options)
{
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            tty.received();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    run_result r = run(argv, state, options);
    done = true;
    reader.join();
    return r;
}

run_options on_terminal(const terminal& tty, std::map<std::string, std::optional<std::string>> env,
                        std::string input = "")
{
    run_options options;
    options.input = std::move(input);
    options.controlling_terminal = tty.slave;
    options.env = std::move(env);
    return options;
}

const std::map<std::string, std::optional<std::string>> no_desktop = {
    {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"TMUX", std::nullopt},
    {"SSH_TTY", std::nullopt}, {"SSH_CONNECTION", std::nullopt}};

std::map<std::string, std::optional<std::string>> with(std::map<std::string, std::optional<std::string>> env,
                                                       const std::string& name, const std::string& value)
{
    env[name] = value;
    return env;
}
} // namespace

TEST(Osc52Mirror, ANewTextReachesTheTerminalAndNeverStandardOutput)
{
    struct row {
        const char* what;
        std::string clipboard;                  // VORLIX_CLIPBOARD
        std::vector<std::string> args;
        std::string input;
        std::string sent;                       // what the terminal must receive
        std::string selection = "";             // VORLIX_SELECTION
    };
    std::string crlf_nul("one\r\ntwo\0tail", 13);
    std::string big(plat_osc52_max_text, 'x');
    const std::vector<row> rows = {
        {"forced", "osc52", {"-w"}, "hello", "\033]52;c;" + base64("hello") + "\a"},
        {"auto over SSH", "", {"-w"}, "hello", "\033]52;c;" + base64("hello") + "\a"},
        {"the text as a read prints it: up to the first NUL", "osc52", {"-w"}, crlf_nul,
         "\033]52;c;" + base64("one\r\ntwo") + "\a"},
        {"echoed input still goes to standard output alone", "osc52", {"-we"}, "seen", "\033]52;c;" + base64("seen") + "\a"},
        {"the largest text sent", "osc52", {"-w"}, big, "\033]52;c;" + base64(big) + "\a"},
        {"a longer text is not sent", "osc52", {"-w"}, big + "y", ""},
        {"a clear asks the terminal to clear", "osc52", {"-c"}, "", "\033]52;c;!\a"},
        {"the store alone sends nothing", "store", {"-w"}, "hello", ""},
        {"PRIMARY is the p selection", "osc52", {"-w"}, "hello", "\033]52;p;" + base64("hello") + "\a", "primary"},
        {"a clear of PRIMARY clears p", "osc52", {"-c"}, "", "\033]52;p;!\a", "primary"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        state_dir state;
        terminal tty;
        auto env = with(with(with(no_desktop, "VORLIX_CLIPBOARD", r.clipboard), "SSH_TTY", "/dev/pts/99"),
                        "VORLIX_SELECTION", r.selection);
        std::vector<std::string> argv = {vorlix_path()};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        run_result w = run_reading(argv, state, tty, on_terminal(tty, env, r.input));
        EXPECT_EQ(w.exit_code, 0) << w.err;
        EXPECT_EQ(w.err, "");
        EXPECT_EQ(w.out, r.args[0] == "-we" ? r.input : "");
        std::string sent = tty.received();
        EXPECT_TRUE(sent == r.sent) << sent.size() << " bytes: " << sent.substr(0, 40);
        if (r.args[0] != "-c" && r.selection.empty()) {
            EXPECT_TRUE(state.item() == r.input + std::string(1, '\0'));
        }
    }
}

namespace {
// What a read sends the terminal: the clipboard question, then a DA1 request as its sentinel.
const std::string question = "\033]52;c;?\033\\\033[c";
const std::string da1 = "\033[?64;1;2;6;9;15;18;21;22c";
const std::string tandrel_failed = "tandrel.exe: an error occured";

// One write of a fake terminal's answer, after a pause.
struct piece {
    int pause_ms;
    std::string bytes;
};

// Cooked, as a shell leaves its terminal between commands: a read must put this back.
void make_cooked(int slave)
{
    termios t;
    tcgetattr(slave, &t);
    t.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    t.c_iflag |= ICRNL | IXON;
    tcsetattr(slave, TCSANOW, &t);
}

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// What the shell would read from the terminal next: bytes left behind by a read.
std::string left_for_the_shell(int slave)
{
    termios saved, raw;
    tcgetattr(slave, &saved);
    raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(slave, TCSANOW, &raw);
    std::string left;
    char buffer[256];
    for (ssize_t n; (n = ::read(slave, buffer, sizeof buffer)) > 0;) left.append(buffer, static_cast<std::size_t>(n));
    tcsetattr(slave, TCSANOW, &saved);
    return left;
}

// Plays a terminal that answers the question with script once the whole question has come, and
// keeps taking whatever else arrives, on its own thread while the test runs something.
struct fake_answers {
    terminal& tty;
    std::vector<piece> script;
    std::atomic<bool> done{false};
    std::atomic<bool> asked{false};
    std::atomic<int> answered{0}; // questions answered so far, each with the whole script
    std::thread player;
    fake_answers(terminal& t, std::vector<piece> s) : tty(t), script(std::move(s))
    {
        player = std::thread([this] {
            while (!done) {
                if (questions(tty.received()) > answered) {
                    asked = true;
                    ++answered;
                    // The whole script is played even after the run has ended: what a
                    // terminal sends late must not be lost to the test. A terminal whose input
                    // nobody takes is given up on after a second.
                    for (const piece& p : script) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(p.pause_ms));
                        for (std::size_t at = 0, tries = 0; at < p.bytes.size() && tries < 1000;) {
                            ssize_t n = ::write(tty.master, p.bytes.data() + at, p.bytes.size() - at);
                            if (n > 0) {
                                at += static_cast<std::size_t>(n);
                            } else {
                                ++tries;
                                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            }
                        }
                    }
                }
                tty.received();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~fake_answers() { stop(); }
    static int questions(const std::string& bytes)
    {
        int n = 0;
        for (std::size_t at = 0; (at = bytes.find(question, at)) != std::string::npos; at += question.size()) ++n;
        return n;
    }
    void stop()
    {
        done = true;
        if (player.joinable()) player.join();
    }
};

std::string osc52_answer(const std::string& text, const std::string& end = "\033\\", const std::string& selection = "c")
{
    return "\033]52;" + selection + ";" + base64(text) + end;
}

std::vector<piece> one_byte_at_a_time(const std::string& bytes)
{
    std::vector<piece> pieces;
    for (char c : bytes) pieces.push_back({0, std::string(1, c)});
    return pieces;
}
} // namespace

// A read over SSH asks the terminal first: a terminal that answers gives the text, one that only
// answers the sentinel leaves the read to the store, and an answer that is no whole base64 text
// fails the read. Whatever the answer, the terminal gets exactly the question, nothing of the
// answer is echoed or left for the shell, its settings are as they were and standard output
// carries the text alone.
TEST(Osc52Read, TheTerminalsAnswerIsTheTextAndItsSentinelOnlyLeavesTheStore)
{
    struct row {
        const char* what;
        std::vector<piece> script;
        std::string out; // with status 0; empty with failed set: the read fails
        bool failed = false;
    };
    std::string text = "from the terminal\r\nline two";
    std::string unpadded = base64("ab");
    unpadded.erase(unpadded.find('='));
    const std::vector<row> rows = {
        {"a terminal that does not allow reads answers the sentinel alone", {{0, da1}}, "stored"},
        {"the answer ended by ST, the sentinel's answer after it", {{0, osc52_answer(text) + da1}}, text},
        {"ended by BEL", {{0, osc52_answer(text, "\a") + da1}}, text},
        {"xterm's order: the head, the sentinel's answer inside it, then the base64",
         {{0, "\033]52;c;"}, {20, da1}, {20, base64(text) + "\033\\"}}, text},
        {"the sentinel's answer well after the text", {{0, osc52_answer(text)}, {300, da1}}, text},
        {"a terminal that says nothing for a while, as while it asks its user, is waited for",
         {{1500, osc52_answer(text) + da1}}, text},
        {"the terminal names another selection", {{0, osc52_answer("primary", "\a", "p") + da1}}, "primary"},
        {"the text ends at its first NUL", {{0, osc52_answer(std::string("shown\0hidden", 12)) + da1}}, "shown"},
        {"base64 without its padding", {{0, "\033]52;c;" + unpadded + "\a" + da1}}, "ab"},
        {"an empty clipboard is an empty text", {{0, "\033]52;c;\a" + da1}}, ""},
        {"bytes typed meanwhile are taken, never run", {{0, "ls\r"}, {0, osc52_answer(text) + da1}}, text},
        {"not base64", {{0, "\033]52;c;@@@@\a" + da1}}, "", true},
        {"not base64, the rest of it and the sentinel's answer still to come",
         {{0, "\033]52;c;@@"}, {50, "@@\a"}, {50, da1}}, "", true},
        {"a selection name past its bound", {{0, "\033]52;" + std::string(40, 'c') + ";" + base64(text) + "\a"}, {50, da1}}, "", true},
        {"a last group of one sextet", {{0, "\033]52;c;QUJDR\a" + da1}}, "", true},
        {"padding in the middle", {{0, "\033]52;c;QQ==QUJD\a" + da1}}, "", true},
        {"an answer that stops short", {{0, "\033]52;c;" + base64(text).substr(0, 8)}}, "", true},
        {"an answer cut by the sentinel's", {{0, "\033]52;c;" + base64(text).substr(0, 8) + da1}}, "", true},
    };
    std::vector<row> all = rows;
    all.push_back({"every byte apart", one_byte_at_a_time("\033]52;c;" + base64(text) + "\033\\" + da1), text});
    for (const row& r : all) {
        SCOPED_TRACE(r.what);
        state_dir state;
        state.set_item(std::string("stored\0", 7));
        terminal tty;
        make_cooked(tty.slave);
        termios before;
        tcgetattr(tty.slave, &before);
        auto env = with(with(no_desktop, "VORLIX_CLIPBOARD", "osc52"), "SSH_TTY", "/dev/pts/99");
        fake_answers fake(tty, r.script);
        run_result result = run({vorlix_path(), "-r"}, state, on_terminal(tty, env));
        fake.stop();
        if (r.failed) {
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(result.err, fail_line(vorlix_path(), tandrel_failed));
            EXPECT_EQ(result.out, "");
        } else {
            EXPECT_EQ(result.exit_code, 0) << result.err;
            EXPECT_EQ(result.err, "");
            EXPECT_TRUE(result.out == r.out) << result.out;
        }
        EXPECT_TRUE(tty.received() == question) << "the terminal got " << tty.received().size() << " bytes";
        termios after;
        tcgetattr(tty.slave, &after);
        EXPECT_TRUE(same_settings(before, after)) << "the terminal's settings were not put back";
        EXPECT_EQ(left_for_the_shell(tty.slave), "");
        EXPECT_EQ(state.item(), std::string("stored\0", 7));
    }
}

// With nothing stored the terminal's clipboard decides whether there is a text at all: vorlix
// and then tandrel ask it.
TEST(Osc52Read, WithNothingStoredTheTerminalsTextIsStillRead)
{
    struct row {
        const char* what;
        std::vector<piece> script;
        int status;
        std::string out, err;
    };
    const row rows[] = {
        {"a terminal that answers", {{0, osc52_answer("remote") + da1}}, 0, "remote", ""},
        {"a terminal that refuses", {{0, da1}}, 1, "", fail_line(vorlix_path(), "no text in clipboard")},
        {"an answer that is no text", {{0, "\033]52;c;@\a" + da1}}, 1, "", fail_line(vorlix_path(), tandrel_failed)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        state_dir state;
        terminal tty;
        fake_answers fake(tty, r.script);
        run_result result = run({vorlix_path(), "-r"}, state, on_terminal(tty, with(no_desktop, "VORLIX_CLIPBOARD", "osc52")));
        fake.stop();
        EXPECT_EQ(result.exit_code, r.status) << result.err;
        EXPECT_EQ(result.out, r.out);
        EXPECT_EQ(result.err, r.err);
        EXPECT_EQ(state.item(), std::nullopt);
    }
}

// The fetch of -a, -p and -x is the same read: -a appends to the terminal's text.
TEST(Osc52Read, AnAppendStartsFromTheTerminalsText)
{
    state_dir state;
    state.set_item(std::string("stored\0", 7));
    terminal tty;
    fake_answers fake(tty, {{0, osc52_answer("remote ") + da1}});
    auto env = with(no_desktop, "VORLIX_CLIPBOARD", "osc52");
    run_result r = run({vorlix_path(), "-a"}, state, on_terminal(tty, env, "local"));
    fake.stop();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(state.item(), std::string("remote local\0", 13));
}

// The keyboard's interrupt during the question, or the end of vorlix (which ends the tandrel
// that asks with SIGKILL), ends the run with the terminal as it was.
TEST(Osc52Read, AnEndDuringTheQuestionPutsTheTerminalBack)
{
    for (bool typed : {true, false}) {
        SCOPED_TRACE(typed ? "^C typed" : "SIGTERM to vorlix");
        state_dir state;
        state.set_item(std::string("stored\0", 7));
        terminal tty;
        make_cooked(tty.slave);
        termios before;
        tcgetattr(tty.slave, &before);
        // A terminal that asks its user and has not had an answer: it says nothing.
        fake_answers fake(tty, {});
        run_options options = on_terminal(tty, with(no_desktop, "VORLIX_CLIPBOARD", "osc52"));
        child c = start({vorlix_path(), "-r"}, state, options);
        ASSERT_TRUE(wait_until([&] { return fake.asked.load(); }));
        // The line discipline signals the foreground group for a typed ^C: the keyboard's signals
        // still work during the question.
        if (typed)
            ASSERT_EQ(::write(tty.master, "\003", 1), 1);
        else
            ::kill(c.pid, SIGTERM);
        run_result r = finish(c, std::chrono::milliseconds(8000));
        fake.stop();
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, typed ? SIGINT : SIGTERM);
        EXPECT_EQ(r.out, "");
        termios after;
        tcgetattr(tty.slave, &after);
        EXPECT_TRUE(same_settings(before, after)) << "the terminal was left in raw mode";
        EXPECT_EQ(state.item(), std::string("stored\0", 7));
    }
}

TEST(Osc52Mirror, ForcedWithoutATerminalFailsAndLeavesTheStore)
{
    state_dir state;
    state.set_item(std::string("old\0", 4));
    run_options options;
    options.input = "new";
    options.env = with(no_desktop, "VORLIX_CLIPBOARD", "osc52");
    run_result r = run({vorlix_path(), "-w"}, state, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, fail_line(vorlix_path(), "error on WiniInitialize"));
    EXPECT_EQ(state.item(), std::string("old\0", 4));

    // In auto, a mirror that cannot be used never fails the run.
    options.env = with(no_desktop, "SSH_CONNECTION", "10.0.0.1 5000 10.0.0.2 22");
    options.env["VORLIX_CLIPBOARD"] = std::nullopt;
    r = run({vorlix_path(), "-w"}, state, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(state.item(), std::string("new\0", 4));
}

TEST(ClipboardChoice, AnUnknownClipboardIsRefusedAsAnUnreachableOneIs)
{
    state_dir state;
    state.set_item(std::string("old\0", 4));
    for (const char* value : {"clipboard", "X11", "store ", "wayland,x11"}) {
        SCOPED_TRACE(value);
        run_options options;
        options.input = "new";
        options.env = with(no_desktop, "VORLIX_CLIPBOARD", value);
        run_result r = run({vorlix_path(), "-w"}, state, options);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, fail_line(vorlix_path(), "error on WiniInitialize"));
        EXPECT_EQ(state.item(), std::string("old\0", 4));
    }
}

namespace {
bool tmux_installed() { return ::access("/usr/bin/tmux", X_OK) == 0; }
} // namespace

TEST(TmuxMirror, ANewTextGoesIntoTmuxsBufferAndAClearTakesItOut)
{
    if (!tmux_installed()) GTEST_SKIP() << "tmux is not installed";
    state_dir state;
    tmux_server server(state);
    ASSERT_TRUE(server.started);
    for (const char* clipboard : {"", "tmux"}) {
        SCOPED_TRACE(std::string("VORLIX_CLIPBOARD=") + clipboard);
        run_options options;
        options.env = with(with(no_desktop, "VORLIX_CLIPBOARD", clipboard), "TMUX", server.variable());
        options.input = std::string("line one\r\nline two\0hidden", 26);
        run_result w = run({vorlix_path(), "-w"}, state, options);
        EXPECT_EQ(w.exit_code, 0) << w.err;
        std::string buffer;
        EXPECT_EQ(server.tmux({"show-buffer", "-b", "vorlix"}, &buffer), 0);
        EXPECT_EQ(buffer, "line one\r\nline two");

        options.input = "appended";
        EXPECT_EQ(run({vorlix_path(), "-a"}, state, options).exit_code, 0);
        EXPECT_EQ(server.tmux({"show-buffer", "-b", "vorlix"}, &buffer), 0);
        EXPECT_EQ(buffer, "line one\r\nline twoappended") << "the fetched text ends at its first NUL";

        options.input = "";
        run_result c = run({vorlix_path(), "-c"}, state, options);
        EXPECT_EQ(c.exit_code, 0) << c.err;
        EXPECT_NE(server.tmux({"show-buffer", "-b", "vorlix"}), 0) << "our buffer is gone";
        EXPECT_EQ(state.item(), std::nullopt);
    }
}

// A copy to be cleared takes tmux's buffer with it when its time comes, unless a later copy
// replaced it; tmux's own buffers are never touched.
TEST(TmuxMirror, ACopyClearedAfterItsSecondsTakesOurBufferWithIt)
{
    if (!tmux_installed()) GTEST_SKIP() << "tmux is not installed";
    state_dir state;
    tmux_server server(state);
    ASSERT_TRUE(server.started);
    ASSERT_EQ(server.tmux({"set-buffer", "-b", "theirs", "their text"}), 0);
    run_options options;
    options.env = with(with(with(no_desktop, "VORLIX_CLIPBOARD", "tmux"), "TMUX", server.variable()), "VORLIX_CLEAR_AFTER",
                       "1");
    options.input = "passw0rd";
    ASSERT_EQ(run({vorlix_path(), "-w"}, state, options).exit_code, 0);
    std::string buffer;
    EXPECT_EQ(server.tmux({"show-buffer", "-b", "vorlix"}, &buffer), 0);
    EXPECT_EQ(buffer, "passw0rd");
    EXPECT_TRUE(wait_until([&] { return server.tmux({"show-buffer", "-b", "vorlix"}) != 0; }, std::chrono::seconds(5)));
    EXPECT_TRUE(wait_until([&] { return owners_of(state).empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(state.item(), std::nullopt);
    EXPECT_EQ(server.tmux({"show-buffer", "-b", "theirs"}, &buffer), 0);
    EXPECT_EQ(buffer, "their text");

    options.input = "first";
    ASSERT_EQ(run({vorlix_path(), "-w"}, state, options).exit_code, 0);
    run_options later = options;
    later.env["VORLIX_CLEAR_AFTER"] = std::nullopt;
    later.input = "kept";
    ASSERT_EQ(run({vorlix_path(), "-w"}, state, later).exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return owners_of(state).empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(server.tmux({"show-buffer", "-b", "vorlix"}, &buffer), 0);
    EXPECT_EQ(buffer, "kept");
    EXPECT_EQ(state.item(), std::string("kept\0", 5));
}

TEST(TmuxMirror, ForcedWithoutAServerFailsWhileAutoStillWrites)
{
    state_dir state;
    state.set_item(std::string("old\0", 4));
    run_options options;
    options.input = "new";
    options.env = with(with(no_desktop, "VORLIX_CLIPBOARD", "tmux"), "TMUX", state.scratch() + "/no-such.sock,1,0");
    run_result r = run({vorlix_path(), "-w"}, state, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, fail_line(vorlix_path(), "error on WiniInitialize"));
    EXPECT_EQ(state.item(), std::string("old\0", 4));

    options.env["VORLIX_CLIPBOARD"] = "";
    r = run({vorlix_path(), "-w"}, state, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(state.item(), std::string("new\0", 4));
}

namespace {
// A unix socket that listens and never accepts, its backlog full: a connect to it never
// completes by itself, as with a tmux server stopped while clients queued up.
struct full_listener {
    int listener = -1;
    std::vector<int> queued;
    std::string path;
    explicit full_listener(const std::string& where) : path(where)
    {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 0) != 0)
            throw std::runtime_error("listen");
        for (int i = 0; i < 16; ++i) {
            int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (::connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(c);
                return;
            }
            queued.push_back(c);
        }
        throw std::runtime_error("the backlog never filled");
    }
    ~full_listener()
    {
        for (int c : queued) ::close(c);
        ::close(listener);
        ::unlink(path.c_str());
    }
};

// A private tmux server stopped where it stands; let go and ended with the object.
struct stopped_tmux {
    tmux_server server;
    int pid = 0;
    explicit stopped_tmux(const state_dir& state) : server(state)
    {
        std::string out;
        if (!server.started || server.tmux({"display-message", "-p", "#{pid}"}, &out) != 0) return;
        pid = std::atoi(out.c_str());
        if (pid > 0) ::kill(pid, SIGSTOP);
    }
    ~stopped_tmux()
    {
        if (pid > 0) ::kill(pid, SIGCONT);
    }
};

// A tmux that never answers, one way or the other, and what TMUX holds to reach it: empty when
// it could not be set up.
struct silent_tmux {
    std::optional<full_listener> full;
    std::optional<stopped_tmux> halted;
    std::string variable;
    silent_tmux(const state_dir& state, bool stopped)
    {
        if (stopped) {
            halted.emplace(state);
            if (halted->pid > 0) variable = halted->server.variable();
        } else {
            full.emplace(state.scratch() + "/full.sock");
            variable = full->path + ",1,0";
        }
    }
};
} // namespace

// A tmux server that takes no connection, or takes it and never answers, holds no run past its
// budget: in auto the text still reaches the store and a clear still empties it, while a forced
// tmux fails the run and leaves the store as it was.
TEST(TmuxMirror, AServerThatNeverAnswersHoldsNoRun)
{
    if (!tmux_installed()) GTEST_SKIP() << "tmux is not installed";
    struct row {
        const char* what;
        std::string clipboard;
        const char* option;
        int status;
        const char* item; // clipboard/1 after the run; null: none
    };
    const row rows[] = {
        {"a clear in auto", "", "-c", 0, nullptr},
        {"a write in auto", "", "-w", 0, "new"},
        {"a write with tmux forced", "tmux", "-w", 1, "old"},
        {"a read in auto", "", "-r", 0, "old"},
    };
    for (bool stopped : {false, true}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.what) + (stopped ? ", a stopped tmux" : ", a socket with its backlog full"));
            state_dir state;
            state.set_item(std::string("old\0", 4));
            silent_tmux silent(state, stopped);
            ASSERT_FALSE(silent.variable.empty());
            const std::string& variable = silent.variable;
            run_options options;
            options.input = "new";
            options.env = with(with(no_desktop, "VORLIX_CLIPBOARD", r.clipboard), "TMUX", variable);
            // Generous for a budget of one second a call; a hang ends here.
            options.timeout = std::chrono::milliseconds(8000);
            run_result result = run({vorlix_path(), r.option}, state, options);
            EXPECT_FALSE(result.timed_out);
            EXPECT_EQ(result.exit_code, r.status) << result.err;
            if (std::string(r.option) == "-r") {
                EXPECT_EQ(result.out, "old") << "the store's text, as tmux gave none";
            }
            if (r.item) {
                EXPECT_EQ(state.item(), std::string(r.item) + '\0');
            } else {
                EXPECT_EQ(state.item(), std::nullopt);
            }
        }
    }
}

// Each tmux step ends by the deadline of the call that makes it, not by a timeout of its own: a
// tmux that never answers gives up the call at its answer deadline.
TEST(TmuxMirror, EveryStepEndsByTheCallersDeadline)
{
    if (!tmux_installed()) GTEST_SKIP() << "tmux is not installed";
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "a stopped tmux" : "a socket with its backlog full");
        state_dir state;
        silent_tmux silent(state, stopped);
        ASSERT_FALSE(silent.variable.empty());
        const std::string& variable = silent.variable;
        child_outcome c = run_child(
            state.path(),
            [&](const reporter& report) {
                ::setenv("TMUX", variable.c_str(), 1);
                constexpr int answer_ms = 200;
                // Far below any timeout of tmux's or ours; a step that waited for one of those
                // instead would take seconds.
                constexpr long long bound_ms = 1500;
                auto within = [&](const char* what, auto step) {
                    long long began = plat_now_ms();
                    plat_budget budget = {began + answer_ms, began + plat_desktop_call_ms};
                    int rc = step(budget);
                    report(std::string(what) + " ms", plat_now_ms() - began > bound_ms ? 1 : 0);
                    report(what, rc);
                };
                within("ready", [](const plat_budget& b) { return plat_tmux_ready(b) ? 1 : 0; });
                within("load", [](const plat_budget& b) { return plat_tmux_load("text", 4, b); });
                within("clear", [](const plat_budget& b) { return plat_tmux_clear(b); });
                return 0;
            },
            std::chrono::seconds(20));
        ASSERT_TRUE(c.exited_with(0)) << c.summary();
        for (const char* step : {"ready", "load", "clear"}) {
            EXPECT_EQ(c.number(std::string(step) + " ms"), 0) << step << " outlasted its deadline";
        }
        EXPECT_EQ(c.number("ready"), stopped ? 1 : 0) << "a stopped server still takes the connection";
        EXPECT_EQ(c.number("load"), -1);
        EXPECT_EQ(c.number("clear"), stopped ? 0 : -1);
    }
}

// The question's waits end by the deadlines of the call that makes it: a terminal that says
// nothing, or answers only after the answer deadline, leaves the read to the store by then; an
// answer longer than the caller keeps is refused, one that fits exactly is taken.
TEST(Osc52Read, TheQuestionKeepsTheCallersDeadlineAndLimit)
{
    struct row {
        const char* what;
        std::vector<piece> script;
        std::size_t capacity;
        int rc;
        std::string text;
    };
    const row rows[] = {
        {"a terminal that says nothing", {}, 64, 0, ""},
        {"an answer after the deadline", {{700, osc52_answer("late") + da1}}, 64, 0, ""},
        {"an answer one byte longer than kept", {{0, osc52_answer("123456789") + da1}}, 8, -1, ""},
        {"an answer as long as kept", {{0, osc52_answer("12345678") + da1}}, 8, 1, "12345678"},
        {"bytes past the first NUL count too", {{0, osc52_answer(std::string("1234\0" "5678", 9)) + da1}}, 8, -1, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        state_dir state;
        terminal tty;
        // The terminal starts playing only once the child is forked: a fork while its thread
        // runs could leave the child a lock that thread held, and the child hung at its exit.
        forked_child child = fork_child(
            state.path(),
            [&](const reporter& report) {
                setsid();
                if (::ioctl(tty.slave, TIOCSCTTY, 0) != 0) return 2;
                constexpr int answer_ms = 200;
                long long began = plat_now_ms();
                plat_budget budget = {began + answer_ms, began + plat_desktop_call_ms};
                char buffer[64];
                std::size_t length = 0;
                int rc = plat_osc52_read(buffer, r.capacity, &length, budget);
                // Far below the stall rule and any bound of the terminal's.
                report("late", plat_now_ms() - began > 1500 ? 1 : 0);
                report("rc", rc);
                report("text", rc == 1 ? std::string(buffer, length) : "");
                return 0;
            });
        fake_answers fake(tty, r.script);
        child_outcome c = finish_child(child, std::chrono::seconds(20));
        fake.stop();
        ASSERT_TRUE(c.exited_with(0)) << c.summary();
        EXPECT_EQ(c.number("late"), 0) << "the question outlasted its deadline";
        EXPECT_EQ(c.number("rc"), r.rc);
        EXPECT_EQ(c.text("text"), r.text);
    }
}

// In tmux a read asks tmux to fetch the outer terminal's clipboard; with no new paste buffer
// (here tmux has no client to ask) it takes our buffer, else the store's text.
TEST(TmuxRead, WithoutAnAnswerOurBufferThenTheStore)
{
    if (!tmux_installed()) GTEST_SKIP() << "tmux is not installed";
    state_dir state;
    state.set_item(std::string("stored\0", 7));
    tmux_server server(state);
    ASSERT_TRUE(server.started);
    run_options options;
    options.env = with(with(no_desktop, "VORLIX_CLIPBOARD", ""), "TMUX", server.variable());
    options.input = "ours";
    ASSERT_EQ(run({"/usr/bin/tmux", "load-buffer", "-b", "vorlix", "-"}, state, options).exit_code, 0);
    options.input = "";
    run_result r = run({vorlix_path(), "-r"}, state, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ours");
    EXPECT_EQ(server.tmux({"delete-buffer", "-b", "vorlix"}), 0);
    r = run({vorlix_path(), "-r"}, state, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "stored");
}

namespace {
// The xclip servers that serve the X server at display, found by their environment.
std::vector<int> xclip_servers(const std::string& display)
{
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        int pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream environ(entry.path() / "environ");
        std::stringstream text;
        text << environ.rdbuf();
        if (name == "xclip" && text.str().find("DISPLAY=" + display + '\0') != std::string::npos) found.push_back(pid);
    }
    return found;
}

// An Xvfb whose CLIPBOARD holds text, served by an xclip that ends with the object.
struct x_clipboard {
    xvfb server;
    explicit x_clipboard(const state_dir& state, const std::string& text)
    {
        run_options options;
        options.input = text;
        options.env = server.environment();
        options.stdout_kind = stream_kind::null;
        run({"/bin/sh", "-c", "exec xclip -i -selection clipboard 2>/dev/null"}, state, options);
    }
    ~x_clipboard()
    {
        for (int pid : xclip_servers(server.display())) {
            ::kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {}
        }
    }
};
} // namespace

// A real terminal: xterm under Xvfb answers a question from its X selection when its window
// operations are allowed, and only the sentinel as shipped. vorlix runs inside it as over SSH,
// with no DISPLAY of its own: asking the terminal itself, and through tmux (which asks xterm for
// its default selection, the CLIPBOARD with selectToClipboard).
TEST(TerminalRead, XtermsClipboardThroughOsc52AndThroughTmux)
{
    if (!xvfb::available() || find_program("xterm").empty() || find_program("xclip").empty())
        GTEST_SKIP() << "Xvfb, xterm or xclip is not installed";
    struct row {
        const char* what;
        bool allowed; // XTerm*disallowedWindowOps emptied
        bool tmux;
        std::string out;
    };
    const row rows[] = {
        {"xterm that allows reads", true, false, "from the X clipboard"},
        {"xterm as shipped", false, false, "stored"},
        {"tmux in xterm that allows reads", true, true, "from the X clipboard"},
        {"tmux in xterm as shipped", false, true, "stored"},
    };
    for (const row& r : rows) {
        if (r.tmux && !tmux_installed()) continue;
        SCOPED_TRACE(r.what);
        state_dir state;
        state.set_item(std::string("stored\0", 7));
        x_clipboard x(state, "from the X clipboard");
        std::string out = state.scratch() + "/out", status = state.scratch() + "/status";
        std::string socket = state.scratch() + "/tmux.sock";
        std::string read = "env -u DISPLAY -u XAUTHORITY SSH_TTY=/dev/pts/0 VORLIX_CLIPBOARD=auto '" + vorlix_path() +
                           "' -r > '" + out + "' 2>&1; echo $? > '" + status + ".new'; mv '" + status + ".new' '" +
                           status + "'";
        std::vector<std::string> argv = {find_program("xterm"), "-xrm", "XTerm*selectToClipboard: true"};
        if (r.allowed) argv.insert(argv.end(), {"-xrm", "XTerm*disallowedWindowOps:"});
        if (r.tmux)
            argv.insert(argv.end(), {"-e", "/usr/bin/tmux", "-S", socket, "-f", "/dev/null", "new-session", read + "; sleep 60"});
        else
            argv.insert(argv.end(), {"-e", "/bin/sh", "-c", read});
        run_options options;
        options.env = with(with(no_desktop, "DISPLAY", x.server.display()), "VORLIX_CLIPBOARD", "auto");
        child term = start(argv, state, options);
        bool done = wait_until([&] { return ::access(status.c_str(), F_OK) == 0; }, std::chrono::seconds(15));
        if (r.tmux) run({"/usr/bin/tmux", "-S", socket, "kill-server"}, state, {});
        ::kill(term.pid, SIGTERM);
        finish(term, std::chrono::seconds(10));
        ASSERT_TRUE(done) << "vorlix -r never ended inside xterm";
        EXPECT_EQ(read_file(status), "0\n");
        EXPECT_EQ(read_file(out), r.out);
    }
}
