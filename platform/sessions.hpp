// Child sessions. A program started by name is looked up in the directory of the running
// program, then on PATH, as given and, for a name ending in ".exe", without it; never in the
// current directory.
#pragma once

#include "os2_types.hpp"

// Starts the program; when it ends, its termination record goes into the queue named by
// TermQ, which must be a queue of this process. A program that cannot be found is
// ERROR_FILE_NOT_FOUND, one that cannot be run ERROR_ACCESS_DENIED. A related child
// (SSF_RELATED_CHILD) ends with its parent.
APIRET DosStartSession(PSTARTDATA psd, PULONG pidSession, PPID ppid);
