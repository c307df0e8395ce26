// tandrel: copies the clipboard's text into the shared object vorlix prepared and reports its
// length through vorlix's pipe. Status 0 on success, 1 on any failure; it writes nothing else.
#include "argument_string.hpp"
#include "fetch.hpp"
#include "os2.hpp"

#include <cstring>

namespace {
// The module's name and description, kept in the binary where `strings` finds them.
[[gnu::used]] const char module_name[] = "TANDREL";
[[gnu::used]] const char module_description[] = "Tandrel, PM server for vorlix";

// Each is set straight from its call and, nonzero, means its release is due.
HAB hab;
HMQ hmq;
BOOL clipboard_open;

void server_release(ULONG)
{
    if (clipboard_open) WinCloseClipbrd(hab);
    if (hmq) WinDestroyMsgQueue(hmq);
    if (hab) WinTerminate(hab);
    DosExitList(EXLST_EXIT, server_release);
}
} // namespace

int main(int argc, char* argv[])
{
    std::uint32_t address = 0, write_handle = 0;
    ULONG format_info = 0;
    ULONG count = 0;

    if (argc != 2) return 1;
    if (!decode_argument_string(argv[1], &address, &write_handle)) return 1;
    if (DosExitList(EXLST_ADD | (0x9F << 8), server_release) != NO_ERROR) return 1;
    hab = WinInitialize(0);
    if (!hab) return 1;
    hmq = WinCreateMsgQueue(hab, 0);
    if (!hmq) return 1;
    if (!WinQueryClipbrdFmtInfo(hab, CF_TEXT, &format_info)) return 1;
    // The clipboard stays open until the process ends; server_release closes it.
    clipboard_open = WinOpenClipbrd(hab);
    if (!clipboard_open) return 1;
    const char* text = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(WinQueryClipbrdData(hab, CF_TEXT)));
    if (text == nullptr) return 1;
    ULONG length = static_cast<ULONG>(std::strlen(text) + 1);

    PVOID memory = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(address));
    if (DosGetSharedMem(memory, PAG_READ | PAG_WRITE) != NO_ERROR) return 1;
    // Only the pages the text block covers: a commit past the object's end fails.
    if (DosSetMem(memory, length, PAG_COMMIT | PAG_DEFAULT) != NO_ERROR) return 1;
    std::memcpy(memory, text, length);
    // The length goes out only once the block is complete.
    if (DosWrite(write_handle, &length, length_message_size, &count) != NO_ERROR || count < length_message_size)
        return 1;
    return 0;
}
