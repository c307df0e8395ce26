// The fetch: vorlix starts tandrel, which copies the clipboard's text into a shared object of
// vorlix's and reports the text's length through vorlix's pipe. What both sides rely on besides
// the argument string (argument_string.hpp).
#pragma once

#include "os2_types.hpp"

// The termination queue that vorlix creates and names as the server's TermQ. The name is fixed,
// so only one fetch at a time can hold it.
inline constexpr char fetch_queue_name[] = "\\QUEUES\\ZT\\CLIPBOARD";

// The server, started by its bare file name.
inline constexpr char fetch_server_name[] = "tandrel.exe";

// The length message, the only thing ever written into the pipe, once, after the text block is
// complete in the object: the block's length with its NUL, as a 32-bit unsigned integer, least
// significant byte first (a text of 10 characters gives 0B 00 00 00). The pipe is made this
// size, and both sides pass their ULONG straight to DosWrite and DosRead, which is that layout
// on every machine the programs are built for.
constexpr ULONG length_message_size = 4;
static_assert(sizeof(ULONG) == length_message_size && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the length message is a ULONG as it lies in memory");

// What vorlix reports for a length message that no text block in the object can have: none, or
// more than the object holds, or a block that does not end with its NUL.
constexpr APIRET ERROR_INVALID_DATA = 13;

// The server's session: Length 32 covers exactly the fields up to SessionType.
inline STARTDATA fetch_start_data(const char* program, const char* inputs, const char* term_queue = fetch_queue_name)
{
    STARTDATA start = {};
    start.Length = 32;
    start.Related = SSF_RELATED_CHILD;  // it ends with vorlix
    start.FgBg = SSF_FGBG_BACK;
    start.TraceOpt = SSF_TRACEOPT_NONE;
    start.PgmTitle = nullptr;
    start.PgmName = const_cast<PSZ>(program);
    start.PgmInputs = reinterpret_cast<PBYTE>(const_cast<char*>(inputs)); // the argument string
    start.TermQ = reinterpret_cast<PBYTE>(const_cast<char*>(term_queue));
    start.Environment = nullptr;
    start.InheritOpt = SSF_INHERTOPT_PARENT; // the pipe's write end among the handles it inherits
    start.SessionType = SSF_TYPE_PM;
    return start;
}
