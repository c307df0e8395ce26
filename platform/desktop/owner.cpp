// The process that owns a desktop selection for us.
//
// A desktop hands a paste to the live process that owns the selection, so a text we copy needs
// an owner that outlives vorlix. It is this same program, started again with
// VORLIX_CLIPBOARD_OWNER set, which a constructor below turns into the owner before any program
// code runs: it inherits the item's file as descriptor 3 and the confirmation pipe as 4, and
// nothing else of the caller (its own session, no terminal, standard streams on /dev/null), so
// a caller inside $(...) or a pipe returns at once.
#include "desktop.hpp"

#include "platform_internal.hpp"
#include "wayland_data_control.hpp"
#include "x11_selection.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr char owner_variable[] = "VORLIX_CLIPBOARD_OWNER";
constexpr int owner_item_fd = 3;
constexpr int owner_confirm_fd = 4;
} // namespace

namespace {
struct owner_start {
    const char* path;
    char* const* argv;
    char* const* envp;
    int item_fd;
    int confirm_fd;
    int exec_errno; // written by the child, which shares our memory until it execs
};

// Between clone and exec, sharing the caller's memory: only system calls, nothing that writes
// to memory the caller uses but exec_errno.
__attribute__((no_sanitize("address"))) int start_owner(void* arg)
{
    auto* start = static_cast<owner_start*>(arg);
    plat_reset_child_signals();
    // Its own session: no terminal to be hung up with, no process group to be signalled with.
    setsid();
    // Above every descriptor it will get, so that the moves below never overwrite each other.
    int item = fcntl(start->item_fd, F_DUPFD, 10);
    int confirm = fcntl(start->confirm_fd, F_DUPFD, 10);
    int null = open("/dev/null", O_RDWR);
    if (item < 0 || confirm < 0 || null < 0) _exit(127);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    dup2(item, owner_item_fd);
    dup2(confirm, owner_confirm_fd);
    if (syscall(SYS_close_range, owner_confirm_fd + 1, ~0U, 0) != 0) {
        long limit = sysconf(_SC_OPEN_MAX);
        for (long fd = owner_confirm_fd + 1; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd) close(static_cast<int>(fd));
    }
    // Not pinning whatever folder the caller ran in.
    if (chdir("/") != 0) _exit(127);
    execve(start->path, start->argv, start->envp);
    start->exec_errno = errno;
    _exit(127);
}

alignas(16) char owner_stack[32 * 1024];

// Reads exactly n bytes from fd before deadline; false on EOF, an error or the deadline.
bool read_before(int fd, void* buffer, std::size_t n, long long deadline)
{
    auto* p = static_cast<char*>(buffer);
    while (n > 0) {
        long long left = deadline - plat_now_ms();
        if (left <= 0) return false;
        pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// The owner we started whose offer is not yet final: the end of the process takes it back.
volatile pid_t pending_owner = 0;
} // namespace

int plat_desktop_offer(int fd, const char* text, std::size_t size, pid_t* owner, [[maybe_unused]] const plat_budget& budget)
{
    if (plat_desktop() == plat_desktop_kind::none) return -1;
    char tag[plat_item_tag_size];
    plat_item_tag(fd, tag);
    if (tag[0] == '\0') return -1;
    // What is served is the text as a read prints it: its bytes up to the first NUL. Found here,
    // in pages the caller has just written, rather than by the owner, whose first touch of each
    // page would be a fault on the way to confirming.
    const void* nul = std::memchr(text, '\0', size);
    std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : size;

    char role[sizeof owner_variable + 32 + plat_item_tag_size];
    snprintf(role, sizeof role, "%s=%s:%zu:%s", owner_variable, plat_desktop() == plat_desktop_kind::x11 ? "x11" : "wayland",
             length, tag);
    std::size_t count = 0;
    while (environ != nullptr && environ[count] != nullptr) ++count;
    auto** envp = static_cast<char**>(std::malloc((count + 2) * sizeof(char*)));
    if (envp == nullptr) return -1;
    std::size_t kept = 0;
    std::size_t prefix = sizeof owner_variable - 1;
    for (std::size_t i = 0; i < count; ++i)
        if (std::strncmp(environ[i], owner_variable, prefix) != 0 || environ[i][prefix] != '=') envp[kept++] = environ[i];
    envp[kept++] = role;
    envp[kept] = nullptr;

    int confirm[2];
    if (pipe2(confirm, O_CLOEXEC) != 0) {
        std::free(envp);
        return -1;
    }
    char program[] = "/proc/self/exe";
    char name[] = "vorlix-owner";
    char* argv[] = {name, nullptr};
    owner_start start = {program, argv, envp, fd, confirm[1], 0};
    // Every signal stays blocked until the child has reset its dispositions, and the owner is
    // recorded as pending before any handler can run: a run that ends now takes the offer back.
    sigset_t all, saved;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &saved);
    pid_t child = static_cast<pid_t>(
        clone(start_owner, owner_stack + sizeof owner_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start));
    if (child > 0 && start.exec_errno == 0) pending_owner = child;
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    close(confirm[1]);
    std::free(envp);
    if (child < 0) {
        close(confirm[0]);
        return -1;
    }
    if (start.exec_errno != 0) {
        close(confirm[0]);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
        return -1;
    }
    // The owner connects to the display, takes the selection and has it confirmed, each step
    // with the desktop's answer deadline.
    char confirmed;
    bool ok = read_before(confirm[0], &confirmed, 1, plat_now_ms() + 2 * plat_desktop_answer_ms + 500);
    close(confirm[0]);
    if (!ok) {
        plat_desktop_withdraw(child);
        return -1;
    }
    *owner = child;
    return 0;
}

void plat_desktop_withdraw(pid_t owner)
{
    kill(owner, SIGKILL);
    while (waitpid(owner, nullptr, 0) < 0 && errno == EINTR) {}
    if (pending_owner == owner) pending_owner = 0;
}

// The offer is final: the store holds the text too.
void plat_desktop_keep(pid_t owner)
{
    if (pending_owner == owner) pending_owner = 0;
}

void plat_release_process_desktop()
{
    if (pending_owner != 0) kill(pending_owner, SIGKILL);
}

namespace {
// The owner's whole life. Status 0 when it ended because the selection went elsewhere or the
// display went; 1 when it never got to own it.
[[noreturn]] void run_owner(const char* role)
{
    plat_reset_child_signals();
    // As ps and pkill name it, rather than after the /proc/self/exe it was started from.
    prctl(PR_SET_NAME, "vorlix-owner");
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);

    // "x11:" or "wayland:", the length served, ":", the item's tag.
    bool x11 = std::strncmp(role, "x11:", 4) == 0;
    bool wayland = std::strncmp(role, "wayland:", 8) == 0;
    char* after = nullptr;
    unsigned long long length = std::strtoull(role + (x11 ? 4 : 8), &after, 10);
    if (after == nullptr || *after != ':') _exit(1);
    const char* tag = after + 1;
    // A descriptor of our own for the item: the inherited one shares its open file, and so its
    // lock, with the caller's shared object.
    int item = open("/proc/self/fd/3", O_RDONLY | O_CLOEXEC);
    close(owner_item_fd);
    struct stat st;
    if ((!x11 && !wayland) || item < 0 || fstat(item, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size >= static_cast<off_t>(0x80000000) || length > static_cast<unsigned long long>(st.st_size))
        _exit(1);
    int rc;
    if (x11)
        rc = plat_x11_connect(std::getenv("DISPLAY")) == 0 ? plat_x11_serve(item, length, tag, owner_confirm_fd) : -1;
    else
        rc = plat_wayland_connect(std::getenv("WAYLAND_DISPLAY")) == 0
                 ? plat_wayland_serve(item, length, tag, owner_confirm_fd)
                 : -1;
    _exit(rc == 0 ? 0 : 1);
}
} // namespace

// Before any program code, in every process of ours: an owner started by plat_desktop_offer
// never returns from here.
__attribute__((constructor)) static void plat_become_owner_if_asked()
{
    const char* role = std::getenv(owner_variable);
    if (role != nullptr && fcntl(owner_confirm_fd, F_GETFD) >= 0 && fcntl(owner_item_fd, F_GETFD) >= 0) run_owner(role);
}
