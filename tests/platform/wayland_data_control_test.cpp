// The Wayland clipboard through data-control, against a headless sway of the test's own and
// the independent clients of wl-clipboard in both directions, plus small fake compositors for
// what sway never does (no data-control, a silent or refused socket, an owner that never
// closes its pipe). Each platform call runs in a forked child, one connection per process, as
// in the programs.
#include "forked_child.hpp"
#include "process.hpp"
#include "sway.hpp"
#include "texts.hpp"
#include "wayland_wire.hpp"
#include "wayland_data_control.hpp"
#include "desktop.hpp"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace test_support;
using namespace std::chrono_literals;

namespace {

// The owner's tag travels as the name of an offered type, not as data: this prefix with the tag
// behind it. With the tag "4711.cafe" the list of formats ends in this prefix followed by
// "4711.cafe", which is how one of the tests below asks for it.
const std::string tag_type_prefix = "application/x-vorlix-owner-mark;item=";

// The steady clock keeps a change of the system time out of the measured deadlines. The cast cuts
// towards zero, so 1999.9 ms count as 1999.
long long elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// A started client of wl-clipboard: its process id and, when asked for, the read end of its
// standard output.
struct client {
    // Stays -1 when the program was not found, or its pipe or process could not be made, so
    // callers check it before they wait or send a signal.
    pid_t pid = -1;
    int out = -1;
};

// Starts program with its standard input from input_file (or /dev/null), its standard output
// into a pipe when capture is set (else /dev/null) and its standard error on /dev/null.
client start_client(const std::vector<std::string>& args, const std::vector<std::string>& settings,
                    const std::string& input_file = "", bool capture = false)
{
    // Everything that allocates (the lookup of the program, the strings and both pointer arrays)
    // is done before the fork, so the child has little more than system calls to make before
    // execve.
    client c;
    std::string program = find_program(args[0]);
    if (program.empty()) return c;
    int fds[2] = {-1, -1};
    if (capture && pipe2(fds, O_CLOEXEC) != 0) return c;
    // The environment is built from nothing rather than copied, so a client sees no display or
    // runtime folder of the session the tests run in, but just what settings names.
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/nonexistent"};
    env.insert(env.end(), settings.begin(), settings.end());
    // These pointers, like those of argv below, point into the strings of the vectors beside them.
    // Those vectors must not grow or change between here and execve, and both arrays need the
    // closing null.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings = args;
    argv_strings[0] = program;
    std::vector<char*> argv;
    for (std::string& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    c.pid = fork();
    if (c.pid == 0) {
        int in = open(input_file.empty() ? "/dev/null" : input_file.c_str(), O_RDONLY);
        int null_fd = open("/dev/null", O_WRONLY);
        // dup2 clears close-on-exec on the copy, so descriptors 0 to 2 outlive execve although the
        // pipe was made with O_CLOEXEC.
        dup2(in, 0);
        dup2(capture ? fds[1] : null_fd, 1);
        dup2(null_fd, 2);
        // Closes everything from descriptor 3 up. An end of some other pipe inherited from the
        // test process would otherwise stay open as long as this client lives, and whoever reads
        // that pipe would wait for an end that does not come.
        syscall(SYS_close_range, 3u, ~0u, 0u);
        // An ignored signal stays ignored across execve, so the default is put back: a client
        // whose reader has gone is then ended by SIGPIPE, as it would be from a shell.
        signal(SIGPIPE, SIG_DFL);
        execve(argv[0], argv.data(), envp.data());
        // Reached when execve fails. _exit leaves without running the exit handlers and buffers
        // copied from the test process.
        _exit(127);
    }
    if (capture) {
        // The parent's copy of the write end has to go, or reading the output would never come to
        // its end, even after the client has exited.
        close(fds[1]);
        c.out = fds[0];
    }
    return c;
}

struct paste_result {
    test_support::ending ended;
    std::string out;
};

// Runs one client to its end and gathers its output. A client that could not be started leaves the
// result as it was made, with empty output, so callers look at the ending as well where the
// difference matters.
paste_result run_paste(const std::vector<std::string>& args, const std::vector<std::string>& settings)
{
    paste_result r;
    client c = start_client(args, settings, "", true);
    if (c.pid < 0) return r;
    // The output is read to its end before the process is waited for. The other way round, a text
    // larger than the pipe would block the client in its write while the test waits for it to
    // exit.
    r.out = test_support::read_all(c.out, 30s);
    close(c.out);
    r.ended = test_support::wait_for(c.pid, 10s);
    return r;
}

// The platform's calls in a forked child, as a program makes them: connect, then body.
template <class Body>
child_outcome with_connection(const std::string& display, Body body, std::chrono::milliseconds limit = 30s)
{
    // The child exits with 0 even when the connection fails. The failure is seen in the value
    // "connect", and the body's own values are then not reported, so a test that finds one missing
    // should look at "connect" first.
    return run_child(
        "",
        [&](const reporter& report) {
            int rc = plat_wayland_connect(display.c_str());
            report("connect", rc);
            if (rc != 0) return 0;
            body(report);
            return 0;
        },
        limit);
}

// A compositor that announces globals (interface names, each version 1), answers every sync,
// and reports the interfaces a client binds as "bound=<names, comma-separated>".
child_outcome fake_compositor_binds(const std::vector<std::string>& globals, const std::string& display_of_client)
{
    // The socket exists before either process is forked, so the client may connect before the
    // server has come to accept: the connection waits in the queue of the listening socket.
    fake_socket listening;
    forked_child server = fork_child("", [&](const reporter& report) {
        wire_peer peer(accept4(listening.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (peer.fd() < 0) return 1;
        std::string bound;
        wire_message m;
        while (peer.next(&m)) {
            if (m.is(wl_display_id, wl_op::display_get_registry)) {
                // The globals get the names 1, 2, 3 and so on in the order of the list, all sent
                // as the answer to get_registry and so ahead of the answer to a later sync.
                for (std::size_t i = 0; i < globals.size(); ++i)
                    peer.send(m.uint_at(0), wl_op::registry_global, static_cast<std::uint32_t>(i + 1), globals[i], 1u);
            } else if (m.is(wl_display_id, wl_op::display_sync)) {
                peer.send(m.uint_at(0), wl_op::callback_done, 0u);
            } else if (m.is(2, wl_op::registry_bind)) {
                // Binds are looked for on object 2, the first id free after the display's 1, so
                // this holds for a client whose first new object is the registry. Argument 1 of
                // the bind is the interface name. A bind of wl_seat and then of the manager gives
                // "wl_seat,zwlr_data_control_manager_v1".
                bound += (bound.empty() ? "" : ",") + m.string_at(1);
            }
        }
        report("bound", bound);
        return 0;
    });
    std::string display = display_of_client.empty() ? listening.path() : display_of_client;
    child_outcome client = run_child("", [&](const reporter& report) {
        report("connect", plat_wayland_connect(display.c_str()));
        plat_wayland_disconnect();
        return 0;
    });
    // The server reports when its loop over the client's messages has ended, so it is collected
    // after the client has run. Its value then joins the client's, and the caller has one outcome
    // to check.
    child_outcome server_end = finish_child(server, 10s);
    client.values["bound"] = server_end.text("bound");
    return client;
}

class WaylandDataControl : public testing::Test {
protected:
    // Made once for the whole suite, so no case may kill or stop this compositor. Those that need
    // one to die start a sway of their own.
    static void SetUpTestSuite() { compositor = new sway(); }
    static void TearDownTestSuite()
    {
        delete compositor;
        compositor = nullptr;
    }

    void SetUp() override
    {
        if (find_program("sway").empty()) GTEST_SKIP() << "sway is not installed";
        ASSERT_TRUE(compositor->running()) << compositor->why();
        // Every case starts with nothing owned, whatever the one before left.
        child_outcome cleared = with_connection(display(), [](const reporter& report) { report("clear", plat_wayland_clear()); });
        ASSERT_EQ(cleared.number("clear"), 0) << cleared.summary();
    }
    void TearDown() override
    {
        bool killed_a_copier = false;
        for (pid_t pid : started_) {
            killed_a_copier = killed_a_copier || copiers_.count(pid) != 0;
            kill(pid, SIGKILL);
            test_support::wait_for(pid, 5s);
        }
        // A wl-copy that ended by itself took its buffer with it; another test's may be in use.
        if (killed_a_copier) remove_new_copy_buffers();
    }

    static void require_wl_clipboard()
    {
        if (find_program("wl-copy").empty() || find_program("wl-paste").empty()) GTEST_SKIP() << "wl-clipboard is not installed";
    }

    static const std::string& display() { return compositor->socket(); }

    // Our owner, in a forked child, serving text with tag; the process id once it has confirmed
    // the selection, else -1.
    pid_t start_owner(const std::string& text, const std::string& tag, const std::string& on = "")
    {
        return start_owner_of(-1, text, text.size(), tag, on);
    }
    // The same, serving length bytes of the test's own item file when item is not -1.
    // With fault, the owner runs with that VORLIX_FAULT.
    pid_t start_owner_of(int item, const std::string& text, std::size_t length, const std::string& tag,
                         const std::string& on = "", const char* fault = nullptr)
    {
        // The pipe carries one byte from the owner to the test. plat_wayland_serve gets the write
        // end and is expected to write to it when the selection is confirmed, so a test that has
        // the process id can paste at once.
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return -1;
        std::string socket = on.empty() ? display() : on;
        pid_t pid = test_support::start_child([&] {
            close(fds[0]);
            // Set in the child, so the fault reaches this owner alone and neither the test process
            // nor later children.
            if (fault != nullptr) setenv("VORLIX_FAULT", fault, 1);
            ASSERT_EQ(plat_wayland_connect(socket.c_str()), 0);
            // A given item is the descriptor inherited through fork, hence the same open file the
            // test holds, and the test can change the file under a serving owner. Without one, the
            // child makes its own file from text.
            int served = item >= 0 ? item : test_support::item_file(text);
            EXPECT_EQ(plat_wayland_serve(served, length, tag.c_str(), fds[1]), 0);
        });
        // With the parent's copy closed, an owner that dies before confirming leaves the pipe
        // without a writer. The read then returns 0 instead of 1 and the start counts as failed.
        close(fds[1]);
        char byte = 0;
        bool confirmed = channel::readable_within(fds[0], 5s) && read(fds[0], &byte, 1) == 1;
        close(fds[0]);
        // Recorded even when nothing was confirmed, so that TearDown ends an owner that hangs.
        if (pid > 0) started_.push_back(pid);
        return confirmed ? pid : -1;
    }

    // A bare client of the test's own making as the selection's source, offering types; once
    // the compositor has taken the selection, it plays behaviour with its source's id. Its
    // process id, or -1.
    template <class Behaviour>
    pid_t start_bare_source(const std::vector<std::string>& types, Behaviour behaviour, const std::string& on = "")
    {
        // Two ids are kept apart: the one handed out through the pointer goes into the list for
        // TearDown, while the one returned tells the caller whether the source took the selection.
        pid_t pid = -1;
        pid_t owning = test_support::start_bare_source(on.empty() ? display() : on, types, behaviour, &pid);
        if (pid > 0) started_.push_back(pid);
        return owning;
    }

    // The owner has ended by itself, with every check in it passed.
    void expect_owner_ended(pid_t pid, std::chrono::milliseconds limit = 5s)
    {
        test_support::ending e = test_support::wait_for(pid, limit);
        EXPECT_TRUE(e.exited && e.code == 0) << "owner " << test_support::describe(e);
        // The process has been waited for and its id may be given out again, so TearDown must not
        // send a signal to it.
        forget(pid);
    }

    // wl-copy in the foreground (so its process id is the owner's), once its selection is set
    // and has replaced any of ours.
    pid_t start_wl_copy(const std::vector<std::string>& options, const std::string& text, bool as_argument = false)
    {
        std::vector<std::string> args = {"wl-copy", "-f"};
        args.insert(args.end(), options.begin(), options.end());
        std::string input;
        if (as_argument) {
            args.push_back(text);
        } else {
            input = scratch() + "/input";
            std::FILE* f = std::fopen(input.c_str(), "wb");
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        note_copy_buffers();
        client c = start_client(args, compositor->client_env(), input);
        if (c.pid < 0) return -1;
        started_.push_back(c.pid);
        copiers_.insert(c.pid);
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            child_outcome probe = with_connection(display(), [](const reporter& report) {
                char tag[300];
                report("text", plat_wayland_has_text());
                report("ours", plat_wayland_owner_tag(tag, sizeof tag));
            });
            if (probe.number("text") == 1 && probe.number("ours") == 0) return c.pid;
            std::this_thread::sleep_for(2ms);
        }
        return -1;
    }

    // Ends wl-copy the way it ends in use, by losing the selection, so it removes its buffer.
    void end_wl_copy(pid_t pid)
    {
        with_connection(display(), [](const reporter& report) { report("clear", plat_wayland_clear()); });
        test_support::ending e = test_support::wait_for(pid, 5s);
        EXPECT_TRUE(e.exited && e.code == 0) << "wl-copy " << test_support::describe(e);
        forget(pid);
    }

    void forget(pid_t pid) { started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end()); }

    // The folder is made at the first call, so a case that needs no input file creates none.
    // mkdtemp writes the name it chose over the X's in dir.
    const std::string& scratch()
    {
        if (scratch_.empty()) {
            char dir[] = "/tmp/vorlix-wayland-test-XXXXXX";
            if (mkdtemp(dir)) scratch_ = dir;
        }
        return scratch_;
    }
    // Runs after TearDown, and that order matters: remove_new_copy_buffers still needs the size of
    // the input file in this folder.
    ~WaylandDataControl() override
    {
        std::error_code ignored;
        if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ignored);
    }

    static sway* compositor;

private:
    // wl-copy 2.1 keeps a copy of its input in /tmp/wl-copy-buffer-*, removed only when it ends
    // by itself. After a wl-copy that had to be killed, the new folders holding our input go:
    // tests run side by side, so a folder of another test's live wl-copy may match too, and
    // only a kill of ours is worth that risk.
    void note_copy_buffers()
    {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator("/tmp", ignored))
            if (entry.path().filename().string().rfind("wl-copy-buffer-", 0) == 0) buffers_before_.insert(entry.path());
        noted_ = true;
    }
    void remove_new_copy_buffers()
    {
        // Without a list made beforehand every buffer folder in /tmp would look new, among them
        // those of the user's own wl-copy.
        if (!noted_) return;
        std::error_code ignored;
        std::string input = scratch_.empty() ? "" : scratch_ + "/input";
        if (input.empty() || !std::filesystem::exists(input, ignored)) return;
        auto size = std::filesystem::file_size(input, ignored);
        for (const auto& entry : std::filesystem::directory_iterator("/tmp", ignored)) {
            std::string name = entry.path().filename().string();
            // Searching backwards from position 0 can match at the start alone, so this tests for
            // the prefix. Folders that were there before the copier started are passed over too.
            if (name.rfind("wl-copy-buffer-", 0) != 0 || buffers_before_.count(entry.path())) continue;
            std::filesystem::path copy = entry.path() / "input"; // it keeps its input's name
            // The last guard before a folder is deleted: it must hold a file named "input" of
            // exactly the size of ours. With an input of 13 bytes, a new folder whose file has 14
            // stays.
            if (std::filesystem::exists(copy, ignored) && std::filesystem::file_size(copy, ignored) == size)
                std::filesystem::remove_all(entry.path(), ignored);
        }
    }

    std::vector<pid_t> started_;
    std::string scratch_;
    std::set<pid_t> copiers_;
    std::set<std::filesystem::path> buffers_before_;
    // Tells "listed and found none" from "not listed", which an empty buffers_before_ could not.
    bool noted_ = false;
};
sway* WaylandDataControl::compositor = nullptr;

} // namespace

TEST_F(WaylandDataControl, SwayOffersDataControlAndASeatWithoutInputDevices)
{
    std::vector<wayland_global> globals = wayland_globals(display());
    // Points into globals, which therefore must not change while it is used. If a compositor
    // offers both managers, the later one in the list is looked at.
    const wayland_global* manager = nullptr;
    bool seat = false;
    for (const wayland_global& g : globals) {
        if (g.interface == "zwlr_data_control_manager_v1" || g.interface == "ext_data_control_manager_v1") manager = &g;
        if (g.interface == "wl_seat") seat = true;
    }
    ASSERT_NE(manager, nullptr) << "no data-control global among " << globals.size();
    EXPECT_GE(manager->version, 1u);
    if (manager->interface == "zwlr_data_control_manager_v1") {
        EXPECT_EQ(manager->version, 2u) << "sway 1.7 offers version 2";
    }
    EXPECT_TRUE(seat);
    child_outcome c = with_connection(display(), [](const reporter& report) { report("text", plat_wayland_has_text()); });
    EXPECT_EQ(c.number("connect"), 0) << c.summary();
    EXPECT_EQ(c.number("text"), 0) << c.summary();
}

TEST_F(WaylandDataControl, NothingOwnedIsNoTextAndNoTag)
{
    child_outcome c = with_connection(display(), [](const reporter& report) {
        report("text", plat_wayland_has_text());
        char tag[64] = "unchanged";
        report("tag", plat_wayland_owner_tag(tag, sizeof tag));
        char buffer[16];
        // Starts at a value no empty clipboard gives, so the 0 expected below shows that the call
        // itself set the length. Its result 1 means there is no text, apart from 0 for a text read
        // and -1 for a failure.
        std::size_t length = 99;
        report("read", plat_wayland_read_text(buffer, sizeof buffer, &length));
        report("length", static_cast<long long>(length));
    });
    EXPECT_EQ(c.number("connect"), 0) << c.summary();
    EXPECT_EQ(c.number("text"), 0);
    EXPECT_EQ(c.number("tag"), 0);
    EXPECT_EQ(c.number("read"), 1);
    EXPECT_EQ(c.number("length"), 0);
}

TEST_F(WaylandDataControl, OurOwnerServesWlPasteEveryTextExactly)
{
    require_wl_clipboard();
    for (const text_case& t : texts()) {
        SCOPED_TRACE(t.name);
        pid_t owner = start_owner(t.bytes, "tag-1");
        ASSERT_GT(owner, 0) << "the selection was not confirmed";
        // The option -n keeps wl-paste from adding a newline, without which no comparison of exact
        // bytes would hold. The bytes are compared inside EXPECT_TRUE, so a failure does not print
        // a text of megabytes.
        paste_result paste = run_paste({"wl-paste", "-n"}, compositor->client_env());
        EXPECT_TRUE(paste.ended.exited && paste.ended.code == 0) << test_support::describe(paste.ended);
        EXPECT_EQ(paste.out.size(), t.bytes.size());
        EXPECT_TRUE(paste.out == t.bytes);
        if (t.bytes.size() < 100) {
            paste_result plain = run_paste({"wl-paste", "-n", "-t", "text/plain"}, compositor->client_env());
            EXPECT_EQ(plain.out, t.bytes);
        }
        // Clearing takes the selection from this owner, which must then end by itself before the
        // next text gets an owner of its own.
        child_outcome c = with_connection(display(), [](const reporter& report) { report("clear", plat_wayland_clear()); });
        EXPECT_EQ(c.number("clear"), 0) << c.summary();
        expect_owner_ended(owner);
    }
}

TEST_F(WaylandDataControl, WlCopyTextIsReadExactly)
{
    require_wl_clipboard();
    for (const text_case& t : texts()) {
        SCOPED_TRACE(t.name);
        pid_t copier = start_wl_copy({"-t", "text/plain"}, t.bytes);
        ASSERT_GT(copier, 0) << "wl-copy did not take the selection";
        const std::string& expected = t.bytes;
        child_outcome c = with_connection(display(), [&](const reporter& report) {
            report("text", plat_wayland_has_text());
            std::size_t capacity = 64u << 20;
            char* buffer = static_cast<char*>(std::malloc(capacity));
            std::size_t length = 0;
            report("read", plat_wayland_read_text(buffer, capacity, &length));
            report("length", static_cast<long long>(length));
            // Compared in the child, so that the text need not travel back in a report. The
            // lengths come first: a read can give a length of one more than the capacity, and
            // memcmp must not run with that.
            report("same", length == expected.size() && std::memcmp(buffer, expected.data(), length) == 0);
            std::free(buffer);
        });
        EXPECT_EQ(c.number("text"), 1) << c.summary();
        EXPECT_EQ(c.number("read"), 0);
        EXPECT_EQ(c.number("length"), static_cast<long long>(t.bytes.size()));
        EXPECT_EQ(c.number("same"), 1);
        end_wl_copy(copier);
    }
}

TEST_F(WaylandDataControl, WlCopyWithoutATypeIsReadToo)
{
    require_wl_clipboard();
    // With no type given, wl-copy chooses the types it offers by itself, so the read has to find
    // its text among those.
    pid_t copier = start_wl_copy({}, "Hello, world!");
    ASSERT_GT(copier, 0);
    child_outcome c = with_connection(display(), [](const reporter& report) {
        char buffer[64];
        std::size_t length = 0;
        report("read", plat_wayland_read_text(buffer, sizeof buffer, &length));
        report("text", std::string(buffer, length));
    });
    EXPECT_EQ(c.number("read"), 0) << c.summary();
    EXPECT_EQ(c.text("text"), "Hello, world!");
    end_wl_copy(copier);
}

// The word a started program inherits, split into its name and its colon-separated fields.
struct handover_word {
    std::string name;
    std::vector<std::string> fields;
    explicit handover_word(const std::string& entry)
    {
        std::size_t eq = entry.find('=');
        name = entry.substr(0, eq);
        for (std::size_t at = eq + 1;;) {
            std::size_t colon = entry.find(':', at);
            fields.push_back(entry.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
            if (colon == std::string::npos) break;
            at = colon + 1;
        }
    }
    std::string value() const
    {
        std::string v;
        for (const std::string& f : fields) v += (v.empty() ? "" : ":") + f;
        return v;
    }
};
constexpr std::size_t word_pid = 0, word_fd = 1, word_registry = 3, word_device = 6, word_flags = 9;

std::string hex(long long n)
{
    char out[32];
    std::snprintf(out, sizeof out, "%llx", n);
    return out;
}

// In a child of the calling process, as a started program: takes over the connection value
// names and reports, under prefix, what the take-over returned, whether the descriptor fd is
// still open and close-on-exec, and what a read of the selection then gives.
void adopt_in_child(const std::string& display, const std::string& name, const std::string& value, int fd,
                    const std::string& prefix, const reporter& report, bool let_go = false)
{
    std::fflush(nullptr);
    pid_t child = fork();
    // As after a start: the caller's end goes at once, whether or not the child has read yet.
    if (child > 0 && let_go) plat_wayland_disconnect();
    if (child == 0) {
        // As a started program inherits it: without close-on-exec.
        if (fd > 2) fcntl(fd, F_SETFD, 0);
        setenv(name.c_str(), value.c_str(), 1);
        int rc = plat_wayland_adopt(display.c_str());
        report(prefix + "adopt", rc);
        int flags = fcntl(fd, F_GETFD);
        report(prefix + "open", flags >= 0);
        report(prefix + "cloexec", flags >= 0 && (flags & FD_CLOEXEC) != 0);
        if (rc == 0) {
            char buffer[64];
            std::size_t length = 0;
            report(prefix + "read", plat_wayland_read_text(buffer, sizeof buffer, &length));
            report(prefix + "text", std::string(buffer, length));
            report(prefix + "again", plat_wayland_adopt(display.c_str()));
        }
        _exit(0);
    }
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
}

TEST_F(WaylandDataControl, AStartedProgramTakesOverTheConnectionItsParentHandsIt)
{
    require_wl_clipboard();
    pid_t copier = start_wl_copy({"-t", "text/plain"}, "handed over");
    ASSERT_GT(copier, 0);
    std::string socket = display();
    child_outcome c = with_connection(socket, [&](const reporter& report) {
        char entry[160];
        int fd = -1;
        // Until the selection is known there is nothing whole to hand over.
        report("before", plat_wayland_handover_entry(entry, sizeof entry, &fd));
        report("has", plat_wayland_has_text());
        bool given = plat_wayland_handover_entry(entry, sizeof entry, &fd);
        report("given", given);
        if (!given) return;
        handover_word word(entry);
        report("name", word.name);
        // A program that never reaches the desktop still passes the connection on to nothing.
        std::fflush(nullptr);
        pid_t claimer = fork();
        if (claimer == 0) {
            fcntl(fd, F_SETFD, 0);
            setenv(word.name.c_str(), word.value().c_str(), 1);
            plat_wayland_claim_inherited();
            report("claimed", (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
            _exit(0);
        }
        waitpid(claimer, nullptr, 0);
        adopt_in_child(socket, word.name, word.value(), fd, "", report, true);
    });
    EXPECT_EQ(c.number("before"), 0) << c.summary();
    EXPECT_EQ(c.number("has"), 1);
    ASSERT_EQ(c.number("given"), 1);
    EXPECT_EQ(c.text("name"), plat_wayland_handover_name());
    EXPECT_EQ(c.number("adopt"), 0);
    EXPECT_EQ(c.number("cloexec"), 1) << "the connection is passed on to no program of its own";
    EXPECT_EQ(c.number("claimed"), 1);
    EXPECT_EQ(c.number("read"), 0);
    EXPECT_EQ(c.text("text"), "handed over");
    EXPECT_EQ(c.number("again"), -1) << "the word is taken once";
    end_wl_copy(copier);
}

// The word is taken only from the parent, for a stream socket to the compositor the program
// would reach itself, with the state of a connection that can be one; a descriptor the parent
// gave that fails is closed, anything else is left alone, and the program connects itself.
TEST_F(WaylandDataControl, AWordThatIsNotAUsableConnectionOfTheParentsIsRefused)
{
    require_wl_clipboard();
    pid_t copier = start_wl_copy({"-t", "text/plain"}, "refused");
    ASSERT_GT(copier, 0);
    std::string socket = display();
    fake_socket other;
    struct refusal {
        const char* name;
        bool fd_left_open;
    };
    const refusal cases[] = {{"another parent", true},       {"a field not hex", true},
                             {"a field short", true},        {"a pipe", true},
                             {"a standard stream", true},    {"another compositor", false},
                             {"primary on a clipboard connection", false}, {"ids out of order", false}};
    child_outcome c = with_connection(socket, [&](const reporter& report) {
        char entry[160];
        int fd = -1;
        report("text", plat_wayland_has_text());
        if (!plat_wayland_handover_entry(entry, sizeof entry, &fd)) return;
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return;
        int elsewhere = wayland_connect(other.path());
        for (const refusal& r : cases) {
            handover_word word(entry);
            int named = fd;
            std::string what = r.name;
            if (what == "another parent") word.fields[word_pid] = hex(getppid());
            if (what == "a field not hex") word.fields[word_device] = "X";
            if (what == "a field short") word.fields.pop_back();
            if (what == "a pipe") named = pipe_fds[0];
            if (what == "a standard stream") named = 2;
            if (what == "another compositor") named = elsewhere;
            if (what == "primary on a clipboard connection") word.fields[word_flags] = "1";
            if (what == "ids out of order") word.fields[word_registry] = word.fields[word_device];
            word.fields[word_fd] = hex(named);
            adopt_in_child(socket, word.name, word.value(), named, what + ".", report);
        }
        // The same word, unbroken, is taken.
        adopt_in_child(socket, handover_word(entry).name, handover_word(entry).value(), fd, "whole.", report);
    });
    ASSERT_EQ(c.number("text"), 1) << c.summary();
    for (const refusal& r : cases) {
        SCOPED_TRACE(r.name);
        std::string prefix = std::string(r.name) + ".";
        EXPECT_EQ(c.number(prefix + "adopt"), -1) << c.summary();
        EXPECT_EQ(c.number(prefix + "open"), r.fd_left_open ? 1 : 0);
    }
    EXPECT_EQ(c.number("whole.adopt"), 0);
    EXPECT_EQ(c.text("whole.text"), "refused");
    end_wl_copy(copier);
}

// A selection of our own owner is read from the store by the program we start, so no
// connection is handed over for it.
TEST_F(WaylandDataControl, NoConnectionIsHandedOverWhileOurOwnerHoldsTheSelection)
{
    pid_t owner = start_owner("ours", "1:2");
    ASSERT_GT(owner, 0);
    child_outcome c = with_connection(display(), [](const reporter& report) {
        char entry[160];
        int fd = -1;
        report("text", plat_wayland_has_text());
        report("given", plat_wayland_handover_entry(entry, sizeof entry, &fd));
    });
    EXPECT_EQ(c.number("text"), 1) << c.summary();
    EXPECT_EQ(c.number("given"), 0);
}

TEST_F(WaylandDataControl, ATextLongerThanTheBufferStopsTheReadAtTheFirstBytePastIt)
{
    require_wl_clipboard();
    std::string text = text_of(300000);
    pid_t copier = start_wl_copy({"-t", "text/plain"}, text);
    ASSERT_GT(copier, 0);
    child_outcome c = with_connection(display(), [&](const reporter& report) {
        // A buffer of 1000 for a text of 300000 gives the length 1001: capacity plus one stands
        // for "longer than this", not for the true size. The call still returns 0 and the buffer
        // holds the first 1000 bytes, so a caller must compare length with capacity before using
        // the text.
        std::vector<char> buffer(1000);
        std::size_t length = 0;
        report("read", plat_wayland_read_text(buffer.data(), buffer.size(), &length));
        report("length", static_cast<long long>(length));
        report("head", std::memcmp(buffer.data(), text.data(), buffer.size()) == 0);
    });
    EXPECT_EQ(c.number("read"), 0) << c.summary();
    EXPECT_EQ(c.number("length"), 1001);
    EXPECT_EQ(c.number("head"), 1);
    end_wl_copy(copier);
}

TEST_F(WaylandDataControl, OwnerTagSeesOursAndNotWlCopysAndWlCopyEndsOurOwner)
{
    require_wl_clipboard();
    pid_t owner = start_owner("ours", "4711.cafe");
    ASSERT_GT(owner, 0);
    auto tag_now = [] {
        return with_connection(display(), [](const reporter& report) {
            char tag[64] = "";
            report("tag_rc", plat_wayland_owner_tag(tag, sizeof tag));
            report("tag", tag);
            // Four bytes cannot hold the nine characters of "4711.cafe". The call tells three
            // outcomes apart: 1 for a tag of ours, 0 for a selection without one, and -1 for a
            // failure such as this.
            char small[4];
            report("small_rc", plat_wayland_owner_tag(small, sizeof small));
        });
    };
    child_outcome ours = tag_now();
    EXPECT_EQ(ours.number("tag_rc"), 1) << ours.summary();
    EXPECT_EQ(ours.text("tag"), "4711.cafe");
    EXPECT_EQ(ours.number("small_rc"), -1) << "a tag that does not fit is a failure, not a cut tag";
    // The tag's own type carries no text, and wl-paste never picks it by itself.
    paste_result tag_paste = run_paste({"wl-paste", "-n", "-t", tag_type_prefix + "4711.cafe"}, compositor->client_env());
    EXPECT_EQ(tag_paste.out, "");
    EXPECT_EQ(run_paste({"wl-paste", "-n"}, compositor->client_env()).out, "ours");
    // What a user sees in a list of the clipboard's formats: the text types and the one mark.
    EXPECT_EQ(run_paste({"wl-paste", "-l"}, compositor->client_env()).out,
              "text/plain;charset=utf-8\ntext/plain\nUTF8_STRING\nTEXT\nSTRING\n" + tag_type_prefix + "4711.cafe\n");

    // The foreign copy takes the selection over, and losing it has to be enough to end our owner:
    // the test sends that process no signal.
    pid_t copier = start_wl_copy({"-t", "text/plain"}, "theirs", true);
    ASSERT_GT(copier, 0);
    expect_owner_ended(owner);
    child_outcome theirs = tag_now();
    EXPECT_EQ(theirs.number("tag_rc"), 0) << theirs.summary();
    end_wl_copy(copier);
}

TEST_F(WaylandDataControl, ClearEndsOurOwnerAndLeavesNothingOwned)
{
    pid_t owner = start_owner("to be cleared", "t");
    ASSERT_GT(owner, 0);
    // The three calls share one connection, so "after" must already see the clear made just before
    // it. The later check over a new connection asks the compositor afresh, independent of
    // anything this one remembers.
    child_outcome c = with_connection(display(), [](const reporter& report) {
        report("before", plat_wayland_has_text());
        report("clear", plat_wayland_clear());
        report("after", plat_wayland_has_text());
    });
    EXPECT_EQ(c.number("before"), 1) << c.summary();
    EXPECT_EQ(c.number("clear"), 0);
    EXPECT_EQ(c.number("after"), 0) << "the compositor's own news of the clear comes before its answer";
    expect_owner_ended(owner);
    child_outcome later = with_connection(display(), [](const reporter& report) { report("text", plat_wayland_has_text()); });
    EXPECT_EQ(later.number("text"), 0) << later.summary();
}

TEST_F(WaylandDataControl, OwnerServesSeveralPastesAtOnceAndDropsOneThatStopsReading)
{
    require_wl_clipboard();
    // 4 MiB is far more than the pipes between owner and test take in, so a paste that is not read
    // cannot finish by being buffered.
    std::string text = text_of(4u << 20);
    pid_t owner = start_owner(text, "t");
    ASSERT_GT(owner, 0);
    // A paste whose output nobody reads fills its pipes and stalls; another is served meanwhile.
    client stuck = start_client({"wl-paste", "-n"}, compositor->client_env(), "", true);
    ASSERT_GT(stuck.pid, 0);
    // Waits until the first bytes are there but reads none of them, so the paste is known to have
    // begun before it stalls.
    ASSERT_TRUE(channel::readable_within(stuck.out, 10s)) << "the first paste never began";
    paste_result second = run_paste({"wl-paste", "-n"}, compositor->client_env());
    EXPECT_TRUE(second.out == text) << second.out.size() << " bytes";
    // Past the stall deadline the stuck paste is dropped: it ends short, and the owner lives on.
    std::this_thread::sleep_for(std::chrono::milliseconds(plat_desktop_stall_ms + 500));
    // What was already in the pipes when the paste was dropped still arrives here. It must be
    // shorter than the text yet match its beginning: cut, but not corrupted. The paste after it
    // shows that dropping one reader left the owner serving.
    std::string stuck_out = test_support::read_all(stuck.out, 10s);
    close(stuck.out);
    test_support::wait_for(stuck.pid, 5s);
    EXPECT_LT(stuck_out.size(), text.size());
    EXPECT_TRUE(text.compare(0, stuck_out.size(), stuck_out) == 0);
    EXPECT_TRUE(run_paste({"wl-paste", "-n"}, compositor->client_env()).out == text);
    with_connection(display(), [](const reporter&) { plat_wayland_clear(); });
    expect_owner_ended(owner);
}

TEST_F(WaylandDataControl, AStoppedOwnerFailsTheReadWithinTheDeadline)
{
    require_wl_clipboard();
    pid_t copier = start_wl_copy({"-t", "text/plain"}, "never sent", true); // no buffer file
    ASSERT_GT(copier, 0);
    // A stopped wl-copy keeps its connection and so the selection, but writes nothing. The
    // compositor still offers the text, and the reader gets neither a byte nor the end of the
    // pipe.
    kill(copier, SIGSTOP);
    auto start = std::chrono::steady_clock::now();
    child_outcome c = with_connection(display(), [](const reporter& report) {
        char buffer[64];
        std::size_t length = 0;
        report("read", plat_wayland_read_text(buffer, sizeof buffer, &length));
    });
    long long took = elapsed_ms(start);
    EXPECT_EQ(c.number("read"), -1) << c.summary();
    // The lower bound shows that the read really waited for its deadline instead of failing early
    // for another reason. The upper one leaves a second for forking and connecting, which are part
    // of the measured time.
    EXPECT_GE(took, plat_desktop_answer_ms - 50);
    EXPECT_LT(took, plat_desktop_answer_ms + 1000);
    // A stopped process cannot react to losing the selection, so it is killed here instead of
    // going through end_wl_copy.
    kill(copier, SIGKILL);
    test_support::wait_for(copier, 5s);
    forget(copier);
}

TEST_F(WaylandDataControl, AnOwnerThatNeverClosesFailsTheReadAfterTheStallDeadline)
{
    // An owner of our own making: it sends part of a text and keeps the pipe open.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::string socket = display();
    pid_t owner = test_support::start_child([&] {
        close(fds[0]);
        bare_client source(socket);
        ASSERT_TRUE(source.bind());
        std::uint32_t id = source.take_selection({"text/plain"});
        ASSERT_NE(id, 0u);
        char byte = 1;
        ASSERT_EQ(write(fds[1], &byte, 1), 1);
        // Keeps the write ends open as long as the source lives. If they were closed after the
        // seven bytes, the reader would see the end of the pipe and take "partial" for the whole
        // text.
        std::vector<int> held;
        wire_message m;
        while (source.peer.next(&m, 20s))
            if (m.is(id, wl_op::source_send)) {
                int out = source.peer.take_fd();
                ASSERT_EQ(write(out, "partial", 7), 7);
                held.push_back(out);
            }
    });
    close(fds[1]);
    char byte;
    ASSERT_TRUE(channel::readable_within(fds[0], 5s) && read(fds[0], &byte, 1) == 1);
    close(fds[0]);
    auto start = std::chrono::steady_clock::now();
    child_outcome c = with_connection(display(), [](const reporter& report) {
        char buffer[64];
        std::size_t length = 0;
        report("read", plat_wayland_read_text(buffer, sizeof buffer, &length));
        report("length", static_cast<long long>(length));
    });
    long long took = elapsed_ms(start);
    EXPECT_EQ(c.number("read"), -1) << c.summary();
    // A failed read still tells how much had come. Because a first piece did arrive, it is the
    // stall deadline that ends this read and not the one for a first answer, hence the bounds
    // below.
    EXPECT_EQ(c.number("length"), 7);
    EXPECT_GE(took, plat_desktop_stall_ms - 50);
    EXPECT_LT(took, plat_desktop_stall_ms + 1000);
    kill(owner, SIGKILL);
    test_support::wait_for(owner, 5s);
}

TEST_F(WaylandDataControl, ASourceThatWritesForEverIsReadOnlyToTheCapacity)
{
    pid_t source = start_bare_source({"text/plain"}, [](bare_client& c, std::uint32_t id) {
        ASSERT_TRUE(c.peer.await(id, wl_op::source_send, nullptr, 20s));
        int out = c.peer.take_fd();
        std::string piece(65536, 'x');
        // Goes on until a write fails, so the source sets no end of its own and the reader has to
        // stop by itself.
        while (write(out, piece.data(), piece.size()) > 0) {}
        close(out);
        c.peer.await(id, wl_op::source_cancelled, nullptr, 20s);
    });
    ASSERT_GT(source, 0);
    constexpr std::size_t capacity = 1u << 20;
    // The child gets 10 seconds instead of the usual 30. A read that did not stop at the capacity
    // would have no end here, and the limit turns that into a failure. For the 1 MiB buffer the
    // expected length is 1048577.
    child_outcome c = with_connection(
        display(),
        [](const reporter& report) {
            std::vector<char> buffer(capacity);
            std::size_t length = 0;
            report("read", plat_wayland_read_text(buffer.data(), buffer.size(), &length));
            report("length", static_cast<long long>(length));
        },
        10s);
    EXPECT_EQ(c.number("read"), 0) << c.summary();
    EXPECT_EQ(c.number("length"), static_cast<long long>(capacity + 1)) << "the read stops at the first byte past the buffer";
}

TEST_F(WaylandDataControl, ASourceReplacedBeforeTheEndOfItsTextFailsTheRead)
{
    struct replaced_case {
        const char* name;
        std::size_t written; // of 4096, before the source is replaced
        bool by_clear;       // else by another copy
    };
    const replaced_case cases[] = {
        {"another copy before a byte", 0, false},
        {"another copy after half", 2048, false},
        {"a clear after half", 2048, true},
    };
    for (const replaced_case& r : cases) {
        SCOPED_TRACE(r.name);
        // A new channel for each case. The source closes the end it does not use after the fork,
        // and so does the test: closing before the fork would leave the child with an end already
        // closed.
        channel wrote;
        std::size_t written = r.written;
        // As a source does when it is cancelled: its text is gone, and it closes the paste.
        pid_t source = start_bare_source({"text/plain"}, [&](bare_client& c, std::uint32_t id) {
            wrote.close_read();
            ASSERT_TRUE(c.peer.await(id, wl_op::source_send, nullptr, 20s));
            int out = c.peer.take_fd();
            std::string text = text_of(4096);
            // At most 2048 bytes go into an empty pipe, so this does not block. In the first case
            // it writes nothing, and the reader is then waiting for its first byte when the source
            // is replaced.
            ASSERT_EQ(write(out, text.data(), written), static_cast<ssize_t>(written));
            wrote.send();
            // The pipe is closed after the cancellation and not before. The reader then meets an
            // ordinary end of pipe, and just the change of selection can tell it that the text is
            // incomplete.
            c.peer.await(id, wl_op::source_cancelled, nullptr, 20s);
            close(out);
        });
        ASSERT_GT(source, 0);
        wrote.close_write();
        std::string socket = display();
        // Forked without waiting, since the selection has to be replaced while this read is under
        // way.
        forked_child reader = fork_child("", [&](const reporter& report) {
            if (plat_wayland_connect(socket.c_str()) != 0) return 1;
            char buffer[8192];
            std::size_t length = 0;
            report("read", plat_wayland_read_text(buffer, sizeof buffer, &length));
            report("length", static_cast<long long>(length));
            return 0;
        });
        ASSERT_TRUE(wrote.receive(10s)) << "the reader never asked the source";
        // Declared outside the branch so that the replacing source stays connected, and keeps the
        // selection, until the reader has finished.
        std::unique_ptr<bare_client> other;
        if (r.by_clear) {
            child_outcome cleared = with_connection(display(), [](const reporter& report) { report("clear", plat_wayland_clear()); });
            ASSERT_EQ(cleared.number("clear"), 0) << cleared.summary();
        } else {
            other = std::make_unique<bare_client>(display());
            ASSERT_TRUE(other->bind());
            ASSERT_NE(other->take_selection({"text/plain"}), 0u);
        }
        child_outcome c = finish_child(reader, 10s);
        EXPECT_EQ(c.number("read"), -1) << c.summary();
        EXPECT_EQ(test_support::wait_for(source, 5s).code, 0);
        forget(source);
    }
}

TEST_F(WaylandDataControl, AReaderHeldUpPastTheStallRuleFailsAsItsPasteMayHaveBeenDropped)
{
    channel wrote, go_on;
    // As our owner does with a paste that stalls: the rest, then the pipe closed early.
    pid_t source = start_bare_source({"text/plain"}, [&](bare_client& c, std::uint32_t id) {
        wrote.close_read();
        go_on.close_write();
        ASSERT_TRUE(c.peer.await(id, wl_op::source_send, nullptr, 20s));
        int out = c.peer.take_fd();
        ASSERT_EQ(write(out, "first", 5), 5);
        // Only once the reader has taken the first piece: stopped before it, the reader would
        // find the whole text waiting and see no stall at all.
        int waiting = 5;
        for (int i = 0; i < 2000 && ioctl(out, FIONREAD, &waiting) == 0 && waiting > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(waiting, 0) << "the reader never took the first piece";
        wrote.send();
        ASSERT_TRUE(go_on.receive(20s));
        ASSERT_EQ(write(out, "-then-cut", 9), 9);
        close(out);
        c.peer.await(id, wl_op::source_cancelled, nullptr, 20s);
    });
    ASSERT_GT(source, 0);
    wrote.close_write();
    go_on.close_read();
    std::string socket = display();
    forked_child reader = fork_child("", [&](const reporter& report) {
        if (plat_wayland_connect(socket.c_str()) != 0) return 1;
        char buffer[64];
        std::size_t length = 0;
        report("read", plat_wayland_read_text(buffer, sizeof buffer, &length));
        report("text", std::string(buffer, length));
        return 0;
    });
    ASSERT_TRUE(wrote.receive(10s)) << "the reader never asked the source";
    kill(reader.pid, SIGSTOP);
    go_on.send();
    // Held up for longer than the stall rule allows between two pieces.
    std::this_thread::sleep_for(std::chrono::milliseconds(plat_desktop_stall_ms + 500));
    kill(reader.pid, SIGCONT);
    child_outcome c = finish_child(reader, 10s);
    EXPECT_EQ(c.number("read"), -1) << c.summary();
    with_connection(display(), [](const reporter&) { plat_wayland_clear(); });
    EXPECT_EQ(test_support::wait_for(source, 5s).code, 0);
    forget(source);
}

TEST_F(WaylandDataControl, TheCompositorKilledDuringAReadFailsIt)
{
    sway own;
    ASSERT_TRUE(own.running()) << own.why();
    channel wrote;
    // Half of a text sent, then the rest lost with the compositor: the source ends its paste.
    pid_t source = start_bare_source(
        {"text/plain"},
        [&](bare_client& c, std::uint32_t id) {
            wrote.close_read();
            ASSERT_TRUE(c.peer.await(id, wl_op::source_send, nullptr, 20s));
            int out = c.peer.take_fd();
            std::string half = text_of(1u << 20);
            // Blocks until the whole mebibyte has been read or lies in the pipe, so the message
            // after it shows a read well under way when the compositor is killed.
            ASSERT_EQ(write(out, half.data(), half.size()), static_cast<ssize_t>(half.size()));
            wrote.send();
            wire_message m;
            // Ends when the connection is lost, and then the pipe is closed. The reader thus sees
            // a clean end of its pipe and has to notice the dead compositor to know that half is
            // missing.
            while (c.peer.next(&m, 20s)) {}
            close(out);
        },
        own.socket());
    ASSERT_GT(source, 0);
    wrote.close_write();
    std::string socket = own.socket();
    forked_child reader = fork_child("", [&](const reporter& report) {
        if (plat_wayland_connect(socket.c_str()) != 0) return 1;
        // 16 MiB for a source that sends 1 MiB, so a full buffer cannot be what ends the read.
        std::vector<char> buffer(16u << 20);
        std::size_t length = 0;
        report("read", plat_wayland_read_text(buffer.data(), buffer.size(), &length));
        report("length", static_cast<long long>(length));
        return 0;
    });
    ASSERT_TRUE(wrote.receive(10s)) << "the reader never took the first half";
    own.kill_now();
    child_outcome c = finish_child(reader, 10s);
    EXPECT_EQ(c.number("read"), -1) << c.summary();
    EXPECT_EQ(test_support::wait_for(source, 5s).code, 0);
    forget(source);
}

TEST_F(WaylandDataControl, OurOwnerServesFortyPastesAtOnceOnOneConnection)
{
    // Longer than a pipe holds, so that every paste is still under way when the next comes.
    std::string text = text_of(2u << 20);
    pid_t owner = start_owner(text, "t");
    ASSERT_GT(owner, 0);
    // This reader speaks the protocol itself, in the test process, as it needs forty pastes open
    // on one connection.
    bare_client reader(display());
    ASSERT_TRUE(reader.bind());
    std::uint32_t offer = reader.next_selection();
    ASSERT_NE(offer, 0u);
    constexpr int pastes = 40;
    std::vector<int> ends;
    for (int i = 0; i < pastes; ++i) {
        // O_NONBLOCK is needed for the reads below, which try every open pipe and not just those
        // that poll found ready. It applies to both ends, so the owner receives a write end that
        // does not block either.
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        ASSERT_TRUE(reader.peer.send_fd(fds[1], offer, wl_op::offer_receive, "text/plain;charset=utf-8"));
        // Once sent, the test's own copy must go, or this pipe would not end when the owner closes
        // its copy.
        close(fds[1]);
        ends.push_back(fds[0]);
    }
    ASSERT_TRUE(reader.sync());
    // Read side by side, as a client with many pastes open would.
    std::vector<std::string> got(pastes);
    std::vector<bool> ended(pastes, false);
    int open = pastes;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> polled;
        for (int i = 0; i < pastes; ++i)
            if (!ended[i]) polled.push_back({ends[i], POLLIN, 0});
        ASSERT_GT(poll(polled.data(), polled.size(), 5000), 0) << "the owner stopped serving";
        for (int i = 0; i < pastes; ++i) {
            if (ended[i]) continue;
            char chunk[65536];
            // A negative result, as from a pipe with nothing in it yet, falls through both
            // branches and the pipe is tried in the next round. Zero is the end: that paste leaves
            // the polled set and is counted off.
            ssize_t n = read(ends[i], chunk, sizeof chunk);
            if (n > 0) got[i].append(chunk, static_cast<std::size_t>(n));
            if (n == 0) {
                ended[i] = true;
                close(ends[i]);
                --open;
            }
        }
    }
    // A paste that was refused, cut or still open at the deadline differs from text and lowers the
    // count, so the one comparison covers all of these.
    int whole = 0;
    for (int i = 0; i < pastes; ++i) whole += got[i] == text;
    EXPECT_EQ(whole, pastes) << "every paste is served, none refused";
    for (int i = 0; i < pastes; ++i)
        if (!ended[i]) close(ends[i]);
    with_connection(display(), [](const reporter&) { plat_wayland_clear(); });
    expect_owner_ended(owner);
}

TEST_F(WaylandDataControl, AnItemTheKernelCannotSpliceIsServedThroughMemory)
{
    std::string text = text_of(3u << 20);
    // The fault makes sendfile fail in this owner, and the exact comparison below shows that the
    // text arrives whole by the other path. The reader runs without the fault.
    pid_t owner = start_owner_of(-1, text, text.size(), "t", "", "sendfile=22"); // EINVAL
    ASSERT_GT(owner, 0);
    child_outcome c = with_connection(display(), [&](const reporter& report) {
        std::vector<char> buffer(8u << 20);
        std::size_t length = 0;
        report("read", plat_wayland_read_text(buffer.data(), buffer.size(), &length));
        report("same", length == text.size() && std::memcmp(buffer.data(), text.data(), length) == 0);
    });
    EXPECT_EQ(c.number("read"), 0) << c.summary();
    EXPECT_EQ(c.number("same"), 1);
    with_connection(display(), [](const reporter&) { plat_wayland_clear(); });
    expect_owner_ended(owner);
}

TEST_F(WaylandDataControl, AnItemCutUnderTheOwnerEndsItsPasteAndTheOwner)
{
    std::string text = text_of(4u << 20);
    // Made in the test process and not in the owner, so that the test keeps a descriptor with
    // which to shorten the file while it is being served.
    int item = test_support::item_file(text);
    ASSERT_GE(item, 0);
    pid_t owner = start_owner_of(item, text, text.size(), "t");
    ASSERT_GT(owner, 0);
    bare_client reader(display());
    ASSERT_TRUE(reader.bind());
    std::uint32_t offer = reader.next_selection();
    ASSERT_NE(offer, 0u);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_TRUE(reader.peer.send_fd(fds[1], offer, wl_op::offer_receive, "text/plain"));
    close(fds[1]);
    // The owner fills the pipe, which holds at most 1 MiB, and waits; meanwhile another
    // program cuts the stored text after what the pipe holds.
    ASSERT_TRUE(channel::readable_within(fds[0], 5s));
    // The cut at 2 MiB lies beyond the 1 MiB the pipe can hold and short of the 4 MiB promised, so
    // the owner cannot have passed it yet. The paste must then bring exactly the 2 MiB that are
    // left, neither padded nor cut sooner.
    constexpr std::size_t kept = 2u << 20;
    ASSERT_EQ(ftruncate(item, kept), 0);
    std::string pasted = test_support::read_all(fds[0], 10s);
    close(fds[0]);
    close(item);
    EXPECT_EQ(pasted.size(), kept);
    EXPECT_TRUE(text.compare(0, pasted.size(), pasted) == 0);
    // The owner gave the selection up before it ended the paste: a reader that asks after the
    // end of its pipe learns that the text was not whole.
    EXPECT_EQ(reader.next_selection(2s), 0u);
    ASSERT_TRUE(reader.sync());
    expect_owner_ended(owner);
}

TEST_F(WaylandDataControl, OurOwnerEndsWhenTheCompositorIsKilled)
{
    sway own;
    ASSERT_TRUE(own.running()) << own.why();
    pid_t owner = start_owner("short-lived", "t", own.socket());
    ASSERT_GT(owner, 0);
    own.kill_now();
    // Losing the compositor counts as an orderly end: the owner has to exit with code 0 and not
    // just vanish.
    expect_owner_ended(owner, 3s);
}

TEST_F(WaylandDataControl, DisplayNamesAreResolvedUnderTheRuntimeFolder)
{
    // display() is the full path of the socket. Its last part alone is what a program finds in
    // WAYLAND_DISPLAY, and it has to be joined to the runtime folder.
    std::string name = std::filesystem::path(display()).filename().string();
    struct display_case {
        const char* display;  // null: no WAYLAND_DISPLAY at all
        const char* runtime;  // XDG_RUNTIME_DIR, null for unset
        int connect;
    };
    std::string runtime = compositor->runtime_dir();
    // The same short name connects with the runtime folder and fails without it. An empty name is
    // refused and does not stand for the default, whereas null does: it means "wayland-0", so that
    // row succeeds just when the test's sway happens to have that name.
    const display_case cases[] = {
        {name.c_str(), runtime.c_str(), 0},
        {display().c_str(), nullptr, 0}, // absolute: no runtime folder needed
        {name.c_str(), nullptr, -1},
        {"", runtime.c_str(), -1},
        {"wayland-none", runtime.c_str(), -1},
        {nullptr, runtime.c_str(), name == "wayland-0" ? 0 : -1}, // the default name
    };
    for (const display_case& d : cases) {
        SCOPED_TRACE(std::string(d.display ? d.display : "(null)") + " in " + (d.runtime ? d.runtime : "(unset)"));
        // The variable is changed in the child, so one row cannot influence the next or the test
        // process.
        child_outcome c = run_child("", [&](const reporter& report) {
            if (d.runtime)
                setenv("XDG_RUNTIME_DIR", d.runtime, 1);
            else
                unsetenv("XDG_RUNTIME_DIR");
            report("connect", plat_wayland_connect(d.display));
            return 0;
        });
        EXPECT_EQ(c.number("connect"), d.connect) << c.summary();
    }
}

TEST(WaylandDataControlFake, TheDataControlManagerIsChosenAndRequired)
{
    struct globals_case {
        std::vector<std::string> globals;
        int connect;
        std::string bound; // what the client bound, in order
    };
    // The rows fix three rules. Nothing is bound unless both a seat and a manager are there, so
    // the globals are gathered before the choice. The ext manager wins over the zwlr one even when
    // announced later. Of two seats one is bound, and before the manager.
    const globals_case cases[] = {
        // GNOME offers no data-control at all.
        {{"wl_compositor", "wl_seat", "wl_data_device_manager"}, -1, ""},
        {{"zwlr_data_control_manager_v1"}, -1, ""}, // no seat
        {{"wl_seat", "zwlr_data_control_manager_v1"}, 0, "wl_seat,zwlr_data_control_manager_v1"},
        {{"zwlr_data_control_manager_v1", "wl_seat", "ext_data_control_manager_v1", "wl_seat"}, 0,
         "wl_seat,ext_data_control_manager_v1"},
    };
    for (const globals_case& g : cases) {
        SCOPED_TRACE(testing::PrintToString(g.globals));
        child_outcome c = fake_compositor_binds(g.globals, "");
        EXPECT_EQ(c.number("connect"), g.connect) << c.summary();
        EXPECT_EQ(c.text("bound"), g.bound);
    }
}

TEST(WaylandDataControlFake, ARefusedSocketFailsAtOnceAndASilentOneWithinTheDeadline)
{
    {
        // With false the socket takes no connections, so connect must fail straight away. The
        // bound of 500 ms is there to catch a wait for the answer deadline.
        fake_socket refused(false);
        auto start = std::chrono::steady_clock::now();
        child_outcome c = run_child("", [&](const reporter& report) {
            report("connect", plat_wayland_connect(refused.path().c_str()));
            return 0;
        });
        EXPECT_EQ(c.number("connect"), -1) << c.summary();
        EXPECT_LT(elapsed_ms(start), 500);
    }
    {
        // The kernel completes a connection to a listening socket without any accept, so
        // connecting succeeds and just the limit on waiting for an answer can end the call.
        fake_socket silent; // listens, never accepts, never answers
        auto start = std::chrono::steady_clock::now();
        child_outcome c = run_child("", [&](const reporter& report) {
            report("connect", plat_wayland_connect(silent.path().c_str()));
            return 0;
        });
        long long took = elapsed_ms(start);
        EXPECT_EQ(c.number("connect"), -1) << c.summary();
        EXPECT_GE(took, plat_desktop_answer_ms - 50);
        EXPECT_LT(took, plat_desktop_answer_ms + 1000);
    }
}

TEST(WaylandDataControlFake, ADoneForAnotherIdAnswersNoSync)
{
    fake_socket listening;
    forked_child server = fork_child("", [&](const reporter&) {
        wire_peer peer(accept4(listening.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        wire_message m;
        while (peer.next(&m, 5s)) {
            if (m.is(wl_display_id, wl_op::display_get_registry)) {
                // Seat and manager are both announced, so the globals are no reason to fail and
                // the wrong callback id is the one thing that keeps the connection from
                // completing.
                peer.send(m.uint_at(0), wl_op::registry_global, 1u, "wl_seat", 1u);
                peer.send(m.uint_at(0), wl_op::registry_global, 2u, "zwlr_data_control_manager_v1", 1u);
            } else if (m.is(wl_display_id, wl_op::display_sync)) {
                // A sync with the new id 3 is answered with a done for 103. A client that took any
                // done for its own would connect here.
                peer.send(m.uint_at(0) + 100, wl_op::callback_done, 0u); // never the id asked for
            }
        }
        return 0;
    });
    auto start = std::chrono::steady_clock::now();
    child_outcome c = run_child("", [&](const reporter& report) {
        report("connect", plat_wayland_connect(listening.path().c_str()));
        return 0;
    });
    // Taken before the server is collected, as its wait for further messages would otherwise count
    // towards the time.
    long long took = elapsed_ms(start);
    finish_child(server, 10s);
    EXPECT_EQ(c.number("connect"), -1) << c.summary();
    EXPECT_GE(took, plat_desktop_answer_ms - 50);
    EXPECT_LT(took, plat_desktop_answer_ms + 1000);
}

// wlr data-control carries the primary selection from version 2 on, ext data-control from its
// first, and a compositor that has one sends it as soon as the device is made: a compositor
// without it is no Wayland for a process that uses PRIMARY, and one with it is bound at the
// version that has it.
TEST(WaylandDataControlFake, PrimaryNeedsADataControlThatCarriesIt)
{
    struct version_case {
        const char* manager;
        std::uint32_t offered;
        bool sends_primary; // a primary_selection event follows the device
        int connect;
        std::string bound; // the manager's interface and the version bound
    };
    // The version bound is 2 for zwlr even where 3 is offered, and a zwlr manager of version 1 is
    // not bound at all. Where the version fits but no primary selection event follows, the manager
    // has been bound by the time the connection fails, so bound is filled although connect is -1.
    const version_case cases[] = {
        {"zwlr_data_control_manager_v1", 1, false, -1, ""},
        {"zwlr_data_control_manager_v1", 2, true, 0, "zwlr_data_control_manager_v1@2"},
        {"zwlr_data_control_manager_v1", 3, true, 0, "zwlr_data_control_manager_v1@2"},
        {"zwlr_data_control_manager_v1", 2, false, -1, "zwlr_data_control_manager_v1@2"},
        {"ext_data_control_manager_v1", 1, true, 0, "ext_data_control_manager_v1@1"},
        {"ext_data_control_manager_v1", 1, false, -1, "ext_data_control_manager_v1@1"},
    };
    for (const version_case& v : cases) {
        SCOPED_TRACE(std::string(v.manager) + " version " + std::to_string(v.offered) +
                     (v.sends_primary ? ", with a primary selection" : ", without one"));
        fake_socket listening;
        forked_child server = fork_child("", [&](const reporter& report) {
            wire_peer peer(accept4(listening.fd(), nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.fd() < 0) return 1;
            std::string bound;
            std::uint32_t manager = 0;
            wire_message m;
            while (peer.next(&m)) {
                if (m.is(wl_display_id, wl_op::display_get_registry)) {
                    peer.send(m.uint_at(0), wl_op::registry_global, 1u, "wl_seat", 1u);
                    peer.send(m.uint_at(0), wl_op::registry_global, 2u, v.manager, v.offered);
                } else if (m.is(wl_display_id, wl_op::display_sync)) {
                    peer.send(m.uint_at(0), wl_op::callback_done, 0u);
                } else if (m.is(2, wl_op::registry_bind) && m.uint_at(0) == 2) {
                    std::string interface = m.string_at(1);
                    // Finds the version in 32-bit words. Word 0 is the global's name and word 1
                    // the string's length, then comes the string with its zero byte, rounded up to
                    // whole words. The 27 letters of "ext_data_control_manager_v1" take (27 + 4) /
                    // 4 = 7 words, so the version is word 9 and the manager's new id word 10.
                    std::size_t version_word = 2 + (interface.size() + 1 + 3) / 4;
                    bound = interface + "@" + std::to_string(m.uint_at(version_word));
                    manager = m.uint_at(version_word + 1);
                } else if (manager != 0 && m.is(manager, wl_op::manager_get_data_device) && v.sends_primary) {
                    // The event goes to the device id the client has just chosen. Its argument 0
                    // is the null offer: the primary selection is empty, but the event alone
                    // proves that the compositor has one. It leaves before the answer to any later
                    // sync.
                    constexpr std::uint32_t device_primary_selection = 3;
                    peer.send(m.uint_at(0), device_primary_selection, 0u);
                }
            }
            report("bound", bound);
            return 0;
        });
        child_outcome client = run_child("", [&](const reporter& report) {
            // Chosen before connecting, because the connection is what checks for a primary
            // selection. In a child of its own, it leaves the other tests on the clipboard.
            plat_use_selection(plat_selection_kind::primary, false);
            report("connect", plat_wayland_connect(listening.path().c_str()));
            plat_wayland_disconnect();
            return 0;
        });
        child_outcome server_end = finish_child(server, 10s);
        EXPECT_EQ(client.number("connect"), v.connect) << client.summary();
        EXPECT_EQ(server_end.text("bound"), v.bound);
    }
}
