// vorlix on a desktop, against the desktop's own clients in both directions: on an X server
// and a headless sway that each test starts itself and ends, never the user's.
#include "e2e_runs.hpp"
#include "forked_child.hpp"
#include "process.hpp"
#include "sway.hpp"
#include "texts.hpp"
#include "wayland_wire.hpp"
#include "xvfb.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <fstream>
#include <unistd.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace test_support;

namespace {
using env_map = std::map<std::string, std::optional<std::string>>;

// One desktop under test: what vorlix and the desktop's clients need to reach it, and the
// clients' own copy and paste.
struct desktop {
    std::string name;
    env_map env;                          // for vorlix and the clients
    std::string copy;                     // shell words that copy standard input
    std::vector<std::string> paste;       // argv that pastes to standard output
    std::string client;                   // the client program, which the test needs installed
};

env_map merged(env_map a, const env_map& b)
{
    for (auto& [k, v] : b) a[k] = v;
    return a;
}

const env_map no_desktop = {{"DISPLAY", std::nullopt},      {"WAYLAND_DISPLAY", std::nullopt},
                            {"TMUX", std::nullopt},         {"SSH_TTY", std::nullopt},
                            {"SSH_CONNECTION", std::nullopt}, {"XAUTHORITY", std::nullopt}};

// An Xvfb and how vorlix, xclip and xsel reach it.
struct x_desktop {
    xvfb server;
    explicit x_desktop(xvfb_options options = {}) : server(options) {}
    desktop as(const std::string& clipboard = "x11") const
    {
        env_map env = merged(no_desktop, server.environment());
        env["VORLIX_CLIPBOARD"] = clipboard;
        return {"X11", env, "xclip -i -selection clipboard", {find_program("xclip"), "-o", "-selection", "clipboard"}, "xclip"};
    }
};

struct wayland_desktop {
    sway server;
    desktop as(const std::string& clipboard = "wayland") const
    {
        env_map env = no_desktop;
        for (const std::string& e : server.client_env()) {
            auto eq = e.find('=');
            env[e.substr(0, eq)] = e.substr(eq + 1);
        }
        env["VORLIX_CLIPBOARD"] = clipboard;
        return {"Wayland", env, "wl-copy -t text/plain", {find_program("wl-paste"), "-n"}, "wl-copy"};
    }
};

run_result vorlix(const state_dir& state, const desktop& d, const std::vector<std::string>& args,
                  const std::string& input = "", env_map extra = {})
{
    std::vector<std::string> argv = {vorlix_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    run_options options;
    options.input = input;
    options.env = merged(d.env, extra);
    options.timeout = std::chrono::seconds(30);
    return run(argv, state, options);
}

run_result peer_paste(const state_dir& state, const desktop& d, std::vector<std::string> argv = {})
{
    run_options options;
    options.env = d.env;
    options.stdin_kind = stream_kind::null;
    options.timeout = std::chrono::seconds(30);
    return run(argv.empty() ? d.paste : argv, state, options);
}

// The desktop client's copy: its server keeps the text and outlives the command, with its
// standard streams away from ours so that nothing waits for it. The command may return before
// its server owns the selection, so this waits until a paste gives the text back.
void peer_copy(const state_dir& state, const desktop& d, const std::string& text)
{
    run_options options;
    options.input = text;
    options.env = d.env;
    options.stdout_kind = stream_kind::null;
    run_result r = run({"/bin/sh", "-c", "exec " + d.copy + " 2>/dev/null"}, state, options);
    ASSERT_EQ(r.exit_code, 0) << d.copy;
    ASSERT_TRUE(wait_until([&] { return peer_paste(state, d).out == text; })) << d.copy << " never owned the selection";
}

bool no_owner_left(const state_dir& state)
{
    return wait_until([&] { return owners_of(state).empty(); }, std::chrono::milliseconds(5000));
}

// How many of our owners and clearers of state hold the file of st open.
std::size_t holders_of(const state_dir& state, const struct stat& st)
{
    std::size_t holding = 0;
    for (int pid : owners_of(state)) {
        std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        DIR* dir = opendir(fds.c_str());
        if (dir == nullptr) continue;
        while (dirent* e = readdir(dir)) {
            struct stat open_file;
            if (e->d_name[0] != '.' && stat((fds + "/" + e->d_name).c_str(), &open_file) == 0 &&
                open_file.st_dev == st.st_dev && open_file.st_ino == st.st_ino)
                ++holding;
        }
        closedir(dir);
    }
    return holding;
}

std::string show(const std::string& s) { return std::to_string(s.size()) + " bytes: " + s.substr(0, 40); }

bool have(const std::string& program) { return !find_program(program).empty(); }
} // namespace

#define NEED(program) \
    if (!have(program)) GTEST_SKIP() << program << " is not installed"

class DesktopRoundTrip : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        if (std::string(GetParam()) == "x11") {
            NEED("Xvfb");
            NEED("xclip");
            x = std::make_unique<x_desktop>();
            d = x->as();
        } else {
            NEED("sway");
            NEED("wl-copy");
            w = std::make_unique<wayland_desktop>();
            if (!w->server.running()) GTEST_SKIP() << "sway did not start: " << w->server.why();
            d = w->as();
        }
    }
    std::unique_ptr<x_desktop> x;
    std::unique_ptr<wayland_desktop> w;
    desktop d;
    state_dir state;
};

TEST_P(DesktopRoundTrip, WhatVorlixCopiesTheDesktopsClientPastesAndTheOtherWayRound)
{
    for (const text_case& t : texts()) {
        SCOPED_TRACE(std::string(d.name) + ", " + t.name);
        run_result w = vorlix(state, d, {"-w"}, t.bytes);
        ASSERT_EQ(w.exit_code, 0) << w.err;
        EXPECT_EQ(w.err, "");
        run_result pasted = peer_paste(state, d);
        EXPECT_EQ(pasted.exit_code, 0) << pasted.err;
        EXPECT_TRUE(pasted.out == t.read_back()) << show(pasted.out);
        EXPECT_TRUE(state.item() == t.bytes + std::string(1, '\0')) << "the store holds the text too";
        // xsel cuts at the first NUL and serves large texts slowly: the short texts only.
        if (x && t.bytes.size() < 4096 && t.bytes.find('\0') == std::string::npos && have("xsel")) {
            run_result xsel = peer_paste(state, d, {find_program("xsel"), "-ob"});
            EXPECT_EQ(xsel.out, t.read_back());
        }
        run_result ours = vorlix(state, d, {"-r"});
        EXPECT_TRUE(ours.out == t.read_back()) << show(ours.out) << ours.err;

        peer_copy(state, d, t.bytes);
        EXPECT_TRUE(no_owner_left(state)) << "our owner ends when another client takes the selection";
        run_result r = vorlix(state, d, {"-r"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out == t.read_back()) << show(r.out);
    }
}

// A read that finds our owner serving the stored text passes that on to its server, which then
// reads the store without reaching the desktop again; a new text stored meanwhile is another
// item, and for that one the server asks the desktop. The server is held at a gate after
// vorlix has looked at the desktop, and something happens before it goes on.
TEST_P(DesktopRoundTrip, WhatTheReadFoundOurOwnerServingHoldsForItsServerWhileTheItemLasts)
{
    struct meanwhile_case {
        const char* what;
        bool new_copy; // vorlix copies "newer" while the server waits; else the display goes
        const char* printed;
    };
    // The display goes last: the desktop is gone for good then.
    const meanwhile_case cases[] = {
        {"another copy: the server asks the desktop", true, "newer"},
        {"the display goes: the server never needed it", false, "ours"},
    };
    for (const meanwhile_case& c : cases) {
        SCOPED_TRACE(c.what);
        state_dir here;
        ASSERT_EQ(vorlix(here, d, {"-w"}, "ours").exit_code, 0);
        const std::string gated = e2e_runs::copy_vorlix(here, "gated", e2e_runs::fake_server());
        e2e_runs::server_gate gate(here);
        run_options options;
        options.stdin_kind = stream_kind::null;
        options.env = merged(d.env, gate.env("real"));
        child reader = start({gated, "-r"}, here, options);
        if (gate.wait_ready() <= 0) {
            e2e_runs::stop(reader);
            FAIL() << "the server never ran";
        }
        if (c.new_copy) {
            run_result w = vorlix(here, d, {"-w"}, "newer");
            EXPECT_EQ(w.exit_code, 0) << w.err;
        } else if (x) {
            x->server.kill_now();
        } else {
            w->server.kill_now();
        }
        ASSERT_TRUE(gate.open());
        run_result r = finish(reader);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.printed);
        e2e_runs::expect_clean(here);
        if (c.new_copy) {
            EXPECT_EQ(vorlix(here, d, {"-c"}).exit_code, 0);
        }
        EXPECT_TRUE(no_owner_left(here));
    }
}

TEST_P(DesktopRoundTrip, AppendAndPrependJoinOntoWhatAnotherClientCopied)
{
    peer_copy(state, d, "middle");
    run_result a = vorlix(state, d, {"-a"}, " end");
    ASSERT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(peer_paste(state, d).out, "middle end");
    peer_copy(state, d, "middle");
    run_result p = vorlix(state, d, {"-p"}, "start ");
    ASSERT_EQ(p.exit_code, 0) << p.err;
    EXPECT_EQ(peer_paste(state, d).out, "start middle");
    EXPECT_EQ(vorlix(state, d, {"-r"}).out, "start middle");
}

TEST_P(DesktopRoundTrip, NothingCopiedIsNoTextAndAClearEmptiesTheDesktop)
{
    run_result r = vorlix(state, d, {"-r"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, fail_line(vorlix_path(), "no text in clipboard"));

    ASSERT_EQ(vorlix(state, d, {"-w"}, "to be cleared").exit_code, 0);
    EXPECT_EQ(owners_of(state).size(), 1u);
    state.set_item("other format", 7);
    run_result c = vorlix(state, d, {"-c"});
    EXPECT_EQ(c.exit_code, 0) << c.err;
    EXPECT_TRUE(no_owner_left(state)) << "a clear ends our owner";
    EXPECT_EQ(state.item(), std::nullopt);
    EXPECT_EQ(state.item(7), std::nullopt);
    EXPECT_EQ(peer_paste(state, d).out, "");
    EXPECT_EQ(vorlix(state, d, {"-r"}).err, fail_line(vorlix_path(), "no text in clipboard"));

    // A text another client copied is cleared too.
    peer_copy(state, d, "theirs");
    EXPECT_EQ(vorlix(state, d, {"-c"}).exit_code, 0);
    EXPECT_EQ(vorlix(state, d, {"-r"}).err, fail_line(vorlix_path(), "no text in clipboard"));
}

TEST_P(DesktopRoundTrip, OurOwnerHoldsNoneOfTheCallersStreams)
{
    // Each returns only once every holder of its output pipe has closed it.
    const std::vector<std::string> commands = {
        "x=$(echo one | " + vorlix_path() + "); echo \"[$x]\"",
        "echo two | " + vorlix_path() + " -w 2>&1 | cat; echo done",
        "exec 9>&1; echo three | " + vorlix_path() + " -w | cat; echo done",
        "echo four | " + vorlix_path() + " -w 9>&1 | cat; echo done",
    };
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        run_options options;
        options.env = d.env;
        options.stdin_kind = stream_kind::null;
        options.timeout = std::chrono::seconds(10);
        auto started = std::chrono::steady_clock::now();
        run_result r = run({"/bin/sh", "-c", command}, state, options);
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_LT(took, std::chrono::seconds(3));
    }
    EXPECT_EQ(peer_paste(state, d).out, "four\n");
    EXPECT_EQ(owners_of(state).size(), 1u) << "at most one owner per display";
}

// A large text that a copy replaces is handed to the new owner, which lets it go once the new
// text is stored: nothing of ours keeps it, and the new text is what the desktop serves.
TEST_P(DesktopRoundTrip, AReplacedLargeTextIsLetGoOnceTheNewOneIsStored)
{
    const std::string first(9 << 20, 'a'), second = std::string(9 << 20, 'b') + "end";
    ASSERT_EQ(vorlix(state, d, {"-w"}, first).exit_code, 0);
    struct stat replaced;
    ASSERT_EQ(stat((state.path() + "/clipboard/1").c_str(), &replaced), 0);
    ASSERT_EQ(vorlix(state, d, {"-w"}, second).exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return holders_of(state, replaced) == 0; }, std::chrono::milliseconds(5000)));
    EXPECT_EQ(owners_of(state).size(), 1u);
    EXPECT_TRUE(peer_paste(state, d).out == second) << "the desktop serves the new text";
    // An append replaces the item in the same way.
    ASSERT_EQ(stat((state.path() + "/clipboard/1").c_str(), &replaced), 0);
    ASSERT_EQ(vorlix(state, d, {"-a"}, "+").exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return holders_of(state, replaced) == 0; }, std::chrono::milliseconds(5000)));
    EXPECT_TRUE(peer_paste(state, d).out == second + "+");
}

TEST_P(DesktopRoundTrip, AStoreThatCannotTakeTheTextWithdrawsTheOffer)
{
    peer_copy(state, d, "old");
    // A directory where the text item goes: the store refuses the new item.
    ASSERT_EQ(vorlix(state, d, {"-r"}).out, "old");
    std::filesystem::create_directories(state.path() + "/clipboard/1");
    run_result w = vorlix(state, d, {"-w"}, "new");
    EXPECT_EQ(w.exit_code, 1);
    EXPECT_EQ(w.err, fail_line(vorlix_path(), "error on WinSetClipbrdData"));
    EXPECT_TRUE(no_owner_left(state));
    // Both or neither: the desktop does not keep the new text either. The peer lost the
    // selection to our owner, and with our owner gone nothing is owned.
    EXPECT_NE(peer_paste(state, d).out, "new");
}

TEST_P(DesktopRoundTrip, OurOwnerEndsWhenTheDisplayGoes)
{
    ASSERT_EQ(vorlix(state, d, {"-w"}, "held").exit_code, 0);
    ASSERT_EQ(owners_of(state).size(), 1u);
    if (x) x->server.kill_now();
    if (w) w->server.kill_now();
    EXPECT_TRUE(no_owner_left(state));
}

// Our owner serves from the item's file with reads of its own: it holds no mapping of the item,
// so a file cut short under it (by another program of the user's) can never fault it. What it
// has sent of a cut item is never passed off as the whole text, and the owner then ends.
TEST_P(DesktopRoundTrip, AnItemCutUnderOurOwnerEndsItWithoutPassingOnACutText)
{
    const std::string text = text_of(3u << 20, 7);
    ASSERT_EQ(vorlix(state, d, {"-w"}, text).exit_code, 0);
    std::vector<int> served = owners_of(state);
    ASSERT_EQ(served.size(), 1u);
    std::string maps = read_file("/proc/" + std::to_string(served[0]) + "/maps");
    EXPECT_FALSE(maps.empty());
    EXPECT_EQ(maps.find(state.path()), std::string::npos) << maps;
    EXPECT_EQ(maps.find("(deleted)"), std::string::npos) << maps;

    ASSERT_EQ(truncate((state.path() + "/clipboard/1").c_str(), 1 << 20), 0);
    run_result pasted = peer_paste(state, d);
    EXPECT_FALSE(pasted.timed_out);
    EXPECT_NE(pasted.out, text) << "a cut item pasted as if whole";
    EXPECT_TRUE(no_owner_left(state));
    EXPECT_NE(vorlix(state, d, {"-r"}).out, text);
}

namespace {
// The same desktop with the PRIMARY selection: for vorlix, and for the desktop's own clients.
desktop primary_of(const desktop& d)
{
    desktop p = d;
    p.env["VORLIX_SELECTION"] = "primary";
    if (d.name == "X11") {
        p.copy = "xclip -i -selection primary";
        p.paste = {find_program("xclip"), "-o", "-selection", "primary"};
    } else {
        p.copy = "wl-copy --primary -t text/plain";
        p.paste = {find_program("wl-paste"), "--primary", "-n"};
    }
    return p;
}

std::optional<std::string> primary_item(const state_dir& state)
{
    std::ifstream in(state.path() + "/primary/1", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
} // namespace

TEST_P(DesktopRoundTrip, PrimaryIsASelectionOfItsOwnOnTheDesktopAndInTheStore)
{
    desktop p = primary_of(d);
    ASSERT_EQ(vorlix(state, d, {"-w"}, "on the clipboard").exit_code, 0);
    run_result w = vorlix(state, p, {"-w"}, "selected text");
    ASSERT_EQ(w.exit_code, 0) << w.err;
    EXPECT_EQ(peer_paste(state, p).out, "selected text");
    if (x && have("xsel")) {
        EXPECT_EQ(peer_paste(state, p, {find_program("xsel"), "-po"}).out, "selected text");
    }
    EXPECT_EQ(peer_paste(state, d).out, "on the clipboard");
    EXPECT_EQ(owners_of(state).size(), 2u) << "one owner for each selection";
    EXPECT_EQ(primary_item(state), std::string("selected text\0", 14));
    EXPECT_EQ(state.item(), std::string("on the clipboard\0", 17)) << "a copy to PRIMARY replaced the clipboard's item";
    EXPECT_EQ(vorlix(state, p, {"-r"}).out, "selected text");
    EXPECT_EQ(vorlix(state, d, {"-r"}).out, "on the clipboard");

    // What another client selects is what a PRIMARY read gives, and our PRIMARY owner ends.
    peer_copy(state, p, "their selection");
    EXPECT_TRUE(wait_until([&] { return owners_of(state).size() == 1u; }, std::chrono::milliseconds(5000)));
    EXPECT_EQ(vorlix(state, p, {"-r"}).out, "their selection");
    EXPECT_EQ(vorlix(state, d, {"-r"}).out, "on the clipboard");

    // A clear of PRIMARY leaves CLIPBOARD, on the desktop and in the store.
    run_result c = vorlix(state, p, {"-c"});
    EXPECT_EQ(c.exit_code, 0) << c.err;
    EXPECT_EQ(vorlix(state, p, {"-r"}).err, fail_line(vorlix_path(), "no text in clipboard"));
    EXPECT_EQ(vorlix(state, d, {"-r"}).out, "on the clipboard");
    EXPECT_EQ(state.item(), std::string("on the clipboard\0", 17));
    EXPECT_EQ(owners_of(state).size(), 1u);
}

TEST_P(DesktopRoundTrip, ASecretIsOfferedWithThePasswordManagerHint)
{
    const std::string hint = "x-kde-passwordManagerHint";
    // The client's list of types, and its paste of the hint, for a selection of each kind.
    auto client = [&](bool primary, const std::vector<std::string>& what) {
        std::vector<std::string> argv;
        if (x) {
            argv = {find_program("xclip"), "-o", "-selection", primary ? "primary" : "clipboard", "-t"};
        } else {
            argv = {find_program("wl-paste"), "-n"};
            if (primary) argv.push_back("--primary");
        }
        argv.insert(argv.end(), what.begin(), what.end());
        return argv;
    };
    for (bool primary : {false, true}) {
        SCOPED_TRACE(primary ? "primary" : "clipboard");
        desktop on = primary ? primary_of(d) : d;
        run_result w = vorlix(state, on, {"-w"}, "hunter2", {{"VORLIX_SENSITIVE", "1"}});
        ASSERT_EQ(w.exit_code, 0) << w.err;
        EXPECT_EQ(peer_paste(state, on).out, "hunter2");
        run_result listed = peer_paste(state, on, client(primary, {x ? "TARGETS" : "-l"}));
        EXPECT_NE(listed.out.find(hint + "\n"), std::string::npos) << listed.out;
        EXPECT_EQ(peer_paste(state, on, client(primary, x ? std::vector<std::string>{hint} : std::vector<std::string>{"-t", hint})).out,
                  "secret");
    }
    for (const char* value : {"0", ""}) {
        ASSERT_EQ(vorlix(state, d, {"-w"}, "plain", {{"VORLIX_SENSITIVE", value}}).exit_code, 0);
        EXPECT_EQ(peer_paste(state, d, client(false, {x ? "TARGETS" : "-l"})).out.find(hint), std::string::npos)
            << "VORLIX_SENSITIVE=" << value;
    }
}

// VORLIX_CLEAR_AFTER: the owner gives the text up at its time, on the desktop and in the store,
// and ends; a later copy, by a desktop client or by us, is left alone.
TEST_P(DesktopRoundTrip, ACopyClearedAfterItsSecondsGoesFromTheDesktopAndTheStore)
{
    const env_map clear_after = {{"VORLIX_CLEAR_AFTER", "1"}};
    ASSERT_EQ(vorlix(state, d, {"-w"}, "passw0rd", clear_after).exit_code, 0);
    EXPECT_EQ(peer_paste(state, d).out, "passw0rd");
    EXPECT_TRUE(wait_until([&] { return peer_paste(state, d).out.empty(); }, std::chrono::milliseconds(5000)));
    EXPECT_TRUE(no_owner_left(state));
    EXPECT_EQ(state.item(), std::nullopt);
    EXPECT_EQ(vorlix(state, d, {"-r"}).err, fail_line(vorlix_path(), "no text in clipboard"));
}

TEST_P(DesktopRoundTrip, ACopyToBeClearedLeavesALaterCopyAlone)
{
    const env_map clear_after = {{"VORLIX_CLEAR_AFTER", "1"}};
    // Replaced by the desktop's own client: our owner loses the selection and ends at once.
    ASSERT_EQ(vorlix(state, d, {"-w"}, "first", clear_after).exit_code, 0);
    peer_copy(state, d, "theirs");
    EXPECT_TRUE(no_owner_left(state));
    // Past the clear time of the first copy, the later one is still there.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(peer_paste(state, d).out, "theirs");
    EXPECT_EQ(vorlix(state, d, {"-r"}).out, "theirs");

    // Replaced by a copy of ours that is not to be cleared.
    ASSERT_EQ(vorlix(state, d, {"-w"}, "second", clear_after).exit_code, 0);
    ASSERT_EQ(vorlix(state, d, {"-w"}, "kept").exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return owners_of(state).size() == 1u; }, std::chrono::milliseconds(5000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(peer_paste(state, d).out, "kept");
    EXPECT_EQ(state.item(), std::string("kept\0", 5));
    EXPECT_EQ(owners_of(state).size(), 1u);
    EXPECT_EQ(vorlix(state, d, {"-c"}).exit_code, 0);
    EXPECT_TRUE(no_owner_left(state));
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopRoundTrip, testing::Values("x11", "wayland"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST(DesktopChoice, AForcedDesktopThatCannotBeReachedFailsEveryRunThatNeedsTheClipboard)
{
    state_dir state;
    state.set_item(std::string("stored\0", 7));
    const std::vector<env_map> unreachable = {
        {{"VORLIX_CLIPBOARD", "x11"}, {"DISPLAY", ":999"}},
        {{"VORLIX_CLIPBOARD", "x11"}},
        {{"VORLIX_CLIPBOARD", "wayland"}, {"WAYLAND_DISPLAY", state.scratch() + "/no-such-socket"}},
        {{"VORLIX_CLIPBOARD", "wayland"}},
    };
    for (const env_map& env : unreachable) {
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"-w"}, {"-r"}, {"-c"}}) {
            SCOPED_TRACE(testing::PrintToString(env) + " " + args[0]);
            desktop none{"none", merged(no_desktop, env), "", {}, ""};
            run_result r = vorlix(state, none, args, "new");
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, fail_line(vorlix_path(), "error on WiniInitialize"));
        }
    }
    EXPECT_EQ(state.item(), std::string("stored\0", 7));

    // In auto the same displays count as absent, and the store is the clipboard.
    desktop stale{"none", merged(no_desktop, {{"DISPLAY", ":999"}, {"WAYLAND_DISPLAY", "no-such-socket"}}), "", {}, ""};
    stale.env["VORLIX_CLIPBOARD"] = std::nullopt;
    EXPECT_EQ(vorlix(state, stale, {"-r"}).out, "stored");
    EXPECT_EQ(vorlix(state, stale, {"-w"}, "new").exit_code, 0);
    EXPECT_EQ(state.item(), std::string("new\0", 4));
}

TEST(DesktopChoice, AutoTakesWaylandFirstThenX11)
{
    NEED("Xvfb");
    NEED("xclip");
    NEED("sway");
    NEED("wl-copy");
    state_dir state;
    x_desktop x;
    wayland_desktop w;
    if (!w.server.running()) GTEST_SKIP() << "sway did not start: " << w.server.why();
    desktop both = w.as("");
    both.env = merged(both.env, x.server.environment());
    ASSERT_EQ(vorlix(state, both, {"-w"}, "to wayland").exit_code, 0);
    EXPECT_EQ(peer_paste(state, w.as()).out, "to wayland");
    EXPECT_EQ(peer_paste(state, x.as()).out, "");

    desktop x_only = x.as("");
    ASSERT_EQ(vorlix(state, x_only, {"-w"}, "to x11").exit_code, 0);
    EXPECT_EQ(peer_paste(state, x.as()).out, "to x11");
}

TEST(WaylandDesktop, ASourceThatWritesForEverFailsARunSoonAndWithNothingPrinted)
{
    NEED("sway");
    state_dir state;
    wayland_desktop w;
    if (!w.server.running()) GTEST_SKIP() << "sway did not start: " << w.server.why();
    // Every paste gets bytes without end, until its reader goes.
    pid_t source = -1;
    bool taken = start_bare_source(w.server.socket(), {"text/plain"}, [](bare_client& c, std::uint32_t id) {
        std::string piece(65536, 'x');
        wire_message m;
        while (c.peer.await(id, wl_op::source_send, &m, std::chrono::seconds(60))) {
            int out = c.peer.take_fd();
            while (write(out, piece.data(), piece.size()) > 0) {}
            close(out);
        }
    }, &source) > 0;
    if (taken) {
        auto started = std::chrono::steady_clock::now();
        run_result r = vorlix(state, w.as(), {"-r"});
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_LT(took, std::chrono::seconds(10)) << "a read stops once it holds more than a fetch takes";
    }
    if (source > 0) ::kill(source, SIGKILL);
    if (source > 0) wait_for(source, std::chrono::seconds(5));
    ASSERT_TRUE(taken) << "the source never took the selection";
}

TEST(WaylandDesktop, ASourceCutShortByAnotherCopyFailsARunAndPrintsNothing)
{
    NEED("sway");
    state_dir state;
    wayland_desktop w;
    if (!w.server.running()) GTEST_SKIP() << "sway did not start: " << w.server.why();
    // Half of the text, then another copy takes the selection and the rest is never sent.
    pid_t source = -1;
    bool taken = start_bare_source(w.server.socket(), {"text/plain"}, [](bare_client& c, std::uint32_t id) {
        wire_message m;
        if (!c.peer.await(id, wl_op::source_send, &m, std::chrono::seconds(20))) _exit(1);
        int out = c.peer.take_fd();
        std::string half(2048, 'h');
        if (write(out, half.data(), half.size()) != 2048 || c.take_selection({"text/plain"}) == 0) _exit(1);
        c.peer.await(id, wl_op::source_cancelled, nullptr, std::chrono::seconds(20));
        close(out);
        c.peer.await(0, 0, nullptr, std::chrono::seconds(60)); // holds the second copy
    }, &source) > 0;
    if (taken) {
        run_result r = vorlix(state, w.as(), {"-r"});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.out, "") << "never the half that came";
    }
    if (source > 0) ::kill(source, SIGKILL);
    if (source > 0) wait_for(source, std::chrono::seconds(5));
    ASSERT_TRUE(taken) << "the source never took the selection";
}

// A compositor of the test's own with a seat, ext data-control, a selection that offers
// text/plain and that it serves itself with text, and a primary selection of another offer,
// announced after it: it counts the clients that connect and the pastes it serves, until the
// test closes stop's write end.
forked_child start_counting_compositor(const fake_socket& listening, const std::string& text, channel& stop)
{
    return fork_child("", [&](const reporter& report) {
        stop.close_write();
        constexpr std::uint32_t offer = 0xff000000, primary_offer = 0xff000001;
        struct client {
            std::unique_ptr<wire_peer> peer;
            std::uint32_t registry = 0, manager = 0;
        };
        std::vector<client> clients;
        int connections = 0, pastes = 0;
        for (;;) {
            std::vector<pollfd> polled = {{stop.read_end(), POLLIN, 0}, {listening.fd(), POLLIN, 0}};
            for (client& c : clients) polled.push_back({c.peer->fd(), POLLIN, 0});
            if (poll(polled.data(), polled.size(), 20000) <= 0 || polled[0].revents != 0) break;
            if (polled[1].revents != 0) {
                clients.push_back({std::make_unique<wire_peer>(accept4(listening.fd(), nullptr, nullptr, SOCK_CLOEXEC))});
                ++connections;
            }
            for (std::size_t i = 0; i + 2 < polled.size(); ++i) {
                if (polled[i + 2].revents == 0) continue;
                client& c = clients[i];
                wire_message m;
                if (!c.peer->next(&m, std::chrono::milliseconds(1000))) {
                    c.peer.reset();
                    continue;
                }
                // Every whole message that came, not only the one the poll saw.
                do {
                    if (m.is(wl_display_id, wl_op::display_get_registry)) {
                        c.registry = m.uint_at(0);
                        c.peer->send(c.registry, wl_op::registry_global, 1u, "wl_seat", 1u);
                        c.peer->send(c.registry, wl_op::registry_global, 2u, "ext_data_control_manager_v1", 1u);
                    } else if (m.is(wl_display_id, wl_op::display_sync)) {
                        c.peer->send(m.uint_at(0), wl_op::callback_done, 0u);
                    } else if (m.is(c.registry, wl_op::registry_bind) && m.uint_at(0) == 2) {
                        c.manager = m.args.back();
                    } else if (c.manager != 0 && m.is(c.manager, wl_op::manager_get_data_device)) {
                        std::uint32_t device = m.uint_at(0);
                        c.peer->send(device, wl_op::device_data_offer, offer);
                        c.peer->send(offer, wl_op::offer_offer, "text/plain");
                        c.peer->send(device, wl_op::device_selection, offer);
                        c.peer->send(device, wl_op::device_data_offer, primary_offer);
                        c.peer->send(primary_offer, wl_op::offer_offer, "text/plain");
                        c.peer->send(device, wl_op::device_primary_selection, primary_offer);
                    } else if (m.is(offer, wl_op::offer_receive)) {
                        int out = c.peer->take_fd();
                        if (write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size())) ++pastes;
                        close(out);
                    }
                } while (c.peer->next(&m, std::chrono::milliseconds(0)));
            }
            std::erase_if(clients, [](const client& c) { return c.peer == nullptr; });
        }
        report("connections", connections);
        report("pastes", pastes);
        return 0;
    });
}

// The server that a read starts takes over the connection the read made to find the text,
// rather than making one of its own, whatever the other selection holds: one client, one
// paste, and the text exact.
TEST(WaylandDesktop, AReadReachesTheCompositorOnceAndItsServerPastesOnThatConnection)
{
    state_dir state;
    fake_socket listening;
    channel stop;
    const std::string text = "pasted on the read's own connection";
    forked_child compositor = start_counting_compositor(listening, text, stop);
    desktop d;
    d.env = merged(no_desktop, {{"WAYLAND_DISPLAY", listening.path()}, {"VORLIX_CLIPBOARD", "wayland"}});
    run_result r = vorlix(state, d, {"-r"});
    stop.close_write();
    child_outcome served = finish_child(compositor, std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, text);
    EXPECT_EQ(served.number("connections"), 1) << served.summary();
    EXPECT_EQ(served.number("pastes"), 1);
}

TEST(X11Desktop, ACookieServerAndATcpDisplayAreReachedAsTheUsersClientsReachThem)
{
    NEED("Xvfb");
    NEED("xclip");
    state_dir state;
    x_desktop cookie({.cookie = true, .tcp = true});
    desktop d = cookie.as();
    ASSERT_EQ(vorlix(state, d, {"-w"}, "with a cookie").exit_code, 0);
    EXPECT_EQ(peer_paste(state, d).out, "with a cookie");

    desktop tcp = d;
    tcp.env["DISPLAY"] = "localhost:" + std::to_string(cookie.server.number());
    EXPECT_EQ(vorlix(state, tcp, {"-r"}).out, "with a cookie");

    desktop no_cookie = d;
    no_cookie.env["XAUTHORITY"] = state.scratch() + "/none";
    run_result refused = vorlix(state, no_cookie, {"-r"}, "", {{"HOME", state.scratch()}});
    EXPECT_EQ(refused.err, fail_line(vorlix_path(), "error on WiniInitialize"));
}

TEST(X11Desktop, AStoppedOwnerNeverHangsARun)
{
    NEED("Xvfb");
    NEED("xclip");
    state_dir state;
    x_desktop x;
    desktop d = x.as();
    peer_copy(state, d, "held by a stopped owner");
    // xclip's server is the only xclip left: stop it where it stands.
    std::vector<int> stopped;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream environ(entry.path() / "environ");
        std::stringstream text;
        text << environ.rdbuf();
        if (name == "xclip" && text.str().find("DISPLAY=" + x.server.display() + '\0') != std::string::npos) {
            int pid = std::atoi(entry.path().filename().c_str());
            ::kill(pid, SIGSTOP);
            stopped.push_back(pid);
        }
    }
    ASSERT_FALSE(stopped.empty());
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"-r"}, {"-a"}}) {
        auto started = std::chrono::steady_clock::now();
        run_result r = vorlix(state, d, args, "more");
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_FALSE(r.err.empty());
        EXPECT_LT(took, std::chrono::seconds(6)) << args[0];
    }
    for (int pid : stopped) {
        ::kill(pid, SIGKILL);
        ::kill(pid, SIGCONT);
    }
}

// An authority file that is a FIFO nobody writes to: every run goes on without a cookie at once,
// and a server that asks for one refuses it, instead of the run waiting in the open for ever.
TEST(X11Desktop, AnAuthorityFileThatIsAFifoNeverHangsARun)
{
    NEED("Xvfb");
    state_dir state;
    state.set_item(std::string("stored\0", 7));
    x_desktop cookie({.cookie = true});
    desktop d = cookie.as();
    d.env["XAUTHORITY"] = cookie.server.folder() + "/fifo";
    ASSERT_EQ(::mkfifo(d.env["XAUTHORITY"]->c_str(), 0600), 0);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"-w"}, {"-r"}}) {
        auto started = std::chrono::steady_clock::now();
        run_result r = vorlix(state, d, args, "new");
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_EQ(r.err, fail_line(vorlix_path(), "error on WiniInitialize")) << args[0];
        EXPECT_LT(took, std::chrono::seconds(3)) << args[0];
    }
    EXPECT_EQ(state.item(), std::string("stored\0", 7));
}

TEST(DesktopChoice, SelectionAndSensitiveRefuseEveryValueTheyDoNotKnow)
{
    state_dir state;
    state.set_item(std::string("stored\0", 7));
    const std::vector<env_map> refused = {
        {{"VORLIX_SELECTION", "PRIMARY"}}, {{"VORLIX_SELECTION", "secondary"}}, {{"VORLIX_SELECTION", "p"}},
        {{"VORLIX_SELECTION", "primary "}}, {{"VORLIX_SENSITIVE", "yes"}},     {{"VORLIX_SENSITIVE", "2"}},
        {{"VORLIX_SENSITIVE", "01"}},       {{"VORLIX_SENSITIVE", "true"}},
    };
    for (const env_map& env : refused) {
        SCOPED_TRACE(testing::PrintToString(env));
        desktop none{"none", merged(merged(no_desktop, {{"VORLIX_CLIPBOARD", "store"}}), env), "", {}, ""};
        run_result r = vorlix(state, none, {"-r"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, fail_line(vorlix_path(), "error on WiniInitialize"));
    }
    const std::vector<env_map> taken = {
        {{"VORLIX_SELECTION", "clipboard"}}, {{"VORLIX_SELECTION", ""}}, {{"VORLIX_SENSITIVE", "0"}},
        {{"VORLIX_SENSITIVE", "1"}},         {{"VORLIX_SENSITIVE", ""}},
    };
    for (const env_map& env : taken) {
        SCOPED_TRACE(testing::PrintToString(env));
        desktop none{"none", merged(merged(no_desktop, {{"VORLIX_CLIPBOARD", "store"}}), env), "", {}, ""};
        EXPECT_EQ(vorlix(state, none, {"-r"}).out, "stored");
    }
}

// Without a desktop the store keeps PRIMARY's items apart: a copy, a read and a clear of one
// selection leave the other's text as it was.
TEST(DesktopChoice, TheStoreKeepsPrimaryApartFromTheClipboard)
{
    state_dir state;
    desktop clipboard{"none", merged(no_desktop, {{"VORLIX_CLIPBOARD", "store"}}), "", {}, ""};
    desktop primary = clipboard;
    primary.env["VORLIX_SELECTION"] = "primary";
    ASSERT_EQ(vorlix(state, clipboard, {"-w"}, "copied").exit_code, 0);
    EXPECT_EQ(vorlix(state, primary, {"-r"}).err, fail_line(vorlix_path(), "no text in clipboard"));
    ASSERT_EQ(vorlix(state, primary, {"-w"}, "selected").exit_code, 0);
    EXPECT_EQ(primary_item(state), std::string("selected\0", 9));
    EXPECT_EQ(vorlix(state, clipboard, {"-r"}).out, "copied");
    EXPECT_EQ(vorlix(state, primary, {"-r"}).out, "selected");
    ASSERT_EQ(vorlix(state, primary, {"-a"}, " more").exit_code, 0);
    EXPECT_EQ(vorlix(state, primary, {"-r"}).out, "selected more");
    ASSERT_EQ(vorlix(state, primary, {"-c"}).exit_code, 0);
    EXPECT_EQ(vorlix(state, primary, {"-r"}).err, fail_line(vorlix_path(), "no text in clipboard"));
    EXPECT_EQ(vorlix(state, clipboard, {"-r"}).out, "copied");
    ASSERT_EQ(vorlix(state, clipboard, {"-c"}).exit_code, 0);
    ASSERT_EQ(vorlix(state, primary, {"-w"}, "again").exit_code, 0);
    EXPECT_EQ(vorlix(state, clipboard, {"-r"}).err, fail_line(vorlix_path(), "no text in clipboard"));
    EXPECT_EQ(vorlix(state, primary, {"-r"}).out, "again");
}

// Without a desktop a clearer of the store does it: the text goes after its time unless a later
// copy replaced it, and the clearer ends either way.
TEST(ClearAfter, TheStoresTextGoesAfterItsSecondsUnlessReplacedMeanwhile)
{
    state_dir state;
    desktop store{"none", merged(no_desktop, {{"VORLIX_CLIPBOARD", "store"}}), "", {}, ""};
    const env_map clear_after = {{"VORLIX_CLEAR_AFTER", "1"}};
    ASSERT_EQ(vorlix(state, store, {"-w"}, "passw0rd", clear_after).exit_code, 0);
    EXPECT_EQ(vorlix(state, store, {"-r"}).out, "passw0rd");
    EXPECT_EQ(owners_of(state).size(), 1u);
    EXPECT_TRUE(wait_until([&] { return state.item() == std::nullopt; }, std::chrono::milliseconds(5000)));
    EXPECT_TRUE(no_owner_left(state));
    EXPECT_EQ(vorlix(state, store, {"-r"}).err, fail_line(vorlix_path(), "no text in clipboard"));

    ASSERT_EQ(vorlix(state, store, {"-w"}, "first", clear_after).exit_code, 0);
    ASSERT_EQ(vorlix(state, store, {"-w"}, "kept").exit_code, 0);
    EXPECT_TRUE(no_owner_left(state)) << "the clearer ends at its time";
    EXPECT_EQ(vorlix(state, store, {"-r"}).out, "kept");
}

TEST(ClearAfter, OnlyWholeSecondsFromOneToADayAreTaken)
{
    state_dir state;
    state.set_item(std::string("stored\0", 7));
    for (const char* value : {"0", "01", "86401", "99999999999999999999", "1.5", "-1", "+1", " 1", "1 ", "1s", "one"}) {
        SCOPED_TRACE(value);
        desktop store{"none", merged(no_desktop, {{"VORLIX_CLIPBOARD", "store"}, {"VORLIX_CLEAR_AFTER", value}}), "", {}, ""};
        run_result r = vorlix(state, store, {"-r"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, fail_line(vorlix_path(), "error on WiniInitialize"));
    }
    for (const char* value : {"", "1", "86400"}) {
        SCOPED_TRACE(value);
        desktop store{"none", merged(no_desktop, {{"VORLIX_CLIPBOARD", "store"}, {"VORLIX_CLEAR_AFTER", value}}), "", {}, ""};
        EXPECT_EQ(vorlix(state, store, {"-r"}).out, "stored");
    }
}

// A clearer takes the replaced item as an owner does, and lets it go once its text is stored.
TEST(ClearAfter, AClearerLetsTheTextItReplacedGo)
{
    state_dir state;
    desktop store{"none", merged(no_desktop, {{"VORLIX_CLIPBOARD", "store"}}), "", {}, ""};
    const std::string large(9 << 20, 'a');
    ASSERT_EQ(vorlix(state, store, {"-w"}, large).exit_code, 0);
    struct stat replaced;
    ASSERT_EQ(stat((state.path() + "/clipboard/1").c_str(), &replaced), 0);
    ASSERT_EQ(vorlix(state, store, {"-w"}, large + "b", {{"VORLIX_CLEAR_AFTER", "600"}}).exit_code, 0);
    std::vector<int> clearers = owners_of(state);
    ASSERT_EQ(clearers.size(), 1u);
    EXPECT_TRUE(wait_until([&] { return holders_of(state, replaced) == 0; }, std::chrono::milliseconds(5000)));
    EXPECT_EQ(vorlix(state, store, {"-r"}).out.size(), large.size() + 1);
    ::kill(clearers[0], SIGTERM);
    EXPECT_TRUE(no_owner_left(state));
}

// A SIGTERM ends a waiting clearer at once, and leaves the text as it is.
TEST(ClearAfter, ASigtermEndsTheClearerAtOnce)
{
    state_dir state;
    desktop store{"none", merged(no_desktop, {{"VORLIX_CLIPBOARD", "store"}, {"VORLIX_CLEAR_AFTER", "600"}}), "", {}, ""};
    ASSERT_EQ(vorlix(state, store, {"-w"}, "kept").exit_code, 0);
    std::vector<int> clearers = owners_of(state);
    ASSERT_EQ(clearers.size(), 1u);
    ::kill(clearers[0], SIGTERM);
    EXPECT_TRUE(no_owner_left(state));
    EXPECT_EQ(vorlix(state, store, {"-r"}).out, "kept");
}
