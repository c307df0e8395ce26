// vorlix: the one failure exit and the release of everything the tool state shows as held.
#include "vorlix.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

BOOL clipboard_open;
BOOL clipboard_given;
PVOID input_buffer;
ULONG input_length;
PVOID clip_memory;
PVOID fetch_memory;
ULONG fetched_length;
HFILE pipe_read;
HFILE pipe_write;

void fail(const char* format, ...)
{
    // The line goes out in one write, so that it stays whole beside other writers.
    char line[512];
    int n = std::snprintf(line, sizeof line, "%s: ", prog_name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof line - 2) n = 0;
    std::va_list args;
    va_start(args, format);
    int m = std::vsnprintf(line + n, sizeof line - 1 - static_cast<std::size_t>(n), format, args);
    va_end(args);
    if (m > 0) n += m;
    if (static_cast<std::size_t>(n) > sizeof line - 2) n = sizeof line - 2;
    line[n++] = '\n';
    line[n] = '\0';
    std::fputs(line, stderr);
    std::exit(1);
}

// Runs at every end of the process, possibly from a signal handler in the middle of any
// action, so each step looks only at its own variable.
void release_resources(ULONG)
{
    if (clip_memory && !clipboard_given) DosFreeMem(clip_memory);
    if (input_buffer) DosFreeMem(input_buffer);
    if (fetch_memory) DosFreeMem(fetch_memory);
    if (pipe_write) DosClose(pipe_write);
    if (pipe_read) DosClose(pipe_read);
    if (clipboard_open) WinCloseClipbrd(hab);
    if (hab) WinTerminate(hab);
    DosExitList(EXLST_EXIT, release_resources);
}
