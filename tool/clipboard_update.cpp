// vorlix: every change it makes to the clipboard.
#include "vorlix.hpp"

#include <cstring>

void alloc_clip_memory(ULONG size)
{
    APIRET rc = DosAllocSharedMem(&clip_memory, nullptr, size, PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_GIVEABLE);
    if (rc != NO_ERROR) fail("error %lu on DosAllocSharedMem", static_cast<unsigned long>(rc));
}

void open_clipboard()
{
    if (clipboard_open) return;
    clipboard_open = WinOpenClipbrd(hab);
    if (!clipboard_open) fail("error on WinOpenClipbrd");
}

// Sets only the text item: items of other formats stay as they were.
void put_clipboard_text()
{
    open_clipboard();
    clipboard_given = WinSetClipbrdData(hab, static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(clip_memory)),
                                        CF_TEXT, CFI_POINTER);
    if (!clipboard_given) fail("error on WinSetClipbrdData");
}

int action_write()
{
    reserve_input_buffer();
    capture_input();
    if (input_length > 0) {
        alloc_clip_memory(input_length);
        std::memcpy(clip_memory, input_buffer, input_length);
        put_clipboard_text();
    } else {
        action_clear();
    }
    return 0;
}

int action_clear()
{
    open_clipboard();
    // Not the call's name, on purpose: scripts match the message as it has always read.
    if (!WinEmptyClipbrd(hab)) fail("error on WinClearClipbrd");
    return 0;
}
