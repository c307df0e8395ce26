// Program start shared by sessions and the runtime's command execution.
#pragma once

#include "os2_types.hpp"

#include <sys/types.h>

// Looks a program up as DosStartSession does; found has room for PATH_MAX bytes.
APIRET plat_find_program(const char* name, char* found);

// Starts path (a name without a slash is found on PATH as exec finds it) with argv and envp, dispositions and signal mask reset, handles inherited.
// An exec that fails is the call's own error code. die_with_parent: the child is killed when
// this process ends. take_turns: we wait while it runs, so it starts on our CPU and we stay
// there until it is reaped as a session; until plat_spawn returns, it too may use only that CPU.
APIRET plat_spawn(const char* path, char* const argv[], char* const envp[], bool die_with_parent, bool take_turns,
                  pid_t* pid);

// The status a termination record and the runtime's system carry for a wait status: the exit
// code, or 128 + N for a program ended by signal N.
USHORT plat_result_code(int status);
