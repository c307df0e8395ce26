// vorlix: the actions that need the clipboard's current text.
#include "vorlix.hpp"

#include <cstring>

namespace {
char* bytes(PVOID p) { return static_cast<char*>(p); }

// A joined text longer than the fetch object could be stored but never fetched back, so it is
// refused as an allocation the system will not give: the clipboard keeps its text.
void alloc_joined_memory()
{
    ULONG joined = fetched_length + input_length - 1;
    if (joined > reserved_object_size)
        fail("error %lu on DosAllocSharedMem", static_cast<unsigned long>(ERROR_NOT_ENOUGH_MEMORY));
    alloc_clip_memory(joined);
}
} // namespace

// The input is captured before the fetch, so standard input is read to its end (and echoed)
// even when the fetch then fails; the clipboard is changed only by the last step.
int action_append()
{
    reserve_input_buffer();
    capture_input();
    if (input_length == 0) return 0;
    fetch_clipboard_text();
    alloc_joined_memory();
    std::memcpy(clip_memory, fetch_memory, fetched_length);
    std::memcpy(bytes(clip_memory) + fetched_length - 1, input_buffer, input_length);
    put_clipboard_text();
    return 0;
}

int action_prepend()
{
    reserve_input_buffer();
    capture_input();
    if (input_length == 0) return 0;
    fetch_clipboard_text();
    alloc_joined_memory();
    std::memcpy(clip_memory, input_buffer, input_length);
    std::memcpy(bytes(clip_memory) + input_length - 1, fetch_memory, fetched_length);
    put_clipboard_text();
    return 0;
}

int action_read()
{
    fetch_clipboard_text();
    ULONG written;
    APIRET rc = DosWrite(1, fetch_memory, fetched_length - 1, &written);
    if (rc != NO_ERROR) fail("error %lu on DosWrite", static_cast<unsigned long>(rc));
    return 0;
}

int action_execute()
{
    if (echo_input)
        action_read();
    else
        fetch_clipboard_text();
    return crt::system(bytes(fetch_memory));
}
