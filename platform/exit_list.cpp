// Exit lists and the process-wide signal set-up.
//
// The routines run straight from the signal handler. That is sound here because each program
// has one thread, the routines neither allocate nor lock, and every table of the layer is
// changed only inside a plat_signal_guard, during which the handler only notes the signal, so
// it never finds a table half-updated. Otherwise the handler never returns: the interrupted
// code does not resume.
#include "exit_list.hpp"

#include "desktop.hpp"
#include "platform_internal.hpp"

#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace {
struct exit_routine {
    PFNEXITLIST routine;
    ULONG order;
    ULONG sequence; // registration order among routines of the same invocation order
};
constexpr int max_routines = 32;
exit_routine routines[max_routines];
int routine_count = 0;
ULONG next_sequence = 0;

volatile sig_atomic_t exit_list_started = 0;
volatile sig_atomic_t running_routine = 0; // nonzero while a routine runs: EXLST_EXIT is valid

constexpr int terminating_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int interactive_signals[] = {SIGINT, SIGQUIT};
bool handled[NSIG]; // our handler is installed (the signal was not ignored at start)

void run_exit_list(ULONG reason)
{
    if (exit_list_started) return;
    exit_list_started = 1;
    bool done[max_routines] = {};
    for (;;) {
        int next = -1;
        for (int i = 0; i < routine_count; ++i) {
            if (done[i]) continue;
            if (next < 0 || routines[i].order < routines[next].order ||
                (routines[i].order == routines[next].order &&
                 routines[i].sequence < routines[next].sequence))
                next = i;
        }
        if (next < 0) break;
        done[next] = true;
        running_routine = 1;
        routines[next].routine(reason);
        running_routine = 0;
    }
    // What the system gives back at the end of any process, whatever the routines did.
    plat_release_process_sessions();
    plat_release_process_queues();
    plat_release_process_objects();
    plat_release_process_clipboard();
    plat_release_process_desktop();
}

[[noreturn]] void die_by(int sig)
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void on_terminating_signal(int sig)
{
    if (plat_critical_depth > 0) {
        if (plat_deferred_signal == 0) plat_deferred_signal = sig;
        return;
    }
    plat_in_signal_handler = 1;
    run_exit_list(TC_KILLPROCESS);
    die_by(sig);
}

void on_normal_exit()
{
    sigset_t block;
    plat_terminating_signals(&block);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    run_exit_list(TC_EXIT);
    // A signal that arrived meanwhile still ends the process, as its sender expects.
    sigset_t pending;
    sigpending(&pending);
    for (int sig : terminating_signals)
        if (handled[sig] && sigismember(&pending, sig)) die_by(sig);
}

void install_handler(int sig)
{
    struct sigaction sa = {};
    sa.sa_handler = on_terminating_signal;
    plat_terminating_signals(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}
} // namespace

volatile sig_atomic_t plat_critical_depth = 0;
volatile sig_atomic_t plat_deferred_signal = 0;
volatile sig_atomic_t plat_in_signal_handler = 0;

// A signal held off by a guard: the process ends as the handler would have ended it, with the
// terminating signals blocked while the routines run.
void plat_end_by_deferred_signal()
{
    int sig = plat_deferred_signal;
    // Cleared first: the routines pass through guards of their own.
    plat_deferred_signal = 0;
    sigset_t block;
    plat_terminating_signals(&block);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    run_exit_list(TC_KILLPROCESS);
    die_by(sig);
}

void plat_terminating_signals(sigset_t* set)
{
    sigemptyset(set);
    for (int sig : terminating_signals) sigaddset(set, sig);
}

void plat_install_process_handling()
{
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    // A write to a closed pipe is ERROR_BROKEN_PIPE, not the end of the process.
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    // A file-size limit (ulimit -f) is an error code of the call that meets it (EFBIG), not a
    // death that no exit list follows.
    sigaction(SIGXFSZ, &sa, nullptr);
    // An ignored SIGCHLD inherited from the parent would make the kernel reap children
    // itself and lose their exit status.
    sa.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &sa, nullptr);
    for (int sig : terminating_signals) {
        struct sigaction old;
        sigaction(sig, nullptr, &old);
        // A signal that the parent had us ignore (a background job) stays ignored.
        if (old.sa_handler == SIG_IGN) continue;
        handled[sig] = true;
        install_handler(sig);
    }
    atexit(on_normal_exit);
}

// Set up before any program code runs, so that every call finds the process in a known state.
__attribute__((constructor)) static void plat_start_process() { plat_install_process_handling(); }

void plat_reset_child_signals()
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig : terminating_signals)
        if (handled[sig]) sigaction(sig, &dfl, nullptr);
    sigaction(SIGPIPE, &dfl, nullptr);
    sigaction(SIGXFSZ, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void plat_ignore_interactive_signals(bool ignore)
{
    for (int sig : interactive_signals) {
        if (!handled[sig]) continue;
        if (ignore) {
            struct sigaction ign = {};
            ign.sa_handler = SIG_IGN;
            sigemptyset(&ign.sa_mask);
            sigaction(sig, &ign, nullptr);
        } else {
            install_handler(sig);
        }
    }
}

APIRET DosExitList(ULONG ordercode, PFNEXITLIST pfn)
{
    APIRET code;
    if (plat_fault("DosExitList", &code)) return code;
    ULONG function = ordercode & 0xFF;
    if (function == EXLST_EXIT) return running_routine ? NO_ERROR : ERROR_INVALID_FUNCTION;
    if (pfn == nullptr) return ERROR_INVALID_PARAMETER;
    plat_signal_guard guard;
    if (function == EXLST_ADD) {
        if (exit_list_started) return ERROR_INVALID_FUNCTION;
        for (int i = 0; i < routine_count; ++i)
            if (routines[i].routine == pfn) return ERROR_INVALID_PARAMETER;
        if (routine_count == max_routines) return ERROR_NOT_ENOUGH_MEMORY;
        routines[routine_count++] = {pfn, (ordercode >> 8) & 0xFF, next_sequence++};
        return NO_ERROR;
    }
    if (function == EXLST_REMOVE) {
        for (int i = 0; i < routine_count; ++i) {
            if (routines[i].routine != pfn) continue;
            routines[i] = routines[--routine_count];
            return NO_ERROR;
        }
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_INVALID_FUNCTION;
}
