// vorlix: the one failure exit and the release of everything the tool state shows as held.
#include "vorlix.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void fail(const char* format, ...)
{
    // The line goes out in one write, so that it stays whole beside other writers. It is sized
    // to fit: argument 0 may be a path of any length.
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::size_t name = std::strlen(prog_name);
    std::size_t text = length > 0 ? static_cast<std::size_t>(length) : 0;
    char* line = static_cast<char*>(std::malloc(name + 2 + text + 2));
    if (line != nullptr) {
        std::memcpy(line, prog_name, name);
        std::memcpy(line + name, ": ", 2);
        if (text > 0) std::vsnprintf(line + name + 2, text + 1, format, again);
        line[name + 2 + text] = '\n';
        std::fwrite(line, 1, name + 2 + text + 1, stderr);
    } else { // in pieces, then, but said
        std::fprintf(stderr, "%s: ", prog_name);
        std::vfprintf(stderr, format, again);
        std::fputc('\n', stderr);
    }
    va_end(again);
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
