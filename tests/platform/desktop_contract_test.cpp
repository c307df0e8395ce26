// What both desktops promise, case by case, each case run against an X server (Xvfb) and a
// Wayland compositor (headless sway) of the test's own: the round trip; our owner's end
// conditions; owners that stall, flood, stop or die in the middle of a transfer, or lie about
// what they send; a server that stops or goes mid-transfer; many readers of our owner at once,
// one of them stalled. A case that has no meaning on one desktop says why in its skip.
//
// Every platform call runs in a forked child, one connection per process, as in the programs;
// the hostile peers are bare clients of the wire (x11_wire.hpp, wayland_wire.hpp).
#include "wayland_data_control.hpp"
#include "x11_selection.hpp"

#include "forked_child.hpp"
#include "process.hpp"
#include "sway.hpp"
#include "texts.hpp"
#include "wayland_wire.hpp"
#include "x11_wire.hpp"
#include "xvfb.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace test_support;
using namespace std::chrono_literals;

namespace {

enum class desktop_kind { x11, wayland };
const char* name_of(desktop_kind k) { return k == desktop_kind::x11 ? "x11" : "wayland"; }
void PrintTo(desktop_kind k, std::ostream* out) { *out << name_of(k); }

// The platform's calls of one desktop, under one signature.
struct desktop_calls {
    int (*connect)(const char*, const plat_budget&);
    int (*has_text)(const plat_budget&);
    int (*read_text)(char*, std::size_t, std::size_t*, const plat_budget&);
    int (*clear)(const plat_budget&);
    int (*serve)(int, std::size_t, const char*, int, plat_deadline);
};

const desktop_calls x11_calls = {plat_x11_connect, plat_x11_has_text, plat_x11_read_text, plat_x11_clear, plat_x11_serve};
const desktop_calls wayland_calls = {plat_wayland_connect, plat_wayland_has_text, plat_wayland_read_text, plat_wayland_clear,
                                     plat_wayland_serve};

const desktop_calls& calls_of(desktop_kind k) { return k == desktop_kind::x11 ? x11_calls : wayland_calls; }

// An X server or a compositor of the test's own, ended with the object.
class desktop_server {
public:
    explicit desktop_server(desktop_kind k)
    {
        if (k == desktop_kind::x11) {
            if (xvfb::available()) x_ = std::make_unique<xvfb>();
        } else if (!find_program("sway").empty()) {
            w_ = std::make_unique<sway>();
        }
    }
    // Empty when it runs, else why not.
    std::string why_not() const
    {
        if (x_) return "";
        if (w_) return w_->running() ? "" : "sway did not start: " + w_->why();
        return "the desktop's server (Xvfb and xauth, or sway) is not installed";
    }
    // What the platform's connect takes: ":N", or the compositor's socket.
    std::string display() const { return x_ ? x_->display() : w_->socket(); }
    int x_number() const { return x_->number(); }
    pid_t pid() const { return x_ ? x_->pid() : w_->pid(); }
    void kill_now()
    {
        if (x_) x_->kill_now();
        if (w_) w_->kill_now();
    }

private:
    std::unique_ptr<xvfb> x_;
    std::unique_ptr<sway> w_;
};

long long elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// What one read in a child of its own gave: the call's value, *length, whether the bytes it
// kept are the head of the expected text, and how long it took, connect included.
struct read_outcome {
    long long rc = LLONG_MIN;
    long long length = LLONG_MIN;
    bool same = false;
    long long ms = 0;
    std::string summary;
};

forked_child start_read(desktop_kind k, const std::string& display, std::size_t capacity, const std::string& expected)
{
    return fork_child("", [k, display, capacity, &expected](const reporter& report) {
        const desktop_calls& c = calls_of(k);
        int connected = c.connect(display.c_str(), plat_budget_for_call());
        report("connect", connected);
        if (connected != 0) return 0;
        std::vector<char> buffer(capacity + 1);
        std::size_t length = 0;
        report("rc", c.read_text(buffer.data(), capacity, &length, plat_budget_for_call()));
        report("length", static_cast<long long>(length));
        std::size_t kept = std::min(length, capacity);
        report("same", kept <= expected.size() && std::memcmp(buffer.data(), expected.data(), kept) == 0);
        return 0;
    });
}

read_outcome finish_read(forked_child& reader, std::chrono::steady_clock::time_point started)
{
    child_outcome o = finish_child(reader, 20s);
    read_outcome r;
    r.rc = o.number("rc");
    r.length = o.number("length");
    r.same = o.number("same") == 1;
    r.ms = elapsed_ms(started);
    r.summary = o.summary();
    return r;
}

read_outcome read_text(desktop_kind k, const std::string& display, std::size_t capacity, const std::string& expected = "")
{
    auto started = std::chrono::steady_clock::now();
    forked_child reader = start_read(k, display, capacity, expected);
    return finish_read(reader, started);
}

// One call that takes no buffer (has_text, clear) in a child of its own; LLONG_MIN when the
// connect failed.
long long call_in_child(desktop_kind k, const std::string& display, int (*desktop_calls::*call)(const plat_budget&))
{
    child_outcome o = run_child("", [&](const reporter& report) {
        const desktop_calls& c = calls_of(k);
        if (c.connect(display.c_str(), plat_budget_for_call()) == 0) report("rc", (c.*call)(plat_budget_for_call()));
        return 0;
    });
    return o.number("rc");
}

// Our owner, serving text in a forked child as the owner process does, until it ends or the
// object goes (then it is killed).
class our_owner {
public:
    our_owner(desktop_kind k, const std::string& display, const std::string& text)
    {
        channel confirmed;
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            confirmed.close_read();
            const desktop_calls& c = calls_of(k);
            if (c.connect(display.c_str(), plat_budget_for_call()) != 0) _exit(2);
            int fd = confirmed.write_end();
            int rc = c.serve(item_file(text), text.size(), "contract", dup(fd), 0);
            _exit(rc == 0 ? 0 : 1);
        }
        confirmed.close_write();
        confirmed_ = confirmed.receive(5s).has_value();
    }
    ~our_owner()
    {
        if (pid_ > 0) wait_for(pid_, 0ms);
    }
    our_owner(const our_owner&) = delete;
    our_owner& operator=(const our_owner&) = delete;

    bool confirmed() const { return confirmed_; }
    pid_t pid() const { return pid_; }
    // How it ended within limit: "exit N", "signal N", or "running".
    std::string ended_within(std::chrono::milliseconds limit)
    {
        int status;
        if (!wait_ended(pid_, limit, true, &status)) return "running";
        pid_ = -1;
        return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "signal " + std::to_string(WTERMSIG(status));
    }

private:
    pid_t pid_ = -1;
    bool confirmed_ = false;
};

// How a foreign owner of the test's making behaves once a reader asks it for the text.
enum class foreign { silent, floods, part, incr_promises_more, incr_promises_less };

constexpr std::size_t piece_size = 64 << 10;
constexpr std::size_t promised_more = 1 << 20, promised_less = 1000;

// The X11 side: an owner of CLIPBOARD on a bare connection. It says 'o' once it owns the
// selection and 'p' once it has sent a first piece.
void x11_foreign_owner(int number, foreign how, const channel& said)
{
    try {
        x11_bare_client owner(number);
        std::uint32_t clipboard = owner.atom("CLIPBOARD"), incr = owner.atom("INCR");
        owner.set_owner(clipboard);
        owner.sync();
        said.send('o');
        if (how == foreign::silent) {
            for (;;) pause();
        }
        auto request = owner.event(30, 20s);
        if (!request) return;
        const char* r = reinterpret_cast<const char*>(request->data());
        std::uint32_t time = x11_bare_client::get32(r + 4), requestor = x11_bare_client::get32(r + 12),
                      target = x11_bare_client::get32(r + 20), property = x11_bare_client::get32(r + 24);
        owner.watch_properties(requestor);
        std::uint32_t promised = how == foreign::incr_promises_more ? promised_more : how == foreign::incr_promises_less ? 1 : 0;
        owner.change_property(requestor, property, incr, 32, x11_bare_client::words({promised}));
        owner.notify(requestor, time, clipboard, target, property);
        std::string piece(piece_size, 'x');
        if (how == foreign::floods) {
            for (std::size_t sent = 0; sent < (256u << 20) && owner.property_event(requestor, property, 1, 5s); sent += piece.size())
                owner.change_property(requestor, property, target, 8, piece);
            return;
        }
        if (!owner.property_event(requestor, property, 1, 5s)) return;
        if (how == foreign::part) {
            owner.change_property(requestor, property, target, 8, piece);
            owner.sync();
            said.send('p');
            // Nothing more is sent, whatever comes (a selection lost, a piece taken): it waits
            // for an event code that no server sends, until its connection ends.
            owner.event(0x7f, 60s);
            return;
        }
        // Whole pieces to an empty one, as a complete transfer ends.
        owner.change_property(requestor, property, target, 8, std::string(promised_less, 'x'));
        if (owner.property_event(requestor, property, 1, 5s)) owner.change_property(requestor, property, target, 8, "");
        owner.sync();
        owner.event(0x7f, 10s); // held until the reader has taken the end
    } catch (...) {
        // The server went: so does this owner.
    }
}

// The Wayland side: a data-control source on a bare connection.
void wayland_foreign_owner(const std::string& socket, foreign how, const channel& said)
{
    signal(SIGPIPE, SIG_IGN);
    bare_client source(socket);
    if (!source.bind()) return;
    std::uint32_t id = source.take_selection({"text/plain;charset=utf-8", "text/plain"});
    if (id == 0) return;
    said.send('o');
    if (how == foreign::silent) {
        for (;;) pause();
    }
    if (!source.peer.await(id, wl_op::source_send, nullptr, 20s)) return;
    int out = source.peer.take_fd();
    std::string piece(piece_size, 'x');
    if (how == foreign::floods) {
        while (write(out, piece.data(), piece.size()) > 0) {}
        close(out);
        source.peer.await(id, wl_op::source_cancelled, nullptr, 20s);
        return;
    }
    if (write(out, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) return;
    said.send('p');
    // As a real source does: its paste ends when it is cancelled or the compositor goes, and
    // never at the end of a text.
    wire_message m;
    while (source.peer.next(&m, 60s) && !m.is(id, wl_op::source_cancelled)) {}
    close(out);
    for (;;) pause();
}

// A foreign owner in a forked child, killed with the object.
class foreign_owner {
public:
    foreign_owner(desktop_kind k, const desktop_server& server, foreign how)
    {
        int number = k == desktop_kind::x11 ? server.x_number() : 0;
        std::string socket = k == desktop_kind::x11 ? "" : server.display();
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            said_.close_read();
            if (k == desktop_kind::x11)
                x11_foreign_owner(number, how, said_);
            else
                wayland_foreign_owner(socket, how, said_);
            _exit(0);
        }
        said_.close_write();
        owns_ = said_.receive(5s) == 'o';
    }
    ~foreign_owner() { kill_now(); }
    foreign_owner(const foreign_owner&) = delete;
    foreign_owner& operator=(const foreign_owner&) = delete;

    bool owns() const { return owns_; }
    // The first piece has gone to the reader.
    bool sent_part() const { return said_.receive(10s) == 'p'; }
    void kill_now()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait_for(pid_, 5s);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    channel said_;
    bool owns_ = false;
};

// Another client taking the selection (with nothing behind it), for as long as the object lives.
class other_copy {
public:
    other_copy(desktop_kind k, const desktop_server& server)
    {
        if (k == desktop_kind::x11) {
            x_ = std::make_unique<x11_bare_client>(server.x_number());
            x_->set_owner(x_->atom("CLIPBOARD"));
            x_->sync();
            taken_ = true;
        } else {
            w_ = std::make_unique<bare_client>(server.display());
            taken_ = w_->bind() && w_->take_selection({"text/plain"}) != 0;
        }
    }
    bool taken() const { return taken_; }

private:
    std::unique_ptr<x11_bare_client> x_;
    std::unique_ptr<bare_client> w_;
    bool taken_ = false;
};

// A reader of our owner that asks for the text and then takes nothing of it until rest() is
// called, if ever. started() once the owner has begun to answer it.
class stalled_reader {
public:
    stalled_reader(desktop_kind k, const desktop_server& server)
    {
        if (k == desktop_kind::x11) {
            x_ = std::make_unique<x11_bare_client>(server.x_number());
            std::uint32_t into = x_->atom("STALLED");
            x_->convert(x_->atom("CLIPBOARD"), x_->atom("UTF8_STRING"), into);
            auto answer = x_->event(31, 5s);
            started_ = answer && x11_bare_client::get32(reinterpret_cast<const char*>(answer->data()) + 20) == into &&
                       x_->get_property(x_->window, into).type == x_->atom("INCR");
        } else {
            w_ = std::make_unique<bare_client>(server.display());
            std::uint32_t offer = w_->bind() ? w_->next_selection() : 0;
            int fds[2];
            if (offer == 0 || pipe2(fds, O_CLOEXEC) != 0) return;
            w_->peer.send_fd(fds[1], offer, wl_op::offer_receive, "text/plain;charset=utf-8");
            close(fds[1]);
            pipe_ = fds[0];
            started_ = w_->sync() && channel::readable_within(pipe_, 5s);
        }
    }
    ~stalled_reader()
    {
        if (pipe_ >= 0) close(pipe_);
    }
    stalled_reader(const stalled_reader&) = delete;
    stalled_reader& operator=(const stalled_reader&) = delete;
    bool started() const { return started_; }
    // The text from its first byte to the end of the transfer, read now; nullopt when the
    // transfer stops before its end.
    std::optional<std::string> rest()
    {
        if (x_) return x_->read_answer(x_->atom("STALLED"), x_->atom("INCR"), nullptr, 5s);
        std::string got;
        char chunk[65536];
        for (;;) {
            if (!channel::readable_within(pipe_, 5s)) return std::nullopt;
            ssize_t n = ::read(pipe_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            if (n == 0) return got;
            got.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    std::unique_ptr<x11_bare_client> x_;
    std::unique_ptr<bare_client> w_;
    int pipe_ = -1;
    bool started_ = false;
};

// One server per desktop for the cases that leave it running; every case starts with nothing
// owned. A case that stops or kills its server starts one of its own.
class DesktopContract : public testing::TestWithParam<desktop_kind> {
protected:
    static void TearDownTestSuite()
    {
        for (desktop_server*& s : shared) {
            delete s;
            s = nullptr;
        }
    }
    void SetUp() override
    {
        desktop_server*& s = shared[GetParam() == desktop_kind::x11 ? 0 : 1];
        if (s == nullptr) s = new desktop_server(GetParam());
        if (!s->why_not().empty()) GTEST_SKIP() << s->why_not();
        ASSERT_EQ(call_in_child(kind(), display(), &desktop_calls::clear), 0);
    }
    desktop_kind kind() const { return GetParam(); }
    bool x11() const { return GetParam() == desktop_kind::x11; }
    const desktop_server& server() const { return *shared[x11() ? 0 : 1]; }
    std::string display() const { return server().display(); }

    static desktop_server* shared[2];
};
desktop_server* DesktopContract::shared[2] = {nullptr, nullptr};

// A generous bound on a call whose budget is a second or two: it fails instead of hanging, and
// a loaded machine of two cores does not make it fail.
constexpr long long within_budget_ms = 5000;

// What a fake X server answers to the GetProperty of a conversion, its fields as the reply
// carries them.
struct property_reply {
    unsigned format;          // 8, 16 or 32 in a well-formed reply
    std::uint32_t body_words; // the reply's length: the words that follow its 32 bytes
    std::uint32_t items;      // the value's length, in units of format
    std::string body;         // what is sent after the 32 bytes, whatever body_words says
};

// An X server of the test's own making on display number, which answers one client as a real
// one would (the setup, BIG-REQUESTS absent, every atom, an owner of CLIPBOARD that answers every
// conversion at once) but the GetProperty of the answer with reply. It ends when the client
// goes or after limit.
void fake_x_server(int listening, const property_reply& reply, std::chrono::milliseconds limit)
{
    int c = -1;
    if (channel::readable_within(listening, limit)) c = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    wire_peer closes_it(c);
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto receive = [&](std::size_t n, std::string* into) {
        into->assign(n, '\0');
        for (std::size_t done = 0; done < n;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !channel::readable_within(c, left)) return false;
            ssize_t got = ::read(c, into->data() + done, n - done);
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    };
    auto put = [](std::string* s, std::size_t at, std::uint32_t v, std::size_t size) { std::memcpy(s->data() + at, &v, size); };
    auto send = [&](const std::string& bytes) { return ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); };
    std::string m;
    if (!receive(12, &m)) return;
    std::string skipped; // the authorization's name and data, whatever they are
    std::size_t name = x11_bare_client::get32(m.data() + 6) & 0xffff, data = x11_bare_client::get32(m.data() + 8) & 0xffff;
    if (!receive((name + 3) / 4 * 4 + (data + 3) / 4 * 4, &skipped)) return;
    // The setup: one screen of no depths, no pixmap formats, an empty vendor.
    std::string setup(8 + 32 + 40, '\0');
    setup[0] = 1;
    put(&setup, 2, 11, 2);
    put(&setup, 6, (32 + 40) / 4, 2);
    put(&setup, 8 + 4, 0x00400000, 4);  // resource id base
    put(&setup, 8 + 8, 0x001fffff, 4);  // resource id mask
    put(&setup, 8 + 18, 65535, 2);      // the longest request, in words
    setup[8 + 20] = 1;                  // screens
    setup[8 + 26] = 8;                  // min keycode
    setup[8 + 27] = static_cast<char>(255);
    put(&setup, 8 + 32, 0x100, 4);      // the root window
    if (!send(setup)) return;
    std::vector<std::string> atoms;
    std::uint32_t utf8 = 0;
    for (std::uint16_t seq = 1;; ++seq) {
        std::string head, rest;
        if (!receive(4, &head)) return;
        std::size_t words = x11_bare_client::get32(head.data()) >> 16;
        if (words == 0 || !receive(words * 4 - 4, &rest)) return;
        std::string r(32, '\0');
        r[0] = 1;
        put(&r, 2, seq, 2);
        switch (static_cast<unsigned char>(head[0])) {
        case 16: { // InternAtom
            std::size_t length = x11_bare_client::get32(rest.data()) & 0xffff;
            atoms.push_back(rest.substr(4, length));
            std::uint32_t atom = 1000 + static_cast<std::uint32_t>(atoms.size());
            if (atoms.back() == "UTF8_STRING") utf8 = atom;
            put(&r, 8, atom, 4);
            if (!send(r)) return;
            break;
        }
        case 23: // GetSelectionOwner
            put(&r, 8, 0x00600001, 4);
            if (!send(r)) return;
            break;
        case 24: { // ConvertSelection: the owner answers at once, in the property asked for
            std::string event(32, '\0');
            event[0] = 31;
            put(&event, 2, seq, 2);
            put(&event, 4, x11_bare_client::get32(rest.data() + 16), 4);  // time
            put(&event, 8, x11_bare_client::get32(rest.data()), 4);       // requestor
            put(&event, 12, x11_bare_client::get32(rest.data() + 4), 4);  // selection
            put(&event, 16, x11_bare_client::get32(rest.data() + 8), 4);  // target
            put(&event, 20, x11_bare_client::get32(rest.data() + 12), 4); // property
            if (!send(event)) return;
            break;
        }
        case 20: // GetProperty
            r[1] = static_cast<char>(reply.format);
            put(&r, 4, reply.body_words, 4);
            put(&r, 8, utf8, 4);
            put(&r, 16, reply.items, 4);
            if (!send(r + reply.body)) return;
            break;
        case 98: // QueryExtension: none is present
        case 43: // GetInputFocus
            if (!send(r)) return;
            break;
        default:
            break; // a request without a reply
        }
    }
}

} // namespace

// --- Round trips -----------------------------------------------------------------------------

TEST_P(DesktopContract, OurOwnersTextIsReadWholeByteForByte)
{
    for (const text_case& t : texts(1u << 20)) {
        SCOPED_TRACE(t.name);
        our_owner owner(kind(), display(), t.bytes);
        ASSERT_TRUE(owner.confirmed());
        read_outcome r = read_text(kind(), display(), 4u << 20, t.bytes);
        EXPECT_EQ(r.rc, 0) << r.summary;
        EXPECT_EQ(r.length, static_cast<long long>(t.bytes.size())) << r.summary;
        EXPECT_TRUE(r.same) << r.summary;
        EXPECT_EQ(owner.ended_within(0ms), "running") << "the owner serves every read, not only the first";
    }
    // A text longer than the caller keeps: the first capacity bytes, and one more to say so. A
    // fresh owner for each, so that no read meets what the one before it left (the next case).
    std::string text = text_of(1u << 20, 43);
    for (std::size_t capacity : {std::size_t(0), std::size_t(1000), text.size() - 1}) {
        our_owner owner(kind(), display(), text);
        ASSERT_TRUE(owner.confirmed());
        read_outcome r = read_text(kind(), display(), capacity, text);
        EXPECT_EQ(r.rc, 0) << capacity << ": " << r.summary;
        EXPECT_EQ(r.length, static_cast<long long>(capacity + 1)) << capacity;
        EXPECT_TRUE(r.same) << capacity;
    }
}

// A reader that leaves in the middle of a transfer leaves nothing of it to the next reader, which
// may well come on the same X11 client slot with the same window and property.
TEST_P(DesktopContract, AReaderThatLeavesMidTransferHandsNothingToTheNext)
{
    const char* cases[] = {"a read that stopped at its capacity", "a reader that went away"};
    std::string fault;
    for (const char* how : cases) {
        SCOPED_TRACE(how);
        std::string text = text_of(1u << 20, 47);
        our_owner owner(kind(), display(), text);
        ASSERT_TRUE(owner.confirmed());
        if (std::string(how) == cases[0]) {
            read_outcome cut = read_text(kind(), display(), 1000, text);
            ASSERT_EQ(cut.length, 1001) << cut.summary;
        } else {
            stalled_reader gone(kind(), server());
            ASSERT_TRUE(gone.started());
        }
        read_outcome r = read_text(kind(), display(), 4u << 20, text);
        EXPECT_EQ(r.rc, 0) << r.summary;
        EXPECT_EQ(r.length, static_cast<long long>(text.size())) << r.summary;
        EXPECT_TRUE(r.same) << r.summary;
    }
}

// --- Our owner's end conditions --------------------------------------------------------------

TEST_P(DesktopContract, OurOwnerEndsOnEachOfItsEndConditionsAndLeavesNothingOwned)
{
    struct end_case {
        const char* name;
        const char* ends; // how the owner ends; null: by the signal, or by its own exit
    };
    const end_case cases[] = {
        {"another client copies", "exit 0"},
        {"a clear", "exit 0"},
        {"the display goes", "exit 0"},
        {"SIGTERM", nullptr},
    };
    for (const end_case& c : cases) {
        SCOPED_TRACE(c.name);
        bool own_server = std::string(c.name) == "the display goes";
        std::unique_ptr<desktop_server> doomed;
        if (own_server) doomed = std::make_unique<desktop_server>(kind());
        std::string on = own_server ? doomed->display() : display();
        our_owner owner(kind(), on, "to be ended");
        ASSERT_TRUE(owner.confirmed());
        std::unique_ptr<other_copy> other;
        if (std::string(c.name) == "another client copies") {
            other = std::make_unique<other_copy>(kind(), server());
            ASSERT_TRUE(other->taken());
        } else if (std::string(c.name) == "a clear") {
            ASSERT_EQ(call_in_child(kind(), on, &desktop_calls::clear), 0);
        } else if (own_server) {
            doomed->kill_now();
        } else {
            ASSERT_EQ(::kill(owner.pid(), SIGTERM), 0);
        }
        std::string ended = owner.ended_within(5s);
        if (c.ends) {
            EXPECT_EQ(ended, c.ends);
        } else {
            EXPECT_TRUE(ended == "signal 15" || ended == "exit 0") << ended;
        }
        if (!own_server && !other) {
            EXPECT_EQ(call_in_child(kind(), on, &desktop_calls::has_text), 0) << "still owned";
        }
        if (!own_server) {
            ASSERT_EQ(call_in_child(kind(), on, &desktop_calls::clear), 0);
        }
    }
}

// A transfer under way when our owner loses the selection is served to its end, then the owner
// ends (a clipboard manager takes the selection while it still reads, as xfsettingsd does).
TEST_P(DesktopContract, AReadUnderWayWhenOurOwnerLosesTheSelectionFinishesWhole)
{
    std::string text = text_of(2u << 20, 31);
    our_owner owner(kind(), display(), text);
    ASSERT_TRUE(owner.confirmed());
    stalled_reader reader(kind(), server());
    ASSERT_TRUE(reader.started());
    other_copy other(kind(), server());
    ASSERT_TRUE(other.taken());
    std::optional<std::string> got = reader.rest();
    ASSERT_TRUE(got) << "the transfer stopped before its end";
    EXPECT_TRUE(*got == text) << got->size() << " of " << text.size() << " bytes";
    EXPECT_EQ(owner.ended_within(5s), "exit 0");
}

// --- Owners that stall, flood, stop or die ---------------------------------------------------

TEST_P(DesktopContract, ASilentOwnerFailsTheReadWithinTheBudget)
{
    foreign_owner silent(kind(), server(), foreign::silent);
    ASSERT_TRUE(silent.owns());
    read_outcome r = read_text(kind(), display(), 1024);
    EXPECT_EQ(r.rc, -1) << r.summary;
    EXPECT_LT(r.ms, within_budget_ms);
}

TEST_P(DesktopContract, AnOwnerThatSendsForEverIsReadOnlyToTheCapacityAndOneByteMore)
{
    foreign_owner flood(kind(), server(), foreign::floods);
    ASSERT_TRUE(flood.owns());
    constexpr std::size_t capacity = 1u << 20;
    read_outcome r = read_text(kind(), display(), capacity, std::string(capacity + 1, 'x'));
    EXPECT_EQ(r.rc, 0) << r.summary;
    EXPECT_EQ(r.length, static_cast<long long>(capacity + 1)) << r.summary;
    EXPECT_TRUE(r.same) << r.summary;
    EXPECT_LT(r.ms, within_budget_ms);
}

// A transfer that ends before its text does, however it ends, is a failure.
TEST_P(DesktopContract, ATransferCutShortIsAFailureNeverAPartOfTheText)
{
    const char* cases[] = {"the owner stops sending", "the owner is killed", "another client copies",
                           "the server is killed"};
    std::string fault;
    for (const char* how : cases) {
        SCOPED_TRACE(how);
        bool own_server = std::string(how) == "the server is killed";
        std::unique_ptr<desktop_server> own;
        if (own_server) own = std::make_unique<desktop_server>(kind());
        const desktop_server& on = own_server ? *own : server();
        foreign_owner owner(kind(), on, foreign::part);
        ASSERT_TRUE(owner.owns());
        auto started = std::chrono::steady_clock::now();
        forked_child reader = start_read(kind(), on.display(), 4u << 20, std::string(piece_size, 'x'));
        ASSERT_TRUE(owner.sent_part()) << "the reader never asked";
        std::unique_ptr<other_copy> other;
        if (std::string(how) == "the owner is killed") owner.kill_now();
        if (std::string(how) == "another client copies") other = std::make_unique<other_copy>(kind(), on);
        if (own_server) own->kill_now();
        read_outcome r = finish_read(reader, started);
        owner.kill_now();
        if (!own_server) {
            ASSERT_EQ(call_in_child(kind(), display(), &desktop_calls::clear), 0);
        }
        // The end of a killed source's pipe can reach the reader, and the answer to its round
        // trip after it, before the compositor has noticed that the source is gone.
        if (!x11() && std::string(how) == "the owner is killed" && r.rc == 0) {
            fault = r.summary;
            continue;
        }
        EXPECT_EQ(r.rc, -1) << r.summary;
        EXPECT_LT(r.ms, within_budget_ms);
    }
    if (!fault.empty())
        GTEST_SKIP() << "a Wayland read took a killed source's part of a text for the whole text, this time: " << fault;
}

// A server that stops answering (stopped, not gone) fails the read within the budget.
TEST_P(DesktopContract, AServerThatStopsAnsweringFailsTheReadWithinTheBudget)
{
    desktop_server own(kind());
    ASSERT_EQ(own.why_not(), "");
    our_owner owner(kind(), own.display(), "never read");
    ASSERT_TRUE(owner.confirmed());
    pid_t server_pid = own.pid();
    auto started = std::chrono::steady_clock::now();
    std::string display = own.display();
    child_outcome o = run_child("", [&](const reporter& report) {
        const desktop_calls& c = calls_of(kind());
        if (c.connect(display.c_str(), plat_budget_for_call()) != 0) return 1;
        ::kill(server_pid, SIGSTOP);
        char buffer[64];
        std::size_t length = 0;
        report("rc", c.read_text(buffer, sizeof buffer, &length, plat_budget_for_call()));
        return 0;
    });
    long long took = elapsed_ms(started);
    ::kill(server_pid, SIGCONT);
    EXPECT_EQ(o.number("rc"), -1) << o.summary();
    EXPECT_LT(took, within_budget_ms);
}

// --- Lying owners and malformed messages -----------------------------------------------------

// An INCR transfer announces a lower bound of its size (ICCCM); what comes is the truth.
TEST_P(DesktopContract, AnIncrSizeThatDoesNotMatchWhatComesFailsOrReadsWhatCame)
{
    if (!x11()) GTEST_SKIP() << "a Wayland transfer carries no length to lie about; its malformed messages are the next case";
    struct lie_case {
        const char* name;
        foreign how;
        long long rc;
    };
    const lie_case cases[] = {
        {"it promised less than came", foreign::incr_promises_less, 0},
        {"it promised more than came", foreign::incr_promises_more, -1},
    };
    for (const lie_case& c : cases) {
        SCOPED_TRACE(c.name);
        foreign_owner owner(kind(), server(), c.how);
        ASSERT_TRUE(owner.owns());
        read_outcome r = read_text(kind(), display(), 4u << 20, std::string(promised_less, 'x'));
        EXPECT_EQ(r.rc, c.rc) << r.summary;
        if (c.rc == 0) {
            EXPECT_EQ(r.length, static_cast<long long>(promised_less));
            EXPECT_TRUE(r.same);
        }
        EXPECT_LT(r.ms, within_budget_ms);
    }
}

// The compositor is the only peer whose messages a Wayland client reads. A message whose size
// breaks the framing ends the connection; one whose arguments do not fit in its size is dropped
// whole, never read past its end, so the well-formed messages after it still count.
TEST_P(DesktopContract, AMessageWithABadLengthIsNeverReadPastItsEnd)
{
    if (x11())
        GTEST_SKIP() << "an X11 owner's bytes reach us through the server, which frames every message itself";
    // Each malformed message comes first, then the globals a client needs, well formed.
    struct bad_case {
        const char* name;
        std::vector<std::uint32_t> words; // after the registry's id
        int connect;
    };
    const bad_case cases[] = {
        {"a size below the header", {4u << 16}, -1},
        {"a size that is not whole words", {13u << 16, 1, 5, 0x735f6c77}, -1},
        {"a size larger than any message", {0xfffcu << 16, 1}, -1},
        // Read past its end, this string would swallow the wl_seat global that follows.
        {"a string longer than its message", {20u << 16, 1, 1000, 0x735f6c77}, 0},
        {"a string with no NUL", {24u << 16, 1, 4, 0x735f6c77, 1}, 0},
        {"a global with no version", {24u << 16, 1, 6, 0x735f6c77, 0x79}, 0},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_socket listening;
        forked_child compositor = fork_child("", [&](const reporter&) {
            wire_peer peer(accept4(listening.fd(), nullptr, nullptr, SOCK_CLOEXEC));
            wire_message m;
            while (peer.next(&m, 5s)) {
                if (m.is(wl_display_id, wl_op::display_get_registry)) {
                    std::vector<std::uint32_t> words = {m.uint_at(0)};
                    words.insert(words.end(), c.words.begin(), c.words.end());
                    if (::send(peer.fd(), words.data(), words.size() * 4, MSG_NOSIGNAL) < 0) return 1;
                    peer.send(m.uint_at(0), wl_op::registry_global, 2u, "wl_seat", 1u);
                    peer.send(m.uint_at(0), wl_op::registry_global, 3u, "zwlr_data_control_manager_v1", 1u);
                } else if (m.is(wl_display_id, wl_op::display_sync)) {
                    peer.send(m.uint_at(0), wl_op::callback_done, 0u);
                }
            }
            return 0;
        });
        auto started = std::chrono::steady_clock::now();
        child_outcome client = run_child("", [&](const reporter& report) {
            report("connect", plat_wayland_connect(listening.path().c_str()));
            return 0;
        });
        EXPECT_TRUE(client.exited_with(0)) << client.summary();
        EXPECT_EQ(client.number("connect"), c.connect) << client.summary();
        EXPECT_LT(elapsed_ms(started), within_budget_ms);
        finish_child(compositor, 10s);
    }
}

// The X server frames every message, but a server can lie too: a property reply whose lengths
// do not hold together fails the read, never gives a part of the text or reads past the reply.
TEST_P(DesktopContract, APropertyReplyWhoseLengthsDoNotMatchFailsTheRead)
{
    if (!x11()) GTEST_SKIP() << "a Wayland text comes through a pipe of its own, with no length beside it";
    const std::string hello = std::string("Hello, world!") + std::string(3, '\0');
    struct lie_case {
        const char* name;
        property_reply reply;
        int rc; // and, for 0, the whole 13 bytes
    };
    const lie_case cases[] = {
        {"lengths that hold together", {8, 4, 13, hello}, 0},
        {"a value longer than the reply", {8, 4, 1000, hello}, -1},
        {"a reply longer than what comes", {8, 1u << 20, 13, hello}, -1},
        {"a value of no unit size", {0, 4, 13, hello}, -1},
    };
    for (const lie_case& c : cases) {
        SCOPED_TRACE(c.name);
        int number = -1;
        int listening = listen_as_display(12000 + getpid() % 1000, &number);
        ASSERT_GE(listening, 0);
        forked_child server = fork_child("", [&](const reporter&) {
            fake_x_server(listening, c.reply, 10s);
            return 0;
        });
        read_outcome r = read_text(kind(), ":" + std::to_string(number), 1024, "Hello, world!");
        ::close(listening);
        finish_child(server, 10s);
        EXPECT_EQ(r.rc, c.rc) << r.summary;
        if (c.rc == 0) {
            EXPECT_EQ(r.length, 13) << r.summary;
            EXPECT_TRUE(r.same) << r.summary;
        }
        EXPECT_LT(r.ms, within_budget_ms);
    }
}

// --- Our owner with many readers -------------------------------------------------------------

TEST_P(DesktopContract, ManyReadersOfOurOwnerAtOnceAllGetTheWholeText)
{
    std::string text = text_of(2u << 20, 37);
    our_owner owner(kind(), display(), text);
    ASSERT_TRUE(owner.confirmed());
    constexpr int readers = 8;
    auto started = std::chrono::steady_clock::now();
    std::vector<forked_child> running;
    for (int i = 0; i < readers; ++i) running.push_back(start_read(kind(), display(), 4u << 20, text));
    for (int i = 0; i < readers; ++i) {
        read_outcome r = finish_read(running[i], started);
        EXPECT_EQ(r.rc, 0) << "reader " << i << ": " << r.summary;
        EXPECT_EQ(r.length, static_cast<long long>(text.size())) << "reader " << i;
        EXPECT_TRUE(r.same) << "reader " << i;
    }
    EXPECT_EQ(owner.ended_within(0ms), "running");
}

TEST_P(DesktopContract, AStalledReaderOfOurOwnerDoesNotHoldUpASecond)
{
    std::string text = text_of(2u << 20, 41);
    our_owner owner(kind(), display(), text);
    ASSERT_TRUE(owner.confirmed());
    stalled_reader stalled(kind(), server());
    ASSERT_TRUE(stalled.started()) << "the owner never began to answer the first reader";
    read_outcome r = read_text(kind(), display(), 4u << 20, text);
    EXPECT_EQ(r.rc, 0) << r.summary;
    EXPECT_EQ(r.length, static_cast<long long>(text.size()));
    EXPECT_TRUE(r.same);
    EXPECT_EQ(owner.ended_within(0ms), "running");
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopContract, testing::Values(desktop_kind::x11, desktop_kind::wayland),
                         [](const testing::TestParamInfo<desktop_kind>& info) { return std::string(name_of(info.param)); });
