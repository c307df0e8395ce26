// Child sessions: programs started by name, reaped into termination records.
#include "sessions.hpp"

#include "desktop.hpp"
#include "platform_internal.hpp"
#include "queues_internal.hpp"
#include "sessions_internal.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
struct session {
    pid_t pid;       // 0 for a free entry
    pid_t parent;    // a forked copy of the table has no children of its own
    ULONG id;
    int queue_index; // -1: no termination queue
    bool related;
};
constexpr int max_sessions = 16;
session sessions[max_sessions];
ULONG next_session_id = 1;

bool has_children_running()
{
    for (const session& s : sessions)
        if (s.pid != 0 && s.parent == getpid()) return true;
    return false;
}

// Offsets of the fields in the 32-bit record layout that STARTDATA::Length counts in.
constexpr USHORT through_termq = 24, through_environment = 28, through_inheritopt = 30;

bool is_runnable(const char* path, int* refusal)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (access(path, X_OK) == 0) return true;
    *refusal = EACCES;
    return false;
}

// Tries dir/name and, for a name ending in ".exe", dir/name-without-it.
bool try_directory(const char* dir, std::size_t dir_length, const char* name, char* found, int* refusal)
{
    std::size_t n = std::strlen(name);
    for (int pass = 0; pass < 2; ++pass) {
        std::size_t take = n;
        if (pass == 1) {
            if (n <= 4 || strcasecmp(name + n - 4, ".exe") != 0) break;
            take = n - 4;
        }
        if (dir_length + 1 + take >= PATH_MAX) continue;
        std::memcpy(found, dir, dir_length);
        found[dir_length] = '/';
        std::memcpy(found + dir_length + 1, name, take);
        found[dir_length + 1 + take] = '\0';
        if (is_runnable(found, refusal)) return true;
    }
    return false;
}
} // namespace

namespace {
bool names_variable(const char* entry, const char* name)
{
    std::size_t n = std::strlen(name);
    return std::strncmp(entry, name, n) == 0 && entry[n] == '=';
}
} // namespace

char** plat_environment_with(const char* const* names, const char* const* entries, int count)
{
    std::size_t size = 0;
    while (environ != nullptr && environ[size] != nullptr) ++size;
    auto** envp = static_cast<char**>(std::malloc((size + static_cast<std::size_t>(count) + 1) * sizeof(char*)));
    if (envp == nullptr) return nullptr;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size; ++i) {
        bool replaced = false;
        for (int k = 0; k < count && !replaced; ++k) replaced = names_variable(environ[i], names[k]);
        if (!replaced) envp[kept++] = environ[i];
    }
    for (int k = 0; k < count; ++k)
        if (entries[k] != nullptr) envp[kept++] = const_cast<char*>(entries[k]);
    envp[kept] = nullptr;
    return envp;
}

APIRET plat_find_program(const char* name, char* found)
{
    int refusal = ENOENT;
    if (name == nullptr || *name == '\0') return ERROR_FILE_NOT_FOUND;
    if (std::strchr(name, '/') != nullptr) {
        const char* slash = std::strrchr(name, '/');
        if (try_directory(name, static_cast<std::size_t>(slash - name), slash + 1, found, &refusal))
            return NO_ERROR;
        return plat_error_from_errno(refusal, plat_doing::starting_program);
    }
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        const char* slash = std::strrchr(self, '/');
        if (slash && try_directory(self, static_cast<std::size_t>(slash - self), name, found, &refusal))
            return NO_ERROR;
    }
    // Only absolute entries of PATH: an empty or relative entry would mean the current
    // directory, where anyone may have left a program of that name.
    const char* path = std::getenv("PATH");
    for (const char* p = path ? path : ""; *p;) {
        std::size_t len = std::strcspn(p, ":");
        if (len > 0 && p[0] == '/' && try_directory(p, len, name, found, &refusal)) return NO_ERROR;
        p += len;
        if (*p == ':') ++p;
    }
    return plat_error_from_errno(refusal, plat_doing::starting_program);
}

namespace {
struct child_start {
    const plat_program_start* program;
    pid_t parent;
    int exec_errno; // written by the child, which shares our memory until it execs
};

// Runs on child_stack in the caller's memory, between clone and exec: only system calls and
// locals of its own, nothing written that the caller uses but exec_errno. AddressSanitizer does
// not know that stack as one: its bookkeeping before the _exit of a failed exec would warn on
// standard error, which the started program's caller reads.
__attribute__((no_sanitize("address"))) int start_child(void* arg)
{
    auto* start = static_cast<child_start*>(arg);
    const plat_program_start& program = *start->program;
    if (program.die_with_parent) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != start->parent) _exit(127);
    }
    plat_reset_child_signals();
    if (program.new_session) {
        // No terminal to be hung up with, no process group to be signalled with, and no hold on
        // whatever folder the caller ran in.
        setsid();
        if (chdir("/") != 0) {
            start->exec_errno = errno;
            _exit(127);
        }
    }
    if (program.fds != nullptr) {
        // Every source goes above every target first, so that the moves into place never
        // overwrite a source still to be moved.
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        int moved[plat_max_start_fds];
        for (int i = 0; i < program.fd_count; ++i) {
            moved[i] = fcntl(program.fds[i] < 0 ? null : program.fds[i], F_DUPFD, program.fd_count);
            if (moved[i] < 0) {
                start->exec_errno = errno;
                _exit(127);
            }
        }
        for (int i = 0; i < program.fd_count; ++i) dup2(moved[i], i);
        if (syscall(SYS_close_range, program.fd_count, ~0U, 0) != 0) {
            long limit = sysconf(_SC_OPEN_MAX);
            for (long fd = program.fd_count; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd)
                close(static_cast<int>(fd));
        }
    }
    // The child's descriptor table is its own copy: ours keeps the flag.
    if (program.fds == nullptr && program.kept_fd >= 0) fcntl(program.kept_fd, F_SETFD, 0);
    if (program.cpus != nullptr) sched_setaffinity(0, sizeof *program.cpus, program.cpus);
    if (std::strchr(program.path, '/') != nullptr)
        execve(program.path, program.argv, program.envp);
    else
        execvpe(program.path, program.argv, program.envp);
    start->exec_errno = errno;
    _exit(127);
}

alignas(16) char child_stack[64 * 1024];
} // namespace

APIRET plat_start_program(const plat_program_start& program, pid_t* pid)
{
    if (program.fds != nullptr && (program.fd_count < 0 || program.fd_count > plat_max_start_fds))
        return ERROR_INVALID_PARAMETER;
    child_start start = {&program, getpid(), 0};
    // All signals stay blocked until the child has reset its dispositions: a handler of ours
    // running in the child would run our exit list in our memory.
    sigset_t all, saved;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &saved);
    pid_t child = clone(start_child, child_stack + sizeof child_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    int clone_errno = errno;
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (child < 0) return plat_error_from_errno(clone_errno, plat_doing::starting_program);
    if (start.exec_errno != 0) {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
        return plat_error_from_errno(start.exec_errno, plat_doing::starting_program);
    }
    *pid = child;
    return NO_ERROR;
}

namespace {
// While a program we started runs, we stay on the CPU it started on (see plat_spawn); these
// are the CPUs we may use otherwise.
cpu_set_t cpus_before_start;
bool kept_on_start_cpu = false;

void keep_on_this_cpu()
{
    if (kept_on_start_cpu || sched_getaffinity(0, sizeof cpus_before_start, &cpus_before_start) != 0) return;
    int cpu = sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    kept_on_start_cpu = sched_setaffinity(0, sizeof one, &one) == 0;
}

void release_cpu_if_no_children()
{
    if (!kept_on_start_cpu || has_children_running()) return;
    sched_setaffinity(0, sizeof cpus_before_start, &cpus_before_start);
    kept_on_start_cpu = false;
}
} // namespace

APIRET plat_spawn(const char* path, char* const argv[], char* const envp[], bool die_with_parent, bool take_turns,
                  pid_t* pid, int kept_fd)
{
    plat_program_start program = {path, argv, envp, nullptr, 0, false, die_with_parent, nullptr, kept_fd};
    // A caller that waits while the program runs takes turns with it on one CPU. Started on
    // ours, the program is not sent to an idle CPU that a hypervisor must wake (a quarter of a
    // fetch of a short text on a virtual machine); and as we stay here until it has ended, its
    // end wakes us here too, not on another idle CPU, which our next unmapping would then have
    // to interrupt to flush its TLB (another quarter). The program gets back the CPUs it may
    // use as soon as it runs, we once our last such program is reaped.
    if (take_turns) keep_on_this_cpu();
    else if (kept_on_start_cpu) program.cpus = &cpus_before_start;
    pid_t child;
    APIRET rc = plat_start_program(program, &child);
    if (rc != NO_ERROR) {
        release_cpu_if_no_children();
        return rc;
    }
    if (take_turns && kept_on_start_cpu) sched_setaffinity(child, sizeof cpus_before_start, &cpus_before_start);
    *pid = child;
    return NO_ERROR;
}

APIRET DosStartSession(PSTARTDATA psd, PULONG pidSession, PPID ppid)
{
    APIRET code;
    if (plat_fault("DosStartSession", &code)) return code;
    if (psd == nullptr || pidSession == nullptr || ppid == nullptr || psd->Length < through_termq ||
        psd->PgmName == nullptr || psd->Related > SSF_RELATED_CHILD)
        return ERROR_INVALID_PARAMETER;
    int queue_index = -1;
    if (psd->TermQ != nullptr) {
        queue_index = plat_find_queue(reinterpret_cast<PCSZ>(psd->TermQ));
        if (queue_index < 0) return ERROR_QUE_NAME_NOT_EXIST;
    }
    char path[PATH_MAX];
    if (APIRET rc = plat_find_program(psd->PgmName, path); rc != NO_ERROR) return rc;

    // An environment given as OS/2 writes it: "NAME=value" strings one after the other,
    // ended by an empty one.
    char* env_block[256];
    char* const* envp = environ;
    if (psd->Length >= through_environment && psd->Environment != nullptr) {
        int count = 0;
        for (char* p = reinterpret_cast<char*>(psd->Environment); *p && count < 255; p += std::strlen(p) + 1)
            env_block[count++] = p;
        env_block[count] = nullptr;
        envp = env_block;
    }
    // An inherited environment also carries what we found the desktop serving, the fetch object
    // we made for the program and, for a related program that is to fill that object, the
    // desktop connection it takes over; never what our own parent said of any of them.
    char served[96], offered[64], connection[160];
    int connection_fd = -1;
    char** inherited = nullptr;
    if (envp == environ) {
        bool offering = plat_offered_entry(offered, sizeof offered);
        bool handing = offering && psd->Related == SSF_RELATED_CHILD &&
                       plat_desktop_handover_entry(connection, sizeof connection, &connection_fd);
        const char* names[3] = {plat_served_item_name(), plat_offered_name(), plat_desktop_handover_name()};
        const char* entries[3] = {plat_served_item_entry(served, sizeof served) ? served : nullptr,
                                  offering ? offered : nullptr, handing ? connection : nullptr};
        inherited = plat_environment_with(names, entries, 3);
        if (inherited == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
        envp = inherited;
    }
    (void)through_inheritopt; // handles and environment are inherited either way
    char* argv[3] = {path, reinterpret_cast<char*>(psd->PgmInputs), nullptr};
    if (argv[1] != nullptr && argv[1][0] == '\0') argv[1] = nullptr;

    plat_signal_guard guard;
    int slot = 0;
    while (slot < max_sessions && sessions[slot].pid != 0) ++slot;
    if (slot == max_sessions) {
        std::free(inherited);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    bool related = psd->Related == SSF_RELATED_CHILD;
    pid_t pid;
    APIRET started = plat_spawn(path, argv, envp, related, true, &pid, connection_fd);
    std::free(inherited);
    if (started != NO_ERROR) return started;
    if (connection_fd >= 0) plat_desktop_handed_over();
    sessions[slot] = {pid, getpid(), next_session_id++, queue_index, related};
    *pidSession = sessions[slot].id;
    *ppid = static_cast<PID>(pid);
    return NO_ERROR;
}

USHORT plat_result_code(int status)
{
    if (WIFEXITED(status)) return static_cast<USHORT>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return static_cast<USHORT>(128 + WTERMSIG(status));
    return 255;
}

bool plat_take_session_end(int queue_index, bool wait, plat_session_end* end)
{
    for (session& s : sessions) {
        if (s.pid == 0 || s.queue_index != queue_index) continue;
        // Wait without reaping, then reap and forget the child in one step that no signal
        // splits: the end of the process kills the related children still in the table, and
        // a pid reaped but still listed could by then name another process.
        siginfo_t info = {};
        int rc;
        do {
            rc = waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT | (wait ? 0 : WNOHANG));
        } while (rc < 0 && errno == EINTR);
        if (rc == 0 && info.si_pid == 0) continue; // not ended yet
        plat_signal_guard guard;
        int status = 0;
        pid_t got = waitpid(s.pid, &status, WNOHANG);
        *end = {s.id, static_cast<PID>(s.pid), got == s.pid ? plat_result_code(status) : USHORT{255}};
        s = session{};
        release_cpu_if_no_children();
        return true;
    }
    return false;
}

// A related session ends with the process that started it.
void plat_release_process_sessions()
{
    for (session& s : sessions)
        if (s.pid != 0 && s.related && s.parent == getpid()) kill(s.pid, SIGKILL);
}
