// The process that owns a desktop selection for us.
//
// A desktop hands a paste to the live process that owns the selection, so a text we copy needs
// an owner that outlives vorlix. It is this same program, started again from /proc/self/exe by
// the name vorlix-owner with VORLIX_CLIPBOARD_OWNER holding its role, the item's file as
// descriptor 3, the confirmation pipe as 4 and the item it replaces, if any, as 5, and nothing
// else of the caller (its own session,
// no terminal, standard streams on /dev/null), so a caller inside $(...) or a pipe returns at
// once. A constructor below turns such a process into the owner before any program code runs.
#include "desktop.hpp"

#include "platform_internal.hpp"
#include "sessions_internal.hpp"
#include "terminal_mirrors.hpp"
#include "wayland_data_control.hpp"
#include "x11_selection.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr char owner_variable[] = "VORLIX_CLIPBOARD_OWNER";
constexpr char owner_name[] = "vorlix-owner";
// As ps names a clearer, which is started by the owner's name.
constexpr char clearer_name[] = "vorlix-clearer";
constexpr int owner_item_fd = 3;
constexpr int owner_confirm_fd = 4;
constexpr int owner_replaced_fd = 5;
// An item the owner serves is below 2 GiB, as every stored text is.
constexpr unsigned long long largest_served = 0x7FFFFFFFull;

// The role's first field: the desktop an owner serves, or what a clearer clears.
const char* kind_name(const plat_owner_role& role)
{
    if (role.desktop == plat_desktop_kind::x11) return "x11";
    if (role.desktop == plat_desktop_kind::wayland) return "wayland";
    return role.mirror == plat_mirror_kind::tmux ? "tmux" : "store";
}

// Reads the decimal number at *p up to the next ':', leaving *p on that ':': false for no
// digits, anything but digits, or a value above most.
bool decimal_field(const char** p, unsigned long long most, unsigned long long* value)
{
    const char* s = *p;
    unsigned long long v = 0;
    if (*s < '0' || *s > '9') return false;
    for (; *s >= '0' && *s <= '9'; ++s) {
        unsigned digit = static_cast<unsigned>(*s - '0');
        if (v > (most - digit) / 10) return false;
        v = v * 10 + digit;
    }
    if (*s != ':') return false;
    *value = v;
    *p = s;
    return true;
}

// True when s is one or more hexadecimal digits (lower case, as plat_item_tag writes them) up
// to end.
bool hex_digits(const char* s, const char* end)
{
    if (s == end) return false;
    for (; s < end; ++s)
        if (!((*s >= '0' && *s <= '9') || (*s >= 'a' && *s <= 'f'))) return false;
    return true;
}
} // namespace

bool plat_encode_owner_role(const plat_owner_role& role, char out[plat_owner_role_size])
{
    if (role.length > largest_served || role.confirm_by < 0 || role.clear_at < 0) return false;
    if (role.desktop == plat_desktop_kind::none && role.clear_at == 0) return false;
    int n = snprintf(out, plat_owner_role_size, "%s:%zu:%lld:%s:%s:%s:%lld", kind_name(role), role.length,
                     role.confirm_by, role.tag, role.selection == plat_selection_kind::primary ? "primary" : "clipboard",
                     role.secret ? "secret" : "plain", role.clear_at);
    plat_owner_role check;
    // Encoded only what decodes back: a tag that plat_item_tag did not make is refused here.
    return n > 0 && static_cast<std::size_t>(n) < plat_owner_role_size && plat_decode_owner_role(out, &check);
}

bool plat_decode_owner_role(const char* value, plat_owner_role* role)
{
    if (value == nullptr) return false;
    plat_owner_role r = {};
    // Each name is compared with its ':' included, so a value shorter than a name ends the
    // comparison at its own NUL.
    struct kind {
        const char* name;
        plat_desktop_kind desktop;
        plat_mirror_kind mirror;
    };
    static const kind kinds[] = {{"x11:", plat_desktop_kind::x11, plat_mirror_kind::none},
                                 {"wayland:", plat_desktop_kind::wayland, plat_mirror_kind::none},
                                 {"store:", plat_desktop_kind::none, plat_mirror_kind::none},
                                 {"tmux:", plat_desktop_kind::none, plat_mirror_kind::tmux}};
    const char* p = nullptr;
    for (const kind& k : kinds)
        if (std::strncmp(value, k.name, std::strlen(k.name)) == 0) {
            r.desktop = k.desktop;
            r.mirror = k.mirror;
            p = value + std::strlen(k.name);
        }
    if (p == nullptr) return false;
    unsigned long long length, confirm_by;
    if (!decimal_field(&p, largest_served, &length)) return false;
    ++p;
    if (!decimal_field(&p, LLONG_MAX, &confirm_by)) return false;
    ++p;
    // The tag is two numbers joined by the first ':' from here and ended by the second; both
    // are looked for no further than a tag can reach, nor past the value's NUL.
    std::size_t reach = strnlen(p, plat_item_tag_size);
    const char* colon = static_cast<const char*>(std::memchr(p, ':', reach));
    if (colon == nullptr) return false;
    const char* end = static_cast<const char*>(std::memchr(colon + 1, ':', reach - static_cast<std::size_t>(colon + 1 - p)));
    if (end == nullptr || !hex_digits(p, colon) || !hex_digits(colon + 1, end)) return false;
    auto tag_length = static_cast<std::size_t>(end - p);
    if (tag_length >= plat_item_tag_size) return false;
    const char* rest = end + 1;
    if (std::strncmp(rest, "clipboard:", 10) == 0) {
        r.selection = plat_selection_kind::clipboard;
        rest += 10;
    } else if (std::strncmp(rest, "primary:", 8) == 0) {
        r.selection = plat_selection_kind::primary;
        rest += 8;
    } else {
        return false;
    }
    if (std::strncmp(rest, "secret:", 7) == 0)
        r.secret = true;
    else if (std::strncmp(rest, "plain:", 6) != 0)
        return false;
    rest += r.secret ? 7 : 6;
    // The clear time is the last field: its digits must run to the value's NUL.
    unsigned long long clear_at = 0;
    if (*rest < '0' || *rest > '9') return false;
    for (; *rest >= '0' && *rest <= '9'; ++rest) {
        auto digit = static_cast<unsigned>(*rest - '0');
        if (clear_at > (static_cast<unsigned long long>(LLONG_MAX) - digit) / 10) return false;
        clear_at = clear_at * 10 + digit;
    }
    if (*rest != '\0') return false;
    if (r.desktop == plat_desktop_kind::none && clear_at == 0) return false;
    r.length = static_cast<std::size_t>(length);
    r.confirm_by = static_cast<plat_deadline>(confirm_by);
    r.clear_at = static_cast<plat_deadline>(clear_at);
    std::memcpy(r.tag, p, tag_length);
    r.tag[tag_length] = '\0';
    *role = r;
    return true;
}

namespace {
// The owner we started whose offer is not yet final: the end of the process takes it back.
volatile pid_t pending_owner = 0;
// Our end of its confirmation pipe, kept open until the offer is final: its closing tells the
// owner that the replaced item may go.
volatile int pending_confirm = -1;

void forget_pending_owner()
{
    pending_owner = 0;
    int confirm = pending_confirm;
    pending_confirm = -1;
    if (confirm >= 0) close(confirm);
}

// Reads exactly n bytes from fd before deadline; false on EOF, an error or the deadline.
bool read_before(int fd, void* buffer, std::size_t n, plat_deadline deadline)
{
    auto* p = static_cast<char*>(buffer);
    while (n > 0) {
        if (plat_wait_fd(fd, POLLIN, deadline) != 1) return false;
        ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}
} // namespace

namespace {
// Starts this program as vorlix-owner in the role given, serving or watching the item file fd
// and holding the replaced one, and waits for its confirmation by the budget's answer deadline:
// 0 with its pid, pending until plat_desktop_keep, or -1 with nothing of it left running.
int start_owner(int fd, int replaced_item, const plat_owner_role& role, pid_t* owner, const plat_budget& budget)
{
    char encoded[plat_owner_role_size];
    if (!plat_encode_owner_role(role, encoded)) return -1;

    char variable[sizeof owner_variable + plat_owner_role_size];
    snprintf(variable, sizeof variable, "%s=%s", owner_variable, encoded);
    const char* replaced = owner_variable;
    const char* entry = variable;
    char** envp = plat_environment_with(&replaced, &entry, 1);
    if (envp == nullptr) return -1;

    int confirm[2];
    if (pipe2(confirm, O_CLOEXEC) != 0) {
        std::free(envp);
        return -1;
    }
    char program[] = "/proc/self/exe";
    char name[sizeof owner_name];
    std::memcpy(name, owner_name, sizeof owner_name);
    char* argv[] = {name, nullptr};
    const int fds[] = {-1, -1, -1, fd, confirm[1], replaced_item};
    plat_program_start start = {program, argv, envp, fds, replaced_item >= 0 ? 6 : 5, true, false, nullptr};
    // The owner is recorded as pending before any handler can run: a run that ends now takes
    // the offer back.
    sigset_t all, saved;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &saved);
    pid_t child = 0;
    bool started = plat_start_program(start, &child) == NO_ERROR;
    if (started) pending_owner = child;
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    close(confirm[1]);
    std::free(envp);
    if (!started) {
        close(confirm[0]);
        return -1;
    }
    // The owner connects to the display, takes the selection and has it confirmed by the same
    // deadline, which it got in its role.
    char confirmed;
    bool ok = read_before(confirm[0], &confirmed, 1, budget.answer);
    {
        plat_signal_guard guard;
        pending_confirm = confirm[0];
    }
    if (!ok) {
        plat_desktop_withdraw(child);
        return -1;
    }
    *owner = child;
    return 0;
}
} // namespace

int plat_desktop_offer(int fd, int replaced, const char* text, std::size_t size, pid_t* owner,
                       const plat_budget& budget)
{
    if (plat_desktop() == plat_desktop_kind::none) return -1;
    plat_owner_role role = {plat_desktop(), 0, budget.answer, {}, plat_selection(), plat_text_secret(), 0,
                            plat_mirror_kind::none};
    if (plat_clear_after() > 0) role.clear_at = plat_now_ms() + plat_clear_after() * 1000LL;
    plat_item_tag(fd, role.tag);
    // What is served is the text as a read prints it: its bytes up to the first NUL. Found here,
    // in pages the caller has just written, rather than by the owner, whose first touch of each
    // page would be a fault on the way to confirming.
    role.length = plat_text_length(text, size);
    return start_owner(fd, replaced, role, owner, budget);
}

int plat_clearer_start(int fd, int replaced, plat_deadline clear_at, pid_t* clearer, const plat_budget& budget)
{
    if (plat_desktop() != plat_desktop_kind::none || clear_at <= 0) return -1;
    // Only tmux keeps a copy that a process without the terminal can reach; an OSC 52 copy is
    // in the terminal, which a detached process does not hold.
    plat_mirror_kind mirror = plat_mirror() == plat_mirror_kind::tmux ? plat_mirror_kind::tmux : plat_mirror_kind::none;
    plat_owner_role role = {plat_desktop_kind::none, 0, budget.answer, {}, plat_selection(), plat_text_secret(),
                            clear_at, mirror};
    plat_item_tag(fd, role.tag);
    return start_owner(fd, replaced, role, clearer, budget);
}

void plat_desktop_withdraw(pid_t owner)
{
    kill(owner, SIGKILL);
    // Waited for without reaping, then forgotten and reaped in one step that no signal splits:
    // the end of the process kills a pending owner, and a pid reaped but still pending could by
    // then name another process.
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(owner), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
    plat_signal_guard guard;
    if (pending_owner == owner) forget_pending_owner();
    while (waitpid(owner, nullptr, 0) < 0 && errno == EINTR) {}
}

// The offer is final: the store holds the text too, and the replaced item is only the owner's.
void plat_desktop_keep(pid_t owner)
{
    plat_signal_guard guard;
    if (pending_owner == owner) forget_pending_owner();
}

void plat_release_process_desktop()
{
    if (pending_owner != 0) kill(pending_owner, SIGKILL);
}

namespace {
// True when fd is open and of the kind mode (S_IFIFO, S_IFREG), with its stat in *st.
bool descriptor_is(int fd, mode_t kind, struct stat* st)
{
    return fstat(fd, st) == 0 && (st->st_mode & S_IFMT) == kind;
}

// Whether the process's arguments are the owner's name alone. Read from /proc, since not every C
// library hands a constructor the arguments.
bool started_by_owner_name()
{
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char arguments[sizeof owner_name + 1];
    std::size_t got = 0;
    for (;;) {
        ssize_t n = read(fd, arguments + got, sizeof arguments - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (got == sizeof arguments) break;
    }
    close(fd);
    return got == sizeof owner_name && std::memcmp(arguments, owner_name, sizeof owner_name) == 0;
}

// The item that the served text replaced in the store, and a descriptor of the confirmation
// pipe that the caller keeps open until the offer is final.
struct {
    int item;
    int caller;
} replaced = {-1, -1};

void* let_replaced_go(void*)
{
    // A pipe's writer sees POLLERR once the reader is gone: the caller has made the offer final
    // or ended. The caller's rename has then unlinked the item, and this close frees its pages
    // unless another process still holds it.
    pollfd caller = {replaced.caller, 0, 0};
    while (poll(&caller, 1, -1) < 0 && errno == EINTR) {}
    close(replaced.item);
    close(replaced.caller);
    return nullptr;
}

// Holds the replaced item, if the caller gave one, on a helper until the caller lets it go; with
// no helper it goes at once, and the caller's rename frees it as it would have.
void hold_replaced_item()
{
    struct stat st;
    if (!descriptor_is(owner_replaced_fd, S_IFREG, &st)) return;
    fcntl(owner_replaced_fd, F_SETFD, FD_CLOEXEC);
    replaced = {owner_replaced_fd, fcntl(owner_confirm_fd, F_DUPFD_CLOEXEC, owner_replaced_fd + 1)};
    if (replaced.caller >= 0 && plat_start_spare_helper(let_replaced_go, nullptr)) return;
    close(replaced.item);
    if (replaced.caller >= 0) close(replaced.caller);
}

// A clearer's whole life: it confirms, waits for the clear time and clears what is still ours.
// It holds the item open throughout, so that no later item can be given its inode and pass for
// it. A SIGTERM ends the wait at once: its handler is the default one.
[[noreturn]] void run_clearer(const plat_owner_role& role, int item)
{
    prctl(PR_SET_NAME, clearer_name);
    char confirmed = 1;
    while (write(owner_confirm_fd, &confirmed, 1) < 0 && errno == EINTR) {}
    close(owner_confirm_fd);
    while (plat_ms_left(role.clear_at) > 0) plat_poll_until(nullptr, 0, role.clear_at);
    // The tmux buffer is ours while the store still holds our item: a later copy of ours
    // replaces both, and tmux's own copies go to buffers of other names.
    if (plat_store_clear_text_if(role.tag) == 1 && role.mirror == plat_mirror_kind::tmux)
        plat_tmux_clear(plat_budget_for_call());
    close(item);
    _exit(0);
}

// The owner's whole life. Status 0 when it ended because the selection went elsewhere or the
// display went; 1 when it never got to own it or its role does not hold.
[[noreturn]] void run_owner(const char* value, const struct stat& item_stat)
{
    // As ps and pkill name it, rather than after the /proc/self/exe it was started from.
    prctl(PR_SET_NAME, owner_name);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    // First, while descriptor 5 can only be the caller's.
    hold_replaced_item();

    plat_owner_role role;
    char tag[plat_item_tag_size];
    plat_item_tag(owner_item_fd, tag);
    if (!plat_decode_owner_role(value, &role) || std::strcmp(role.tag, tag) != 0 ||
        role.length > static_cast<unsigned long long>(item_stat.st_size) || plat_ms_left(role.confirm_by) == 0)
        _exit(1);
    // A descriptor of our own for the item: the inherited one shares its open file, and so its
    // lock, with the caller's shared object.
    int item = open("/proc/self/fd/3", O_RDONLY | O_CLOEXEC);
    close(owner_item_fd);
    struct stat st;
    if (item < 0 || fstat(item, &st) != 0 || st.st_dev != item_stat.st_dev || st.st_ino != item_stat.st_ino) _exit(1);
    // Connecting and owning by the caller's deadline: after it, the caller has given up and
    // killed us anyway. Once confirmed, the owner has no deadline of its own.
    plat_budget budget = {role.confirm_by, role.confirm_by};
    plat_use_selection(role.selection, role.secret);
    if (role.desktop == plat_desktop_kind::none) run_clearer(role, item);
    int rc;
    if (role.desktop == plat_desktop_kind::x11)
        rc = plat_x11_connect(std::getenv("DISPLAY"), budget) == 0
                 ? plat_x11_serve(item, role.length, role.tag, owner_confirm_fd, role.clear_at)
                 : -1;
    else
        rc = plat_wayland_connect(std::getenv("WAYLAND_DISPLAY"), budget) == 0
                 ? plat_wayland_serve(item, role.length, role.tag, owner_confirm_fd, role.clear_at)
                 : -1;
    // At the clear time the desktop's selection has been given up; the store's text goes too,
    // unless a later copy has replaced it there meanwhile.
    if (rc == plat_served_until_clear) plat_store_clear_text_if(role.tag);
    _exit(rc >= 0 ? 0 : 1);
}
} // namespace

// Before any program code, in every process of ours: an owner started by plat_desktop_offer
// never returns from here. A start is an owner's only when everything plat_desktop_offer sets
// up holds together: the variable, the program's name as its one argument, a pipe as
// descriptor 4 and a regular file as 3. Anything less is an ordinary run of the program that
// happens to see a stray variable (exported by hand, inherited from a shell that ran an owner's
// environment), and runs as if it were not there, since turning it into an owner would drop
// the work it was started for. An owner start whose role then does not hold (a bad record, a
// file that is not the one the role names) ends with status 1 and nothing printed: its output
// is /dev/null, and the caller sees the confirmation pipe close.
__attribute__((constructor)) static void plat_become_owner_if_asked()
{
    const char* value = std::getenv(owner_variable);
    if (value == nullptr || !started_by_owner_name()) return;
    struct stat confirm_stat, item_stat;
    if (!descriptor_is(owner_confirm_fd, S_IFIFO, &confirm_stat) || !descriptor_is(owner_item_fd, S_IFREG, &item_stat))
        return;
    plat_reset_child_signals();
    run_owner(value, item_stat);
}
