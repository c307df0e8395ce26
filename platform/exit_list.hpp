// Exit-list routines: run once, in invocation order, at every end of the process, the four
// terminating signals SIGINT, SIGTERM, SIGHUP and SIGQUIT included. After a signal the process
// still ends by that signal.
#pragma once

#include "os2_types.hpp"

using PFNEXITLIST = void (*)(ULONG reason);

// EXLST_ADD with the invocation order in bits 8 to 15, EXLST_REMOVE, or, from inside a
// running routine, EXLST_EXIT to say that the routine is done.
APIRET DosExitList(ULONG ordercode, PFNEXITLIST pfn);
