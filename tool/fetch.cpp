// vorlix: the client side of the fetch protocol. tandrel reads the clipboard's text into a
// shared object of ours and reports its length through our pipe.
#include "argument_string.hpp"
#include "fetch.hpp"
#include "vorlix.hpp"

void fetch_clipboard_text()
{
    ULONG format_info = 0;
    HQUEUE queue = 0;
    STARTDATA start;
    ULONG session_id = 0;
    PID process_id = 0;
    char arguments[argument_string_size];
    REQUESTDATA request = {};
    ULONG element_length = 0;
    PVOID element = nullptr;
    BYTE priority = 0;
    ULONG count = 0;
    APIRET rc;

    // Without a text item nothing is made and tandrel is not started.
    if (!WinQueryClipbrdFmtInfo(hab, CF_TEXT, &format_info)) fail("no text in clipboard");

    rc = DosCreatePipe(&pipe_read, &pipe_write, length_message_size);
    if (rc != NO_ERROR) fail("error %lu on DosCreatePipe", static_cast<unsigned long>(rc));
    rc = DosCreateQueue(&queue, QUE_FIFO | QUE_CONVERT_ADDRESS, fetch_queue_name);
    if (rc != NO_ERROR) fail("error %lu on DosCreateQueue (%s)", static_cast<unsigned long>(rc), fetch_queue_name);
    rc = DosAllocSharedMem(&fetch_memory, nullptr, reserved_object_size, PAG_READ | PAG_WRITE | OBJ_GETTABLE);
    if (rc != NO_ERROR) fail("error %lu on DosAllocSharedMem", static_cast<unsigned long>(rc));

    start = fetch_start_data(fetch_server_name, arguments);
    encode_argument_string(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(fetch_memory)), pipe_write,
                           arguments);
    rc = DosStartSession(&start, &session_id, &process_id);
    if (rc != NO_ERROR) fail("%s: error %lu on DosStartSession", fetch_server_name, static_cast<unsigned long>(rc));

    rc = DosReadQueue(queue, &request, &element_length, &element, 0, DCWW_WAIT, &priority, 0);
    if (rc != NO_ERROR) fail("error %lu on DosReadQueue", static_cast<unsigned long>(rc));
    USHORT result_code = static_cast<TERMINATION_RECORD*>(element)->result_code;
    DosFreeMem(element);
    // "occured" is misspelt on purpose: scripts match the message as it has always read.
    if (result_code != 0) fail("%s: an error occured", fetch_server_name);

    // Read only now: the server has ended, so the message is complete or will never come.
    rc = DosRead(pipe_read, &fetched_length, length_message_size, &count);
    if (rc != NO_ERROR) fail("error %lu on DosRead from pipe", static_cast<unsigned long>(rc));
    if (count < length_message_size) fail("error %lu on DosRead from pipe", static_cast<unsigned long>(ERROR_NO_DATA));
    // A length that the object cannot hold, or a block without its terminator, came from
    // something other than a working server; using it would read past the text.
    if (fetched_length == 0 || fetched_length > reserved_object_size ||
        static_cast<const char*>(fetch_memory)[fetched_length - 1] != '\0')
        fail("error %lu on DosRead from pipe", static_cast<unsigned long>(ERROR_INVALID_DATA));
}
