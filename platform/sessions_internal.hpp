// Program start shared by sessions and the runtime's command execution.
#pragma once

#include "os2_types.hpp"

#include <sched.h>
#include <sys/types.h>

// Looks a program up as DosStartSession does; found has room for PATH_MAX bytes.
APIRET plat_find_program(const char* name, char* found);

// How plat_start_program starts a program.
constexpr int plat_max_start_fds = 8;
struct plat_program_start {
    const char* path;      // a name without a slash is found on PATH as exec finds it
    char* const* argv;
    char* const* envp;
    // Null: the program inherits every descriptor that is not close-on-exec. Otherwise its
    // descriptors are exactly fd_count (at most plat_max_start_fds): descriptor i is fds[i], or
    // /dev/null where fds[i] is -1, and every other is closed.
    const int* fds;
    int fd_count;
    bool new_session;      // its own session, no controlling terminal, in the root folder
    bool die_with_parent;  // killed when this process ends
    const cpu_set_t* cpus; // the CPUs it takes before exec, when ours are not the program's; or null
    int kept_fd = -1;      // one close-on-exec descriptor it inherits all the same (fds null), or -1
};
// Our environment for a program we start, with every NAME=... of the count names left out and
// each of their entries (a whole "NAME=value", or null for none) put last: a malloc'd array for
// the caller to free, or null when there is no memory for it.
char** plat_environment_with(const char* const* names, const char* const* entries, int count);

// The one way the platform starts a program: dispositions and signal mask reset, then what
// program asks for. A failed exec (or a descriptor that could not be set up) is the call's own
// error code, and no child is then left; otherwise NO_ERROR with the child's pid.
APIRET plat_start_program(const plat_program_start& program, pid_t* pid);

// Starts path (a name without a slash is found on PATH as exec finds it) with argv and envp, dispositions and signal mask reset, handles inherited.
// An exec that fails is the call's own error code. die_with_parent: the child is killed when
// this process ends. take_turns: we wait while it runs, so it starts on our CPU and we stay
// there until it is reaped as a session; until plat_spawn returns, it too may use only that CPU.
// kept_fd, when not -1, is a close-on-exec descriptor of ours that the program inherits all the
// same, and it alone.
APIRET plat_spawn(const char* path, char* const argv[], char* const envp[], bool die_with_parent, bool take_turns,
                  pid_t* pid, int kept_fd = -1);

// The status a termination record and the runtime's system carry for a wait status: the exit
// code, or 128 + N for a program ended by signal N.
USHORT plat_result_code(int status);
