/*
 * Launches programs under controlled conditions, feeds and drains their standard streams, and
 * reports how they ended. `start` forks and execs with the chosen pipes, terminal or files and
 * leaves the parent's ends in a `child`; `collect` pumps those ends in one poll loop until the
 * process is reaped and its outputs are closed, or the deadline kills it. `run` joins the two,
 * while a test that talks to a live process calls `start` and later `finish`. Around this sit the
 * scratch folder whose path enters the child's environment, whole-file helpers, a /proc scan and a
 * private mount namespace.
 */
#include "process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sched.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

extern char** environ;

namespace test_support {

std::string vorlix_path() { return VORLIX_TEST_BIN_DIR "/vorlix"; }
std::string tandrel_path() { return VORLIX_TEST_BIN_DIR "/tandrel"; }
std::string bin_dir() { return VORLIX_TEST_BIN_DIR; }

namespace {
// A run that ends before reading its input closes the pipe the test is still writing to: that
// must be a failed write here, not the end of the test program. (Every program started here
// gets its dispositions back at its default.)
[[maybe_unused]] const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);

// errno is read here, so call this straight after the failed call, before a close or other system
// call can overwrite it.
[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }
} // namespace

// Only scratch_ exists afterwards; path_ is just a name inside it until set_item or something else
// creates it.
state_dir::state_dir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorlix-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) die("mkdtemp");
    scratch_ = buffer.data();
    chmod(scratch_.c_str(), 0700);
    path_ = scratch_ + "/state";
}

state_dir::~state_dir()
{
    // The error_code overloads keep a failed cleanup from throwing out of the destructor.
    std::error_code ignored;
    // A test may have made parts unreadable; give them back first so everything goes.
    for (auto it = std::filesystem::recursive_directory_iterator(scratch_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        ::chmod(it->path().c_str(), 0700);
    std::filesystem::remove_all(scratch_, ignored);
}

// A failed stat means no item; a file that exists but cannot be opened or read throws from
// read_file instead.
std::optional<std::string> state_dir::item(unsigned format) const
{
    std::string file = path_ + "/clipboard/" + std::to_string(format);
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return read_file(file);
}

// The mkdir results are ignored because the folders may exist already; if one really could not be
// made, write_file throws.
void state_dir::set_item(const std::string& bytes, unsigned format) const
{
    ::mkdir(path_.c_str(), 0700);
    ::mkdir((path_ + "/clipboard").c_str(), 0700);
    write_file(path_ + "/clipboard/" + std::to_string(format), bytes, 0600);
}

// A folder that cannot be opened gives an empty list. Names come in readdir's order, so a caller
// must not rely on it.
std::vector<std::string> state_dir::entries(const std::string& subdir) const
{
    std::vector<std::string> names;
    DIR* dir = opendir((path_ + "/" + subdir).c_str());
    if (!dir) return names;
    while (dirent* e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(dir);
    return names;
}

std::string find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    // For PATH "/a::/b" the steps are at = 0 (tries /a), at = 3 (empty, skipped by end > at) and
    // at = 4 (tries /b); then at = 7 exceeds the size 6 and the loop ends.
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return "";
}

// Writes beside the target and renames over it, so a reader sees the old file or the whole new
// one, never a part. The temporary name is fixed, so one path takes one writer at a time.
void write_file(const std::string& path, const std::string& bytes, unsigned mode)
{
    std::string tmp = path + ".tmp-write";
    // The umask trims the mode given to open (0666 under umask 022 becomes 0644); the fchmod after
    // the writes sets it exactly.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) die("open " + tmp);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure too, or the loop could spin without progress.
        if (n <= 0) die("write " + tmp);
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) die("rename " + path);
}

// Reads until end of file instead of asking for a size first, and keeps NUL bytes.
std::string read_file(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open " + path);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die("read " + path);
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

namespace {
// Later layers win: the inherited environment, then the runtime directory, then options.env, which
// can therefore replace even VORLIX_RUNTIME_DIR. A nullopt overwrites the inherited value and is
// then left out of the list, which is how a variable gets unset.
std::vector<std::string> make_environment(const state_dir& state, const run_options& options)
{
    std::map<std::string, std::optional<std::string>> env;
    for (char** e = environ; *e; ++e) {
        // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
        const char* eq = std::strchr(*e, '=');
        if (eq) env[std::string(*e, static_cast<std::size_t>(eq - *e))] = std::string(eq + 1);
    }
    env["VORLIX_RUNTIME_DIR"] = state.path();
    for (auto& [name, value] : options.env) env[name] = value;
    std::vector<std::string> list;
    for (auto& [name, value] : env)
        if (value) list.push_back(name + "=" + *value);
    return list;
}

int open_or_die(const char* path, int flags)
{
    int fd = ::open(path, flags | O_CLOEXEC, 0644);
    if (fd < 0) die(std::string("open ") + path);
    return fd;
}
} // namespace

void default_signals()
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals and the blocked mask both survive exec, so the SIGPIPE setting above would
    // otherwise reach the program. The calls for SIGKILL and SIGSTOP fail, which does no harm.
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void open_raw_terminal(int* master, int* slave)
{
    if (openpty(master, slave, nullptr, nullptr, nullptr) != 0) die("openpty");
    // Raw, so that every byte reaches the program as written (0x1A included) and nothing is
    // echoed back.
    termios t;
    tcgetattr(*slave, &t);
    cfmakeraw(&t);
    tcsetattr(*slave, TCSANOW, &t);
    // openpty takes no close-on-exec flag, so it is set on both sides afterwards.
    fcntl(*master, F_SETFD, FD_CLOEXEC);
    fcntl(*slave, F_SETFD, FD_CLOEXEC);
}

// argv must not be empty: args[0] goes to execve as a path, with no search of PATH. A failed exec
// is not reported here but shows later as exit code 127.
child start(const std::vector<std::string>& argv, const state_dir& state, const run_options& options)
{
    // Strings and pointer arrays are built before the fork, so the child need not allocate. The
    // pointers borrow from env_strings and argv, which must stay unchanged until exec.
    std::vector<std::string> env_strings = make_environment(state, options);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);

    // One pair serves both streams when both are terminals.
    int master = -1, slave = -1;
    if (options.stdin_kind == stream_kind::terminal || options.stdout_kind == stream_kind::terminal) {
        open_raw_terminal(&master, &slave);
    }
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2];
    // A file named in the options takes the place of the pipe, so none is made then.
    if (options.stdin_kind == stream_kind::pipe && options.stdin_file.empty() && pipe2(in_pipe, O_CLOEXEC) != 0)
        die("pipe");
    if (options.stdout_kind == stream_kind::pipe && options.stdout_file.empty() && pipe2(out_pipe, O_CLOEXEC) != 0)
        die("pipe");
    if (pipe2(err_pipe, O_CLOEXEC) != 0) die("pipe");
    int in_file = options.stdin_file.empty() ? -1 : open_or_die(options.stdin_file.c_str(), O_RDONLY);
    int out_file = options.stdout_file.empty() ? -1 : open_or_die(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    int null_fd = open_or_die("/dev/null", O_RDWR);

    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        // Makes the child leader of its own session and process group: TIOCSCTTY needs a session
        // leader, and the timeout kill of -pid reaches the whole group.
        setsid();
        if (options.controlling_terminal >= 0) ioctl(options.controlling_terminal, TIOCSCTTY, 0);
        auto place = [&](stream_kind kind, int pipe_end, int file, int target) {
            // A file wins over the stream kind; only `closed` is meant to end at -1 and have its
            // target closed.
            int fd = file >= 0 ? file
                     : kind == stream_kind::pipe     ? pipe_end
                     : kind == stream_kind::terminal ? slave
                     : kind == stream_kind::null     ? null_fd
                                                     : -1;
            if (fd < 0)
                ::close(target);
            else
                dup2(fd, target);
        };
        // Everything above 2 was opened close-on-exec; a closed stream is closed last.
        int e = dup(err_pipe[1]);
        place(options.stdin_kind, in_pipe[0], in_file, 0);
        place(options.stdout_kind, out_pipe[1], out_file, 1);
        dup2(e, 2);
        ::close(e);
        default_signals();
        execve(args[0], args.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // would otherwise run or be flushed twice.
        _exit(127);
    }
    child c;
    c.pid = pid;
    // The parent must drop the child's ends: while it held a write end itself, reading the output
    // would never reach end of file.
    for (int fd : {in_pipe[0], out_pipe[1], err_pipe[1], in_file, out_file, null_fd, slave})
        if (fd >= 0) ::close(fd);
    c.stderr_fd = err_pipe[0];
    if (options.stdin_kind == stream_kind::pipe && in_pipe[1] >= 0) c.stdin_fd = in_pipe[1];
    if (options.stdout_kind == stream_kind::pipe && out_pipe[0] >= 0) c.stdout_fd = out_pipe[0];
    // With a terminal on both streams, stdin_fd and stdout_fd hold the same descriptor; collect
    // checks for this so as not to close it twice.
    if (master >= 0) {
        if (options.stdin_kind == stream_kind::terminal) {
            c.stdin_fd = master;
            c.stdin_terminal = true;
        }
        if (options.stdout_kind == stream_kind::terminal) c.stdout_fd = master;
        if (options.stdin_kind != stream_kind::terminal && options.stdout_kind != stream_kind::terminal) ::close(master);
    }
    return c;
}

namespace {
// Feeds input and reads both outputs in turn, so neither side can block for good on a full pipe.
// Reaps the child and leaves all its descriptors at -1.
run_result collect(child& c, const std::string& input, std::chrono::milliseconds timeout)
{
    run_result result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t written = 0;
    bool shared_terminal = c.stdin_fd >= 0 && c.stdin_fd == c.stdout_fd;
    bool keep_stdin = c.stdin_terminal;
    if (c.stdin_fd >= 0) set_nonblocking(c.stdin_fd);
    if (c.stdout_fd >= 0) set_nonblocking(c.stdout_fd);
    set_nonblocking(c.stderr_fd);
    // With nothing to send, the pipe is closed at once so that a program reading its input sees
    // the end of it.
    if (c.stdin_fd >= 0 && input.empty() && !keep_stdin) {
        ::close(c.stdin_fd);
        c.stdin_fd = -1;
    }
    int status = 0;
    bool exited = false;
    for (;;) {
        if (!exited) {
            pid_t got = waitpid(c.pid, &status, WNOHANG);
            if (got == c.pid) exited = true;
        }
        bool reading = c.stdout_fd >= 0 || c.stderr_fd >= 0;
        // Exit alone is not enough, since output may still sit in the pipes; closed outputs alone
        // are not either, since the status is still needed.
        if (exited && !reading) break;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            // The group kill covers descendants still in the group; the second covers a child that
            // has not reached setsid yet. Output gathered so far stays in the result.
            kill(-c.pid, SIGKILL);
            kill(c.pid, SIGKILL);
            result.timed_out = true;
            if (!exited) waitpid(c.pid, &status, 0);
            exited = true;
            break;
        }
        std::vector<pollfd> fds;
        bool want_write = c.stdin_fd >= 0 && written < input.size();
        // A shared terminal needs one entry for both directions. POLLOUT is asked for only while
        // input remains, or a writable terminal would make poll return at once every time.
        if (c.stdout_fd >= 0) fds.push_back({c.stdout_fd, static_cast<short>(POLLIN | (shared_terminal && want_write ? POLLOUT : 0)), 0});
        if (c.stderr_fd >= 0) fds.push_back({c.stderr_fd, POLLIN, 0});
        if (want_write && !shared_terminal) fds.push_back({c.stdin_fd, POLLOUT, 0});
        if (fds.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // The 10 ms cap is there because poll does not report the child's exit; waitpid must get
        // its turn. The returned events are not consulted, since the nonblocking calls below
        // simply give EAGAIN.
        poll(fds.data(), fds.size(), exited ? 0 : 10);
        char buffer[65536];
        // Takes the descriptor by reference so that closing it also sets the child's field to -1.
        auto drain = [&](int& fd, std::string& into) {
            for (;;) {
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    into.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
                // While the child lives, EAGAIN means more may come. Once it has exited, the same
                // result closes the stream, so a descendant still holding the write end cannot
                // keep the loop waiting.
                if (n < 0 && errno == EAGAIN && !exited) return;
                if (n < 0 && errno == EINTR) continue;
                // End of output, or (a terminal whose other side is gone) EIO, or nothing more
                // after the process has ended.
                if (n == 0 || errno != EAGAIN || exited) {
                    if (fd == c.stdin_fd) c.stdin_fd = -1;
                    ::close(fd);
                    fd = -1;
                }
                return;
            }
        };
        if (want_write) {
            ssize_t n = ::write(c.stdin_fd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // A program that stopped reading (EPIPE) is no error of the run: the rest of the input
            // counts as written and collecting goes on.
            if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
            if (written == input.size() && !keep_stdin) {
                ::close(c.stdin_fd);
                c.stdin_fd = -1;
            }
        }
        if (c.stdout_fd >= 0) drain(c.stdout_fd, result.out);
        if (c.stderr_fd >= 0) drain(c.stderr_fd, result.err);
    }
    if (c.stdin_fd >= 0 && c.stdin_fd != c.stdout_fd) ::close(c.stdin_fd);
    if (c.stdout_fd >= 0) ::close(c.stdout_fd);
    if (c.stderr_fd >= 0) ::close(c.stderr_fd);
    c.stdin_fd = c.stdout_fd = c.stderr_fd = -1;
    // Just one of the two is filled in: a killed child keeps exit_code at -1, a normal exit keeps
    // signal at 0.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}
} // namespace

// The empty input makes collect close a stdin pipe straight away; a terminal stays open until the
// child ends.
run_result finish(child& c, std::chrono::milliseconds timeout) { return collect(c, "", timeout); }

run_result run(const std::vector<std::string>& argv, const state_dir& state, const run_options& options)
{
    child c = start(argv, state, options);
    return collect(c, options.input, options.timeout);
}

} // namespace test_support

// The caller owns the descriptor. Its offset is left after the last byte, so reading from the
// start needs a seek, pread or mmap.
int test_support::item_file(const std::string& bytes)
{
    int fd = memfd_create("item", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

std::vector<int> test_support::owners_of(const state_dir& state)
{
    std::vector<int> found;
    DIR* proc = opendir("/proc");
    while (dirent* e = readdir(proc)) {
        // Names that are not numbers, such as "self", give 0 and are skipped.
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/environ");
        std::stringstream text;
        text << in.rdbuf();
        std::string env = text.str();
        // Entries in environ end with NUL, and matching that NUL stops ".../state" from also
        // matching ".../state2". An environ that cannot be read gives empty text and no match.
        if (env.find("VORLIX_CLIPBOARD_OWNER=") != std::string::npos &&
            env.find("VORLIX_RUNTIME_DIR=" + state.path() + '\0') != std::string::npos) {
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            std::string line;
            std::getline(stat, line);
            // A zombie has ended already; only its parent has not collected it yet.
            auto close_paren = line.rfind(')');
            // The name in parentheses may itself hold ')' or spaces, so the last ')' counts: in
            // "42 (a) b) Z 1" it is at index 8 and the state letter at 10.
            if (close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] == 'Z')
                continue;
            found.push_back(pid);
        }
    }
    closedir(proc);
    return found;
}

// unshare changes the calling process itself, even when a later step fails, so call this only in a
// forked child. The socket must stay open: with the port closed, lookups would be refused quickly
// instead of timing out.
int test_support::behind_a_silent_resolver(const std::string& resolv_conf)
{
    // Must come before the bind mount, which holds on to this very file; a later write_file
    // renames a new one into place and would not show through.
    write_file(resolv_conf, "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
    int resolver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    // Has to be set before bind, and on every socket that shares the port.
    setsockopt(resolver, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // The order matters: a new namespace first, then private propagation so the mount over
    // resolv.conf cannot spread back to the system, and only then that mount.
    if (resolver < 0 || unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        bind(resolver, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (resolver >= 0) close(resolver);
        return -1;
    }
    return resolver;
}
