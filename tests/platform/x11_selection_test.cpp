// The X11 CLIPBOARD selection against a real X server of the test's own (Xvfb) and independent
// clients in both directions: xclip and xsel read what our owner serves, and our reads take what
// xclip serves, byte for byte, INCR transfers included. The deadlines hold against a display
// that refuses, one that never answers, and an owner that has stopped.
//
// The calls under test run in this process; our owner runs in a forked child, as the owner
// process does. DISPLAY is set only for the programs the tests start.
#include "x11_selection.hpp"
#include "desktop.hpp"

#include "forked_child.hpp"
#include "process.hpp"
#include "texts.hpp"
#include "x11_wire.hpp"
#include "xvfb.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace test_support;
using namespace std::chrono_literals;

namespace {
using clock_type = std::chrono::steady_clock;

long long elapsed_ms(clock_type::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count();
}

// What plat_x11_read_text gave.
struct read_result {
    int rc = -2;
    std::string text;
    std::size_t length = 0;
};

read_result read_clipboard(std::size_t capacity = 64u << 20)
{
    read_result r;
    r.text.resize(capacity);
    r.rc = plat_x11_read_text(r.text.data(), capacity, &r.length);
    r.text.resize(r.length < capacity ? r.length : capacity);
    return r;
}

// Our owner, serving text in a forked child as the owner process would, until it ends or the
// object goes (then it is killed).
class our_owner {
public:
    our_owner(const std::string& display, const std::string& text, const std::string& tag = "test-tag")
        : our_owner(display, -1, text, tag, 0)
    {
    }
    // Serving the first length bytes of the caller's item file, which the test may change under it.
    our_owner(const std::string& display, int item, std::size_t length, const std::string& tag = "test-tag")
        : our_owner(display, item, std::string(), tag, length)
    {
    }
    ~our_owner()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
        }
    }
    our_owner(const our_owner&) = delete;
    our_owner& operator=(const our_owner&) = delete;

    bool confirmed() const { return confirmed_; }
    pid_t pid() const { return pid_; }
    // Its exit status once it has ended within limit, or -1 while it still runs.
    int ended_within(std::chrono::milliseconds limit)
    {
        auto deadline = clock_type::now() + limit;
        do {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(2000);
        } while (clock_type::now() < deadline);
        return -1;
    }

private:
    our_owner(const std::string& display, int item, const std::string& text, const std::string& tag, std::size_t length)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(fds[0]);
            int rc = plat_x11_connect(display.c_str()) == 0
                         ? plat_x11_serve(item >= 0 ? item : test_support::item_file(text), item >= 0 ? length : text.size(),
                                          tag.c_str(), fds[1])
                         : (::close(fds[1]), 2);
            _exit(rc == 0 ? 0 : rc == 2 ? 2 : 1);
        }
        ::close(fds[1]);
        pollfd p = {fds[0], POLLIN, 0};
        char c;
        confirmed_ = poll(&p, 1, 5000) == 1 && ::read(fds[0], &c, 1) == 1;
        ::close(fds[0]);
    }

    pid_t pid_ = -1;
    bool confirmed_ = false;
};

// xclip serving text in the foreground (-quiet), so that the test holds its pid.
class xclip_owner {
public:
    xclip_owner(const xvfb& server, const state_dir& state, const std::string& text,
                const std::string& target = "")
    {
        std::string file = state.scratch() + "/xclip-input";
        write_file(file, text);
        std::vector<std::string> argv = {find_program("xclip"), "-i", "-selection", "clipboard", "-quiet"};
        if (!target.empty()) argv.insert(argv.end(), {"-t", target});
        run_options o;
        o.stdin_file = file;
        o.stdout_kind = stream_kind::null;
        o.env = server.environment();
        child_ = start(argv, state, o);
    }
    ~xclip_owner()
    {
        if (child_.pid > 0) {
            ::kill(child_.pid, SIGKILL);
            finish(child_, 5s);
        }
    }
    xclip_owner(const xclip_owner&) = delete;
    xclip_owner& operator=(const xclip_owner&) = delete;
    pid_t pid() const { return child_.pid; }

private:
    child child_;
};

// Waits until CLIPBOARD has an owner that is not ours (an xclip that has started serving).
bool foreign_owner_within(std::chrono::milliseconds limit)
{
    return wait_until(
        [] {
            char tag[64];
            return plat_x11_has_text() >= 0 && plat_x11_owner_tag(tag, sizeof tag) == 0 && plat_x11_has_text() != 0;
        },
        limit);
}

run_result paste_with(const xvfb& server, const state_dir& state, const std::vector<std::string>& argv)
{
    run_options o;
    o.stdin_kind = stream_kind::null;
    o.env = server.environment();
    o.timeout = 30s;
    return run(argv, state, o);
}

// The bare X client of the tests, for what xclip and xsel never do.
using bare_client = x11_bare_client;

#define NEED(program)                                                                      \
    do {                                                                                   \
        if (find_program(program).empty()) GTEST_SKIP() << program " is not installed";    \
    } while (0)

// One Xvfb for the tests that need nothing special of it; every test starts with nothing owned.
class X11Selection : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (xvfb::available()) server = new xvfb();
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        if (server == nullptr) GTEST_SKIP() << "Xvfb or xauth is not installed";
        ASSERT_EQ(plat_x11_connect(server->display().c_str()), 0);
        ASSERT_EQ(plat_x11_clear(), 0);
    }
    void TearDown() override { plat_x11_disconnect(); }

    static xvfb* server;
    state_dir state;
};
xvfb* X11Selection::server = nullptr;
} // namespace

TEST_F(X11Selection, DisplayNamesInEveryLocalFormReachTheServer)
{
    std::string n = std::to_string(server->number());
    for (std::string name : {":" + n, ":" + n + ".0", "unix:" + n, "unix:" + n + ".0"}) {
        EXPECT_EQ(plat_x11_connect(name.c_str()), 0) << name;
        EXPECT_EQ(plat_x11_has_text(), 0) << name;
    }
    for (std::string name : {std::string(""), n, std::string(":"), std::string(":x"), ":" + n + ".", ":" + n + "x",
                             "host::" + n, std::string(":99999999")}) {
        EXPECT_EQ(plat_x11_connect(name.c_str()), -1) << "'" << name << "'";
        EXPECT_EQ(plat_x11_has_text(), -1) << "no connection after a failed one: " << name;
    }
    EXPECT_EQ(plat_x11_connect(nullptr), -1);
}

TEST(X11Tcp, HostNameAndAddressReachTheServerOverTcp)
{
    if (!xvfb::available()) GTEST_SKIP() << "Xvfb or xauth is not installed";
    xvfb tcp_server({.tcp = true});
    std::string n = std::to_string(tcp_server.number());
    for (std::string name : {"localhost:" + n, "127.0.0.1:" + n + ".0"}) {
        ASSERT_EQ(plat_x11_connect(name.c_str()), 0) << name;
        EXPECT_EQ(plat_x11_clear(), 0) << name;
        EXPECT_EQ(plat_x11_has_text(), 0) << name;
    }
    plat_x11_disconnect();
}

TEST(X11Cookie, TheServerRefusesAClientWithoutTheCookieAndAcceptsOurs)
{
    if (!xvfb::available()) GTEST_SKIP() << "Xvfb or xauth is not installed";
    xvfb guarded({.cookie = true});
    std::string home = guarded.folder() + "/home";
    ::mkdir(home.c_str(), 0700);
    const char* old_home = std::getenv("HOME");
    const char* old_authority = std::getenv("XAUTHORITY");
    std::string saved_home = old_home ? old_home : "", saved_authority = old_authority ? old_authority : "";

    // A file of one entry by hand: family, then address, number, name and data, each counted.
    auto entry = [](unsigned family, const std::string& address, const std::string& number, const std::string& data) {
        std::string e;
        auto counted = [&](const std::string& s) {
            e += static_cast<char>(s.size() >> 8);
            e += static_cast<char>(s.size() & 0xff);
            e += s;
        };
        e += static_cast<char>(family >> 8);
        e += static_cast<char>(family & 0xff);
        counted(address);
        counted(number);
        counted("MIT-MAGIC-COOKIE-1");
        counted(data);
        return e;
    };
    std::string cookie;
    for (std::size_t i = 0; i < guarded.cookie().size(); i += 2)
        cookie += static_cast<char>(std::stoi(guarded.cookie().substr(i, 2), nullptr, 16));
    std::string wrong = cookie;
    wrong[0] = static_cast<char>(wrong[0] ^ 1);
    std::string number = std::to_string(guarded.number());
    std::string other_number = std::to_string(guarded.number() + 1);
    std::string wild = guarded.folder() + "/wild", wrong_file = guarded.folder() + "/wrong",
                other_display = guarded.folder() + "/other";
    write_file(wild, entry(0xffff, "", "", cookie));
    write_file(wrong_file, entry(0xffff, "", number, wrong));
    write_file(other_display, entry(0xffff, "", other_number, cookie) + entry(0xffff, "", number, wrong));
    write_file(home + "/.Xauthority", read_file(guarded.auth_file()));

    struct auth_case {
        const char* name;
        std::optional<std::string> authority; // XAUTHORITY; unset: ~/.Xauthority
        std::string home;
        int expected;
    };
    std::string empty_home = guarded.folder();
    std::vector<auth_case> cases = {
        {"no authority file", std::nullopt, empty_home, -1},
        {"xauth's entry for the display in XAUTHORITY", guarded.auth_file(), empty_home, 0},
        {"the same entry in ~/.Xauthority", std::nullopt, home, 0},
        {"a wildcard entry", wild, empty_home, 0},
        {"a wrong cookie", wrong_file, empty_home, -1},
        {"the cookie only for another display", other_display, empty_home, -1},
    };
    for (const auth_case& c : cases) {
        setenv("HOME", c.home.c_str(), 1);
        if (c.authority)
            setenv("XAUTHORITY", c.authority->c_str(), 1);
        else
            unsetenv("XAUTHORITY");
        auto started = clock_type::now();
        EXPECT_EQ(plat_x11_connect(guarded.display().c_str()), c.expected) << c.name;
        EXPECT_LT(elapsed_ms(started), 500) << c.name << ": a refusal comes at once";
        if (c.expected == 0) {
            EXPECT_EQ(plat_x11_has_text(), 0) << c.name;
        }
    }
    plat_x11_disconnect();
    if (old_home) setenv("HOME", saved_home.c_str(), 1);
    else unsetenv("HOME");
    if (old_authority) setenv("XAUTHORITY", saved_authority.c_str(), 1);
    else unsetenv("XAUTHORITY");

    // Our owner, behind the cookie, serves xclip, which finds the cookie by itself.
    if (find_program("xclip").empty()) return;
    setenv("XAUTHORITY", guarded.auth_file().c_str(), 1);
    {
        our_owner owner(guarded.display(), "behind the cookie");
        ASSERT_TRUE(owner.confirmed());
        state_dir state;
        run_result pasted = paste_with(guarded, state, {find_program("xclip"), "-o", "-selection", "clipboard"});
        EXPECT_EQ(pasted.out, "behind the cookie") << pasted.err;
    }
    if (old_authority) setenv("XAUTHORITY", saved_authority.c_str(), 1);
    else unsetenv("XAUTHORITY");
}

TEST(X11Deadlines, ARefusedDisplayFailsAtOnceAndASilentOneWithinTheDeadline)
{
    // A display number no server has, and one whose socket accepts but never answers: an
    // abstract socket of our own, which leaves no file behind.
    int silent_number = -1;
    int silent = listen_as_display(7000 + getpid() % 1000, &silent_number);
    ASSERT_GE(silent, 0);
    std::string refused = ":" + std::to_string(silent_number + 1);

    auto started = clock_type::now();
    EXPECT_EQ(plat_x11_connect(refused.c_str()), -1);
    EXPECT_LT(elapsed_ms(started), 200);

    started = clock_type::now();
    EXPECT_EQ(plat_x11_connect((":" + std::to_string(silent_number)).c_str()), -1);
    long long waited = elapsed_ms(started);
    EXPECT_GE(waited, plat_desktop_answer_ms - 50);
    EXPECT_LT(waited, plat_desktop_answer_ms + 1000);
    ::close(silent);
}

TEST_F(X11Selection, NothingOwnedIsNoTextAndNoTagOfOurs)
{
    read_result r = read_clipboard(64);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(plat_x11_has_text(), 0);
    char tag[32] = "unchanged";
    EXPECT_EQ(plat_x11_owner_tag(tag, sizeof tag), 0);
}

TEST_F(X11Selection, OurOwnerServesXclipXselAndOurOwnRead)
{
    NEED("xclip");
    NEED("xsel");
    for (const text_case& t : texts()) {
        SCOPED_TRACE(t.name);
        our_owner owner(server->display(), t.bytes);
        ASSERT_TRUE(owner.confirmed());
        run_result by_xclip = paste_with(*server, state, {find_program("xclip"), "-o", "-selection", "clipboard"});
        EXPECT_EQ(by_xclip.exit_code, 0) << by_xclip.err;
        EXPECT_TRUE(by_xclip.out == t.bytes) << "xclip got " << by_xclip.out.size() << " of " << t.bytes.size() << " bytes";
        // xsel cuts a text at its first NUL, and serves 60 MiB too slowly for a test.
        if (!t.has_nul() && t.bytes.size() <= (1u << 20)) {
            run_result by_xsel = paste_with(*server, state, {find_program("xsel"), "-ob"});
            EXPECT_TRUE(by_xsel.out == t.bytes) << "xsel got " << by_xsel.out.size() << " of " << t.bytes.size() << " bytes";
        }
        read_result ours = read_clipboard();
        EXPECT_EQ(ours.rc, 0);
        EXPECT_EQ(ours.length, t.bytes.size());
        EXPECT_TRUE(ours.text == t.bytes);
        EXPECT_EQ(plat_x11_has_text(), 1);
        EXPECT_EQ(owner.ended_within(0ms), -1) << "the owner serves every paste, not only the first";
    }
}

TEST_F(X11Selection, OurOwnerListsItsTargetsAndAnswersEachTextType)
{
    NEED("xclip");
    our_owner owner(server->display(), "typed text");
    ASSERT_TRUE(owner.confirmed());
    run_result targets = paste_with(*server, state, {find_program("xclip"), "-o", "-selection", "clipboard", "-t", "TARGETS"});
    // GTK turns CR LF into LF in text/plain;charset=utf-8, the type it asks for first, and Qt
    // takes it when it is listed: not offering it keeps every byte of the text as it was.
    EXPECT_EQ(targets.out, "TARGETS\nTIMESTAMP\nMULTIPLE\nUTF8_STRING\nSTRING\nTEXT\ntext/plain\n");
    for (const char* type : {"UTF8_STRING", "STRING", "TEXT", "text/plain"}) {
        run_result typed = paste_with(*server, state, {find_program("xclip"), "-o", "-selection", "clipboard", "-t", type});
        EXPECT_EQ(typed.out, "typed text") << type;
    }
    for (const char* type : {"image/png", "text/plain;charset=utf-8"}) {
        run_result other = paste_with(*server, state, {find_program("xclip"), "-o", "-selection", "clipboard", "-t", type});
        EXPECT_NE(other.exit_code, 0) << type << ": a type we do not offer is refused";
        EXPECT_EQ(other.out, "") << type;
    }
}

TEST_F(X11Selection, XclipsTextIsReadWholeByteForByte)
{
    NEED("xclip");
    for (const text_case& t : texts()) {
        SCOPED_TRACE(t.name);
        xclip_owner xclip(*server, state, t.bytes);
        ASSERT_TRUE(foreign_owner_within(5s));
        EXPECT_EQ(plat_x11_has_text(), 1);
        read_result r = read_clipboard();
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.length, t.bytes.size());
        EXPECT_TRUE(r.text == t.bytes) << "got " << r.text.size() << " of " << t.bytes.size() << " bytes";
    }
}

// A text larger than the caller can keep is not read on to its end: the read stops as soon as
// it holds more than fits, and says so by one byte more.
TEST_F(X11Selection, AReadStopsAtOneBytePastTheCapacity)
{
    std::string text = text_of(3u << 20, 9);
    our_owner owner(server->display(), text);
    ASSERT_TRUE(owner.confirmed());
    for (std::size_t capacity : {std::size_t(0), std::size_t(1000), std::size_t(1) << 20, text.size() - 1, text.size()}) {
        read_result r = read_clipboard(capacity);
        EXPECT_EQ(r.rc, 0) << capacity;
        EXPECT_EQ(r.length, std::min(capacity + 1, text.size())) << capacity << ": more than fits is one byte more";
        EXPECT_TRUE(r.text == text.substr(0, capacity)) << capacity;
    }
    EXPECT_EQ(read_clipboard().text.size(), text.size()) << "the connection stays in step after a cut read";
}

TEST_F(X11Selection, AnOwnerWithoutATextTypeHasNoText)
{
    NEED("xclip");
    xclip_owner xclip(*server, state, "\x89PNG not really", "image/png");
    ASSERT_TRUE(wait_until(
        [&] {
            return paste_with(*server, state, {find_program("xclip"), "-o", "-selection", "clipboard", "-t", "TARGETS"})
                       .exit_code == 0;
        },
        5s));
    EXPECT_EQ(plat_x11_has_text(), 0);
    std::size_t length = 99;
    char buffer[64];
    EXPECT_EQ(plat_x11_read_text(buffer, sizeof buffer, &length), 1);
    EXPECT_EQ(length, 0u);
}

TEST_F(X11Selection, AStoppedOwnerFailsTheCallsWithinTheDeadline)
{
    NEED("xclip");
    xclip_owner xclip(*server, state, "never delivered");
    ASSERT_TRUE(foreign_owner_within(5s));
    ASSERT_EQ(::kill(xclip.pid(), SIGSTOP), 0);
    auto started = clock_type::now();
    read_result r = read_clipboard();
    long long waited = elapsed_ms(started);
    EXPECT_EQ(r.rc, -1);
    EXPECT_LT(waited, plat_desktop_answer_ms + 1000);
    started = clock_type::now();
    EXPECT_EQ(plat_x11_has_text(), -1);
    EXPECT_LT(elapsed_ms(started), plat_desktop_answer_ms + 1000);
    // The connection outlives a silent owner: the next owner's text reads as it should.
    ::kill(xclip.pid(), SIGKILL);
    our_owner next(server->display(), "after the silence");
    ASSERT_TRUE(next.confirmed());
    read_result again = read_clipboard();
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(again.text, "after the silence");
}

TEST_F(X11Selection, AStoppedRequestorHoldsUpNoOneElse)
{
    NEED("xclip");
    std::string text = text_of(60u << 20, 11);
    our_owner owner(server->display(), text);
    ASSERT_TRUE(owner.confirmed());
    run_options o;
    o.stdin_kind = stream_kind::null;
    o.stdout_kind = stream_kind::null;
    o.env = server->environment();
    child stalled = start({find_program("xclip"), "-o", "-selection", "clipboard"}, state, o);
    usleep(30000);
    ::kill(stalled.pid, SIGSTOP);
    read_result r = read_clipboard();
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.text == text) << "got " << r.text.size() << " bytes";
    ::kill(stalled.pid, SIGKILL);
    finish(stalled, 5s);
    EXPECT_EQ(owner.ended_within(0ms), -1);
}

TEST_F(X11Selection, OurOwnerEndsWhenAnotherClientTakesTheSelection)
{
    NEED("xclip");
    our_owner owner(server->display(), "ours first");
    ASSERT_TRUE(owner.confirmed());
    xclip_owner xclip(*server, state, "theirs now");
    EXPECT_EQ(owner.ended_within(5s), 0);
    read_result r = read_clipboard();
    EXPECT_EQ(r.text, "theirs now");
}

TEST_F(X11Selection, ClearEndsOurOwnerAndLeavesNothingOwned)
{
    our_owner owner(server->display(), "to be cleared");
    ASSERT_TRUE(owner.confirmed());
    EXPECT_EQ(plat_x11_has_text(), 1);
    EXPECT_EQ(plat_x11_clear(), 0);
    EXPECT_EQ(owner.ended_within(5s), 0);
    EXPECT_EQ(plat_x11_has_text(), 0);
    EXPECT_EQ(read_clipboard().rc, 1);
}

TEST(X11Display, OurOwnerEndsWhenTheDisplayGoes)
{
    if (!xvfb::available()) GTEST_SKIP() << "Xvfb or xauth is not installed";
    xvfb doomed;
    our_owner owner(doomed.display(), "short-lived");
    ASSERT_TRUE(owner.confirmed());
    doomed.kill_now();
    EXPECT_EQ(owner.ended_within(5s), 0) << "a display that goes is a normal end";
}

TEST_F(X11Selection, OwnerTagNamesOurOwnersTextOnly)
{
    NEED("xclip");
    {
        our_owner owner(server->display(), "tagged", "3f2a-17");
        ASSERT_TRUE(owner.confirmed());
        char tag[32] = {};
        EXPECT_EQ(plat_x11_owner_tag(tag, sizeof tag), 1);
        EXPECT_STREQ(tag, "3f2a-17");
        char small[4] = {};
        EXPECT_EQ(plat_x11_owner_tag(small, sizeof small), -1) << "a tag that does not fit cannot be told";
    }
    xclip_owner xclip(*server, state, "not ours");
    ASSERT_TRUE(foreign_owner_within(5s));
    char tag[32] = {};
    EXPECT_EQ(plat_x11_owner_tag(tag, sizeof tag), 0);
}

TEST_F(X11Selection, ASecondOwnerOfOursTakesOverFromTheFirst)
{
    // Two owners of ours in turn: the second takes over, the first ends, and reads see the
    // second's text, the connection of the reader staying in step throughout.
    our_owner first(server->display(), "first", "tag-1");
    ASSERT_TRUE(first.confirmed());
    our_owner second(server->display(), "second", "tag-2");
    ASSERT_TRUE(second.confirmed());
    EXPECT_EQ(first.ended_within(5s), 0);
    char tag[16];
    EXPECT_EQ(plat_x11_owner_tag(tag, sizeof tag), 1);
    EXPECT_STREQ(tag, "tag-2");
    EXPECT_EQ(read_clipboard().text, "second");
}

TEST_F(X11Selection, MultipleConvertsEveryPairAndMarksTheRefusedOnes)
{
    our_owner owner(server->display(), "several at once");
    ASSERT_TRUE(owner.confirmed());
    bare_client c(server->number());
    std::uint32_t utf8 = c.atom("UTF8_STRING"), targets = c.atom("TARGETS"), png = c.atom("image/png");
    std::uint32_t into[4] = {c.atom("ONE"), c.atom("TWO"), c.atom("THREE"), c.atom("FOUR")};
    std::uint32_t list = c.atom("PAIRS");
    c.change_property(c.window, list, c.atom("ATOM_PAIR"), 32,
                      bare_client::words({utf8, into[0], targets, into[1], png, into[2], 31 /* STRING */, into[3]}));
    c.convert(c.atom("CLIPBOARD"), c.atom("MULTIPLE"), list);
    auto answer = c.event(31, 2s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(bare_client::get32(reinterpret_cast<const char*>(answer->data()) + 20), list);
    EXPECT_EQ(c.get_property(c.window, list).words(),
              (std::vector<std::uint32_t>{utf8, into[0], targets, into[1], png, 0, 31, into[3]}));
    bare_client::property text = c.get_property(c.window, into[0]);
    EXPECT_EQ(text.type, utf8);
    EXPECT_EQ(text.bytes, "several at once");
    EXPECT_EQ(c.get_property(c.window, into[3]).bytes, "several at once");
    std::vector<std::uint32_t> offered = c.get_property(c.window, into[1]).words();
    EXPECT_NE(std::find(offered.begin(), offered.end(), utf8), offered.end());
    EXPECT_EQ(c.get_property(c.window, into[2]).type, 0u) << "a refused pair's property is left alone";
}

TEST_F(X11Selection, AClipboardManagerThatSavesTheTextLetsOurOwnerEnd)
{
    for (bool saves : {true, false}) {
        SCOPED_TRACE(saves ? "the manager saves" : "the manager refuses");
        bare_client manager(server->number());
        std::uint32_t clipboard = manager.atom("CLIPBOARD"), clipboard_manager = manager.atom("CLIPBOARD_MANAGER");
        std::uint32_t save_targets = manager.atom("SAVE_TARGETS"), utf8 = manager.atom("UTF8_STRING");
        manager.set_owner(clipboard_manager);
        manager.atom("SYNC"); // a round trip: the ownership is in place
        our_owner owner(server->display(), "kept by the manager");
        ASSERT_TRUE(owner.confirmed());

        // What a manager does: read the list of targets to save, fetch them (with MULTIPLE),
        // then tell the requestor.
        auto request = manager.event(30, 2s);
        ASSERT_TRUE(request);
        const char* r = reinterpret_cast<const char*>(request->data());
        std::uint32_t time = bare_client::get32(r + 4), requestor = bare_client::get32(r + 12);
        EXPECT_EQ(bare_client::get32(r + 16), clipboard_manager);
        EXPECT_EQ(bare_client::get32(r + 20), save_targets);
        std::uint32_t listed = bare_client::get32(r + 24);
        std::vector<std::uint32_t> wanted = manager.get_property(requestor, listed).words();
        EXPECT_NE(std::find(wanted.begin(), wanted.end(), utf8), wanted.end());
        std::uint32_t pairs = manager.atom("PAIRS"), copy = manager.atom("COPY");
        manager.change_property(manager.window, pairs, manager.atom("ATOM_PAIR"), 32, bare_client::words({utf8, copy}));
        manager.convert(clipboard, manager.atom("MULTIPLE"), pairs);
        ASSERT_TRUE(manager.event(31, 2s));
        EXPECT_EQ(manager.get_property(manager.window, copy).bytes, "kept by the manager");
        manager.notify(requestor, time, clipboard_manager, save_targets, saves ? listed : 0);
        manager.atom("SYNC");

        if (saves) {
            // Saved, but the text is gone with us until the manager owns CLIPBOARD.
            EXPECT_EQ(owner.ended_within(300ms), -1) << "our owner ended before the manager took the selection";
            EXPECT_EQ(read_clipboard().text, "kept by the manager");
            manager.set_owner(clipboard);
            manager.sync();
            EXPECT_EQ(owner.ended_within(2s), 0) << "no process of ours stays once the manager has the selection";
        } else {
            EXPECT_EQ(owner.ended_within(300ms), -1) << "refused: our owner goes on serving";
            EXPECT_EQ(read_clipboard().text, "kept by the manager");
        }
    }
}

// --- Broken and hostile peers ----------------------------------------------------------------

TEST(X11Deadlines, EveryWaitOfACallEndsByTheCallersBudget)
{
    // A socket that accepts and never answers, and a caller's budget longer than the default
    // one: the call waits for as long as its caller allows, not for a deadline of its own.
    int number = -1;
    int silent = listen_as_display(9000 + getpid() % 1000, &number);
    ASSERT_GE(silent, 0);
    long long now = plat_now_ms();
    auto started = clock_type::now();
    constexpr int allowed = plat_desktop_answer_ms * 2;
    EXPECT_EQ(plat_x11_connect((":" + std::to_string(number)).c_str(), {now + allowed, now + 60000}), -1);
    long long waited = elapsed_ms(started);
    EXPECT_GE(waited, allowed - 50);
    EXPECT_LT(waited, allowed + 2000);
    ::close(silent);
}

// An authority file that is a FIFO with no writer, or a directory, is no file of cookies: the
// connection goes on without one instead of waiting in the open.
TEST(X11Cookie, AnAuthorityFileThatIsNoRegularFileIsPassedOver)
{
    if (!xvfb::available()) GTEST_SKIP() << "Xvfb or xauth is not installed";
    xvfb open_server;
    xvfb guarded({.cookie = true});
    std::string fifo = guarded.folder() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& authority : {fifo, guarded.folder()}) {
        SCOPED_TRACE(authority);
        ending e = in_child(
            [&] {
                scoped_env env("XAUTHORITY", authority.c_str());
                auto started = clock_type::now();
                EXPECT_EQ(plat_x11_connect(guarded.display().c_str()), -1) << "no cookie, refused";
                EXPECT_EQ(plat_x11_connect(open_server.display().c_str()), 0) << "no cookie needed";
                EXPECT_LT(elapsed_ms(started), plat_desktop_answer_ms);
                plat_x11_disconnect();
            },
            10s);
        EXPECT_CHILD_PASSED(e);
    }
}

// A resolver that never answers: the lookup of a host name is cut at the call's deadline. The
// silent resolver is a UDP socket of our own on 127.0.0.1:53, named by a resolv.conf bound over
// /etc/resolv.conf in a mount namespace of a child's own; where that is refused, the test skips.
TEST(X11Deadlines, AHostNameWhoseLookupGetsNoAnswerFailsWithinTheDeadline)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and port 53";
    char dir[] = "/tmp/vorlix-resolver-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string conf = std::string(dir) + "/resolv.conf";
    pid_t pid = start_child([&] {
        int resolver = behind_a_silent_resolver(conf);
        if (resolver < 0) _exit(77);
        for (const char* display : {"vorlix-silent-resolver.example:0", "vorlix-silent-resolver.example:3.0"}) {
            auto started = clock_type::now();
            EXPECT_EQ(plat_x11_connect(display), -1) << display;
            EXPECT_LT(elapsed_ms(started), plat_desktop_answer_ms + 1000) << display;
        }
        ::close(resolver);
    });
    ending e = wait_for(pid, 40s);
    std::filesystem::remove_all(dir);
    if (e.exited_with(77)) GTEST_SKIP() << "no mount namespace or port 53 of our own here";
    EXPECT_CHILD_PASSED(e);
}

// An owner that offers INCR pieces for ever: the read stops one piece past its capacity.
TEST_F(X11Selection, AnOwnerThatSendsPiecesForEverIsReadOnlyToTheCapacity)
{
    auto* offered = static_cast<std::size_t*>(mmap(nullptr, sizeof(std::size_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(offered, MAP_FAILED);
    *offered = 0;
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    constexpr std::size_t piece = 64 << 10, give_up = 256u << 20;
    std::fflush(nullptr);
    pid_t endless = fork();
    ASSERT_GE(endless, 0);
    if (endless == 0) {
        try {
            bare_client owner(server->number());
            std::uint32_t clipboard = owner.atom("CLIPBOARD"), incr = owner.atom("INCR");
            owner.set_owner(clipboard);
            owner.sync();
            char c = 1;
            if (::write(ready[1], &c, 1) != 1) _exit(2);
            auto request = owner.event(30, 10s);
            if (!request) _exit(3);
            const char* r = reinterpret_cast<const char*>(request->data());
            std::uint32_t requestor = bare_client::get32(r + 12), target = bare_client::get32(r + 20),
                          property = bare_client::get32(r + 24);
            owner.watch_properties(requestor);
            owner.change_property(requestor, property, incr, 32, bare_client::words({0}));
            owner.notify(requestor, bare_client::get32(r + 4), clipboard, target, property);
            std::string bytes(piece, 'x');
            while (*offered < give_up && owner.property_event(requestor, property, 1, 3s)) {
                owner.change_property(requestor, property, target, 8, bytes);
                *offered += piece;
            }
        } catch (...) {
        }
        _exit(0);
    }
    ::close(ready[1]);
    pollfd p = {ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ::close(ready[0]);
    constexpr std::size_t capacity = 1 << 20;
    read_result r = read_clipboard(capacity);
    EXPECT_EQ(r.length, capacity + 1) << "more than fits";
    EXPECT_LE(*offered, capacity + 2 * piece) << "the read went on past its capacity";
    ::kill(endless, SIGKILL);
    waitpid(endless, nullptr, 0);
    munmap(offered, sizeof(std::size_t));
    EXPECT_TRUE(wait_until([] { return read_clipboard(64).rc == 1; }, 5s)) << "the connection is out of step";
}

// Requestors that stall their transfers never make another wait for a slot.
TEST_F(X11Selection, StalledTransfersNeverTurnAnotherPasteAway)
{
    std::string text = text_of(2u << 20, 13);
    our_owner owner(server->display(), text);
    ASSERT_TRUE(owner.confirmed());
    bare_client stalling(server->number());
    std::uint32_t clipboard = stalling.atom("CLIPBOARD"), utf8 = stalling.atom("UTF8_STRING"), incr = stalling.atom("INCR");
    for (int i = 0; i < 20; ++i) stalling.convert(clipboard, utf8, stalling.atom("STALLED" + std::to_string(i)));
    for (int i = 0; i < 20; ++i) {
        auto answer = stalling.event(31, 2s);
        ASSERT_TRUE(answer) << i;
        std::uint32_t into = bare_client::get32(reinterpret_cast<const char*>(answer->data()) + 20);
        ASSERT_NE(into, 0u) << "request " << i << " refused";
        EXPECT_EQ(stalling.get_property(stalling.window, into).type, incr);
    }
    read_result r = read_clipboard();
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.text == text) << "got " << r.text.size() << " of " << text.size() << " bytes";
}

// Requests that arrive while the owner waits for the server are all answered, however many.
TEST_F(X11Selection, EveryRequestThatArrivesDuringAMultipleIsAnswered)
{
    our_owner owner(server->display(), "answered every time");
    ASSERT_TRUE(owner.confirmed());
    bare_client c(server->number());
    std::uint32_t clipboard = c.atom("CLIPBOARD"), utf8 = c.atom("UTF8_STRING"), into = c.atom("INTO");
    std::uint32_t pairs = c.atom("PAIRS");
    c.change_property(c.window, pairs, c.atom("ATOM_PAIR"), 32, bare_client::words({utf8, c.atom("FIRST")}));
    // Our grab holds the owner's request for the pairs until every further request has reached it.
    constexpr int further = 2000;
    c.grab_server();
    c.convert(clipboard, c.atom("MULTIPLE"), pairs);
    for (int i = 0; i < further; ++i) c.convert(clipboard, utf8, into);
    c.sync();
    c.ungrab_server();
    int answered = 0;
    while (c.event(31, 2s)) ++answered;
    EXPECT_EQ(answered, further + 1);
    EXPECT_EQ(owner.ended_within(0ms), -1);
}

// A server that another client holds for longer than any answer deadline: our owner waits.
TEST_F(X11Selection, OurOwnerOutlivesAServerHeldByAnotherClient)
{
    our_owner owner(server->display(), "still here");
    ASSERT_TRUE(owner.confirmed());
    bare_client c(server->number());
    std::uint32_t clipboard = c.atom("CLIPBOARD"), utf8 = c.atom("UTF8_STRING"), into = c.atom("INTO");
    std::uint32_t pairs = c.atom("PAIRS");
    c.change_property(c.window, pairs, c.atom("ATOM_PAIR"), 32, bare_client::words({utf8, into}));
    c.grab_server();
    c.convert(clipboard, c.atom("MULTIPLE"), pairs);
    c.sync();
    usleep((plat_desktop_answer_ms + 500) * 1000);
    c.ungrab_server();
    ASSERT_TRUE(c.event(31, 2s)) << "the MULTIPLE was not answered";
    EXPECT_EQ(c.get_property(c.window, into).bytes, "still here");
    EXPECT_EQ(owner.ended_within(0ms), -1);
    EXPECT_EQ(read_clipboard().text, "still here");
}

// A manager that takes CLIPBOARD as soon as its MULTIPLE is answered, as xfsettingsd does, gets
// every INCR transfer whole: transfers under way at the loss finish, and nothing stays unsent.
TEST_F(X11Selection, TransfersUnderWayWhenTheSelectionIsLostFinishWhole)
{
    std::string text = text_of(3u << 20, 17);
    bare_client manager(server->number());
    std::uint32_t clipboard = manager.atom("CLIPBOARD"), clipboard_manager = manager.atom("CLIPBOARD_MANAGER");
    std::uint32_t incr = manager.atom("INCR");
    manager.set_owner(clipboard_manager);
    manager.sync();
    our_owner owner(server->display(), text);
    ASSERT_TRUE(owner.confirmed());
    auto request = manager.event(30, 2s);
    ASSERT_TRUE(request);
    const char* r = reinterpret_cast<const char*>(request->data());
    std::vector<std::uint32_t> targets =
        manager.get_property(bare_client::get32(r + 12), bare_client::get32(r + 24)).words();
    ASSERT_GE(targets.size(), 3u);
    std::string list;
    std::vector<std::uint32_t> into;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        into.push_back(manager.atom("SAVED" + std::to_string(i)));
        list += bare_client::words({targets[i], into.back()});
    }
    std::uint32_t pairs = manager.atom("PAIRS");
    manager.change_property(manager.window, pairs, manager.atom("ATOM_PAIR"), 32, list);
    manager.convert(clipboard, manager.atom("MULTIPLE"), pairs);
    ASSERT_TRUE(manager.event(31, 2s));
    manager.set_owner(clipboard);
    manager.sync();
    // All of them at once, as the manager reads them: each piece taken as it comes.
    std::vector<std::string> saved(into.size());
    std::vector<bool> whole(into.size(), false);
    for (std::uint32_t property : into) EXPECT_EQ(manager.get_property(manager.window, property, true).type, incr);
    for (std::size_t left = into.size(); left > 0;) {
        auto piece = manager.event_where(
            [&](const bare_client::message& m) {
                std::uint32_t atom = bare_client::get32(reinterpret_cast<const char*>(m.data()) + 8);
                return (m[0] & 0x7f) == 28 && m[16] == 0 && std::find(into.begin(), into.end(), atom) != into.end();
            },
            3s);
        ASSERT_TRUE(piece) << left << " transfers did not end";
        std::size_t i = std::find(into.begin(), into.end(), bare_client::get32(reinterpret_cast<const char*>(piece->data()) + 8)) -
                        into.begin();
        bare_client::property p = manager.get_property(manager.window, into[i], true);
        if (p.type == 0 || whole[i]) continue; // the notice of a value already taken
        if (p.bytes.empty()) {
            whole[i] = true;
            --left;
        }
        saved[i] += p.bytes;
    }
    for (std::size_t i = 0; i < into.size(); ++i)
        EXPECT_TRUE(saved[i] == text) << "transfer " << i << ": " << saved[i].size() << " of " << text.size() << " bytes";
    EXPECT_EQ(owner.ended_within(5s), 0);
}

// Tk takes at most 400,000 bytes of one property: no property of ours is larger than the
// 256 KiB pieces GTK sends, which every toolkit reads.
TEST_F(X11Selection, NoPropertyOfOursHoldsMoreThan256KiB)
{
    constexpr std::size_t largest = 256 << 10;
    for (std::size_t size : {largest, largest + 1, std::size_t(400001), std::size_t(3) << 20}) {
        SCOPED_TRACE(size);
        std::string text = text_of(size, 19);
        our_owner owner(server->display(), text);
        ASSERT_TRUE(owner.confirmed());
        bare_client c(server->number());
        std::uint32_t into = c.atom("INTO");
        c.convert(c.atom("CLIPBOARD"), c.atom("UTF8_STRING"), into);
        ASSERT_TRUE(c.event(31, 2s));
        std::vector<std::size_t> pieces;
        std::optional<std::string> got = c.read_answer(into, c.atom("INCR"), &pieces);
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == text);
        EXPECT_LE(*std::max_element(pieces.begin(), pieces.end()), largest);
        EXPECT_EQ(pieces.size() == 1, size <= largest) << "a text that fits goes in one property";
    }
}

// Another program that shortens the item under our owner: it serves what it can read, never
// passes a cut text off as whole, and ends normally.
TEST_F(X11Selection, AnItemCutUnderOurOwnerEndsItWithoutACompleteText)
{
    struct cut_case {
        const char* name;
        std::size_t size;
        bool started; // the cut comes once the first piece has been read
    };
    for (const cut_case& k : {cut_case{"one property", 1000, false}, cut_case{"INCR", 8u << 20, true}}) {
        SCOPED_TRACE(k.name);
        std::string text = text_of(k.size, 23);
        int item = item_file(text);
        ASSERT_GE(item, 0);
        our_owner owner(server->display(), item, text.size());
        ASSERT_TRUE(owner.confirmed());
        bare_client c(server->number());
        std::uint32_t into = c.atom("INTO"), incr = c.atom("INCR");
        if (!k.started) {
            ASSERT_EQ(::ftruncate(item, 0), 0);
        }
        c.convert(c.atom("CLIPBOARD"), c.atom("UTF8_STRING"), into);
        auto answer = c.event(31, 2s);
        ASSERT_TRUE(answer) << "no answer; the owner's status: " << owner.ended_within(0ms);
        if (k.started) {
            EXPECT_EQ(c.get_property(c.window, into, true).type, incr);
            bare_client::property first;
            while (first.type == 0) {
                ASSERT_TRUE(c.property_event(c.window, into, 0, 2s));
                first = c.get_property(c.window, into, true);
            }
            EXPECT_FALSE(first.bytes.empty());
            ASSERT_EQ(::ftruncate(item, 4096), 0);
            // The pieces that still come, until none does: never the empty one that ends it.
            bool ended_as_whole = false;
            while (!ended_as_whole && c.property_event(c.window, into, 0, 1s)) {
                bare_client::property p = c.get_property(c.window, into, true);
                ended_as_whole = p.type != 0 && p.bytes.empty();
            }
            EXPECT_FALSE(ended_as_whole) << "the transfer ended as if whole";
        } else {
            EXPECT_EQ(bare_client::get32(reinterpret_cast<const char*>(answer->data()) + 20), 0u) << "a cut text was served";
        }
        EXPECT_EQ(owner.ended_within(5s), 0) << "the owner did not end normally";
        ::close(item);
    }
}

// Tk itself pastes a text larger than the most it takes in one property (400,000 bytes).
TEST_F(X11Selection, TkPastesALargeTextFromOurOwner)
{
    NEED("wish");
    std::string text = text_of(1u << 20, 29);
    our_owner owner(server->display(), text);
    ASSERT_TRUE(owner.confirmed());
    std::string script = state.scratch() + "/paste.tcl";
    write_file(script, "puts -nonewline [string length [clipboard get -type UTF8_STRING]]\nexit\n");
    run_result pasted = paste_with(*server, state, {find_program("wish"), script});
    EXPECT_EQ(pasted.exit_code, 0) << pasted.err;
    EXPECT_EQ(pasted.out, std::to_string(text.size())) << pasted.err;
}

namespace {
// The selection and the secret mark that this process, and every owner it forks, uses until
// the end of the scope, with the connection made again for them.
struct selection_in_use {
    selection_in_use(const std::string& display, plat_selection_kind kind, bool secret)
    {
        plat_use_selection(kind, secret);
        connected = plat_x11_connect(display.c_str()) == 0;
    }
    ~selection_in_use()
    {
        plat_use_selection(plat_selection_kind::clipboard, false);
        plat_x11_disconnect();
    }
    bool connected;
};

run_result xclip_out(const xvfb& server, const state_dir& state, const char* selection, const char* target = nullptr)
{
    std::vector<std::string> argv = {find_program("xclip"), "-o", "-selection", selection};
    if (target) argv.insert(argv.end(), {"-t", target});
    return paste_with(server, state, argv);
}
} // namespace

TEST_F(X11Selection, APrimaryOwnerServesPrimaryAndLeavesClipboardAlone)
{
    NEED("xclip");
    NEED("xsel");
    xclip_owner theirs(*server, state, "on the clipboard");
    ASSERT_TRUE(foreign_owner_within(5s));
    {
        selection_in_use primary(server->display(), plat_selection_kind::primary, false);
        ASSERT_TRUE(primary.connected);
        EXPECT_EQ(plat_x11_has_text(), 0) << "PRIMARY is not owned yet";
        our_owner owner(server->display(), "middle-click text");
        ASSERT_TRUE(owner.confirmed());
        EXPECT_EQ(xclip_out(*server, state, "primary").out, "middle-click text");
        EXPECT_EQ(paste_with(*server, state, {find_program("xsel"), "-po"}).out, "middle-click text");
        EXPECT_EQ(xclip_out(*server, state, "clipboard").out, "on the clipboard");
        EXPECT_EQ(read_clipboard().text, "middle-click text");
        char tag[32];
        EXPECT_EQ(plat_x11_owner_tag(tag, sizeof tag), 1);
        EXPECT_STREQ(tag, "test-tag");

        // A clear of PRIMARY ends our owner and leaves CLIPBOARD's owner as it was.
        EXPECT_EQ(plat_x11_clear(), 0);
        EXPECT_EQ(owner.ended_within(2s), 0);
        EXPECT_EQ(plat_x11_has_text(), 0);
        EXPECT_EQ(xclip_out(*server, state, "clipboard").out, "on the clipboard");
    }
    // Back on CLIPBOARD: what xclip copied there, which our PRIMARY owner's tag never named.
    ASSERT_EQ(plat_x11_connect(server->display().c_str()), 0);
    EXPECT_EQ(read_clipboard().text, "on the clipboard");
    char tag[32];
    EXPECT_EQ(plat_x11_owner_tag(tag, sizeof tag), 0);
}

TEST_F(X11Selection, APrimaryTextThatXclipOwnsIsRead)
{
    NEED("xclip");
    run_options o;
    o.input = "xclip's primary";
    o.env = server->environment();
    o.stdout_kind = stream_kind::null;
    ASSERT_EQ(run({"/bin/sh", "-c", "exec xclip -i -selection primary 2>/dev/null"}, state, o).exit_code, 0);
    selection_in_use primary(server->display(), plat_selection_kind::primary, false);
    ASSERT_TRUE(primary.connected);
    EXPECT_TRUE(wait_until([] { return read_clipboard().text == "xclip's primary"; }));
    EXPECT_EQ(plat_x11_clear(), 0);
}

TEST_F(X11Selection, ASecretListsThePasswordManagerHintOnEitherSelection)
{
    NEED("xclip");
    for (plat_selection_kind kind : {plat_selection_kind::clipboard, plat_selection_kind::primary}) {
        const char* name = kind == plat_selection_kind::primary ? "primary" : "clipboard";
        SCOPED_TRACE(name);
        selection_in_use secret(server->display(), kind, true);
        ASSERT_TRUE(secret.connected);
        our_owner owner(server->display(), "hunter2");
        ASSERT_TRUE(owner.confirmed());
        EXPECT_EQ(xclip_out(*server, state, name, "TARGETS").out,
                  "TARGETS\nTIMESTAMP\nMULTIPLE\nUTF8_STRING\nSTRING\nTEXT\ntext/plain\nx-kde-passwordManagerHint\n");
        EXPECT_EQ(xclip_out(*server, state, name, "x-kde-passwordManagerHint").out, "secret");
        EXPECT_EQ(xclip_out(*server, state, name).out, "hunter2");
        EXPECT_EQ(read_clipboard().text, "hunter2");
    }
    // Without the mark the hint is neither listed nor given.
    our_owner plain(server->display(), "not a secret");
    ASSERT_TRUE(plain.confirmed());
    EXPECT_EQ(xclip_out(*server, state, "clipboard", "TARGETS").out.find("x-kde-passwordManagerHint"), std::string::npos);
    EXPECT_NE(xclip_out(*server, state, "clipboard", "x-kde-passwordManagerHint").exit_code, 0);
}

// A clipboard manager would keep the secret after our owner ends: it is never asked to.
TEST_F(X11Selection, ASecretIsNeverOfferedToAClipboardManager)
{
    bare_client manager(server->number());
    manager.set_owner(manager.atom("CLIPBOARD_MANAGER"));
    manager.atom("SYNC");
    selection_in_use secret(server->display(), plat_selection_kind::clipboard, true);
    ASSERT_TRUE(secret.connected);
    our_owner owner(server->display(), "hunter2");
    ASSERT_TRUE(owner.confirmed());
    EXPECT_FALSE(manager.event(30, 500ms)) << "the owner asked the manager to save a secret";
    EXPECT_EQ(read_clipboard().text, "hunter2");
}
