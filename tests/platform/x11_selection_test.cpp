// The X11 CLIPBOARD selection against a real X server of the test's own (Xvfb) and independent
// clients in both directions: xclip and xsel read what our owner serves, and our reads take what
// xclip serves, byte for byte, INCR transfers included. The deadlines hold against a display
// that refuses, one that never answers, and an owner that has stopped.
//
// The calls under test run in this process; our owner runs in a forked child, as the owner
// process does. DISPLAY is set only for the programs the tests start.
#include "x11_selection.hpp"

#include "process.hpp"
#include "xvfb.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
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

// size bytes of printable text, distinct for every seed, with CR LF line ends.
std::string text_of(std::size_t size, unsigned seed = 1)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
    for (std::size_t i = 78; i + 1 < size; i += 80) {
        s[i] = '\r';
        s[i + 1] = '\n';
    }
    return s;
}

struct text_case {
    const char* name;
    std::string bytes;
    bool has_nul; // xsel cuts there, so it is read by xclip and by us only
};

std::vector<text_case> texts()
{
    return {
        {"13 bytes", "Hello, world!", false},
        {"CR LF", "one\r\ntwo\r\n\r\nthree\r\n", false},
        {"NUL inside", std::string("before\0after", 12), true},
        {"1 MiB", text_of(1 << 20, 3), false},
        {"60 MiB", text_of(60u << 20, 5), false},
    };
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
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(fds[0]);
            int rc = plat_x11_connect(display.c_str()) == 0
                         ? plat_x11_serve(text.data(), text.size(), tag.c_str(), fds[1])
                         : (::close(fds[1]), 2);
            _exit(rc == 0 ? 0 : rc == 2 ? 2 : 1);
        }
        ::close(fds[1]);
        pollfd p = {fds[0], POLLIN, 0};
        char c;
        confirmed_ = poll(&p, 1, 5000) == 1 && ::read(fds[0], &c, 1) == 1;
        ::close(fds[0]);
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
    int silent = -1, silent_number = -1;
    for (int n = 7000 + getpid() % 1000; n < 9000 && silent < 0; ++n) {
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        int len = std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "/tmp/.X11-unix/X%d", n);
        std::string file = "/tmp/.X11-unix/X" + std::to_string(n);
        if (::access(file.c_str(), F_OK) == 0) continue;
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len)) == 0 &&
            listen(s, 8) == 0) {
            silent = s;
            silent_number = n;
        } else {
            ::close(s);
        }
    }
    ASSERT_GE(silent, 0);
    std::string refused = ":" + std::to_string(silent_number + 1);

    auto started = clock_type::now();
    EXPECT_EQ(plat_x11_connect(refused.c_str()), -1);
    EXPECT_LT(elapsed_ms(started), 200);

    started = clock_type::now();
    EXPECT_EQ(plat_x11_connect((":" + std::to_string(silent_number)).c_str()), -1);
    long long waited = elapsed_ms(started);
    EXPECT_GE(waited, plat_desktop_answer_ms - 50);
    EXPECT_LT(waited, plat_desktop_answer_ms + 500);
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
        if (!t.has_nul && t.bytes.size() <= (1u << 20)) {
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
    EXPECT_EQ(targets.out, "TARGETS\nTIMESTAMP\nMULTIPLE\nUTF8_STRING\nSTRING\nTEXT\ntext/plain;charset=utf-8\ntext/plain\n");
    for (const char* type : {"UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8", "text/plain"}) {
        run_result typed = paste_with(*server, state, {find_program("xclip"), "-o", "-selection", "clipboard", "-t", type});
        EXPECT_EQ(typed.out, "typed text") << type;
    }
    run_result other = paste_with(*server, state, {find_program("xclip"), "-o", "-selection", "clipboard", "-t", "image/png"});
    EXPECT_NE(other.exit_code, 0) << "a type we do not have is refused";
    EXPECT_EQ(other.out, "");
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

TEST_F(X11Selection, BytesPastTheCapacityAreCountedAndDropped)
{
    NEED("xclip");
    std::string text = text_of(3u << 20, 9);
    xclip_owner xclip(*server, state, text);
    ASSERT_TRUE(foreign_owner_within(5s));
    for (std::size_t capacity : {std::size_t(0), std::size_t(1000), std::size_t(1) << 20}) {
        read_result r = read_clipboard(capacity);
        EXPECT_EQ(r.rc, 0) << capacity;
        EXPECT_EQ(r.length, text.size()) << capacity;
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
    EXPECT_LT(waited, plat_desktop_answer_ms + 500);
    started = clock_type::now();
    EXPECT_EQ(plat_x11_has_text(), -1);
    EXPECT_LT(elapsed_ms(started), plat_desktop_answer_ms + 500);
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
    EXPECT_EQ(owner.ended_within(5s), 1);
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
        EXPECT_EQ(plat_x11_owner_tag(small, sizeof small), 0) << "a tag that does not fit is not one of ours";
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
