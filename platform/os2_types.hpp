// Types, constants and error numbers of the OS/2 calls this layer provides, spelled and
// valued as the programs above it expect them.
#pragma once

#include <cstdint>

using ULONG = std::uint32_t;
using LONG = std::int32_t;
using USHORT = std::uint16_t;
using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using BOOL = std::uint32_t;
using APIRET = ULONG;
using PVOID = void*;
using PPVOID = void**;
using PSZ = char*;
using PCSZ = const char*;
using PULONG = ULONG*;
using PBYTE = BYTE*;

// A file handle is the process's file descriptor.
using HFILE = ULONG;
using PHFILE = HFILE*;
using HQUEUE = ULONG;
using PHQUEUE = HQUEUE*;
using HAB = ULONG;
using HMQ = ULONG;
using PID = ULONG;
using PPID = PID*;
using HEV = ULONG;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// Memory flags.
constexpr ULONG PAG_READ = 0x0001;
constexpr ULONG PAG_WRITE = 0x0002;
constexpr ULONG PAG_EXECUTE = 0x0004;
constexpr ULONG PAG_GUARD = 0x0008;
constexpr ULONG PAG_COMMIT = 0x0010;
constexpr ULONG PAG_DECOMMIT = 0x0020;
constexpr ULONG OBJ_TILE = 0x0040;
constexpr ULONG OBJ_GETTABLE = 0x0100;
constexpr ULONG OBJ_GIVEABLE = 0x0200;
constexpr ULONG PAG_DEFAULT = 0x0400;

// Exit list function codes; the invocation order travels in bits 8 to 15 of EXLST_ADD.
constexpr ULONG EXLST_ADD = 1;
constexpr ULONG EXLST_REMOVE = 2;
constexpr ULONG EXLST_EXIT = 3;

// Termination reasons passed to exit-list routines.
constexpr ULONG TC_EXIT = 0;
constexpr ULONG TC_HARDERROR = 1;
constexpr ULONG TC_TRAP = 2;
constexpr ULONG TC_KILLPROCESS = 3;

// Queue flags.
constexpr ULONG QUE_FIFO = 0;
constexpr ULONG QUE_LIFO = 1;
constexpr ULONG QUE_PRIORITY = 2;
constexpr ULONG QUE_NOCONVERT_ADDRESS = 0;
constexpr ULONG QUE_CONVERT_ADDRESS = 4;

constexpr ULONG DCWW_WAIT = 0;
constexpr ULONG DCWW_NOWAIT = 1;

// Session start values.
constexpr USHORT SSF_RELATED_INDEPENDENT = 0;
constexpr USHORT SSF_RELATED_CHILD = 1;
constexpr USHORT SSF_FGBG_FORE = 0;
constexpr USHORT SSF_FGBG_BACK = 1;
constexpr USHORT SSF_TRACEOPT_NONE = 0;
constexpr USHORT SSF_INHERTOPT_SHELL = 0;
constexpr USHORT SSF_INHERTOPT_PARENT = 1;
constexpr USHORT SSF_TYPE_DEFAULT = 0;
constexpr USHORT SSF_TYPE_FULLSCREEN = 1;
constexpr USHORT SSF_TYPE_WINDOWABLEVIO = 2;
constexpr USHORT SSF_TYPE_PM = 3;

// Clipboard formats and format-info flags.
constexpr ULONG CF_TEXT = 1;
constexpr ULONG CFI_OBJECT = 0x0100;
constexpr ULONG CFI_OWNERFREE = 0x0001;
constexpr ULONG CFI_OWNERDISPLAY = 0x0002;
constexpr ULONG CFI_HANDLE = 0x0200;
constexpr ULONG CFI_POINTER = 0x0400;

// Error numbers. The layer maps every Linux failure onto one of these.
constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_INVALID_FUNCTION = 1;
constexpr APIRET ERROR_FILE_NOT_FOUND = 2;
constexpr APIRET ERROR_PATH_NOT_FOUND = 3;
constexpr APIRET ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr APIRET ERROR_ACCESS_DENIED = 5;
constexpr APIRET ERROR_INVALID_HANDLE = 6;
constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr APIRET ERROR_WRITE_FAULT = 29;
constexpr APIRET ERROR_READ_FAULT = 30;
constexpr APIRET ERROR_GEN_FAILURE = 31;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_INTERRUPT = 95;
constexpr APIRET ERROR_BROKEN_PIPE = 109;
constexpr APIRET ERROR_DISK_FULL = 112;
constexpr APIRET ERROR_INVALID_NAME = 123;
constexpr APIRET ERROR_NO_DATA = 232;
constexpr APIRET ERROR_QUE_EMPTY = 342;
constexpr APIRET ERROR_QUE_NAME_NOT_EXIST = 343;
constexpr APIRET ERROR_QUE_DUPLICATE = 332;
constexpr APIRET ERROR_QUE_INVALID_HANDLE = 337;
constexpr APIRET ERROR_SMG_INVALID_PROGRAM_TYPE = 369;
constexpr APIRET ERROR_INVALID_ADDRESS = 487;

// The leading fields of a session's start record. Length says how many bytes of it the
// caller filled; a shorter record leaves the later fields at their defaults.
struct STARTDATA {
    USHORT Length;       // byte size of the fields given
    USHORT Related;      // SSF_RELATED_*
    USHORT FgBg;         // SSF_FGBG_*
    USHORT TraceOpt;     // SSF_TRACEOPT_*
    PSZ PgmTitle;        // session title, or null
    PSZ PgmName;         // program file name, looked up as for any program started by name
    PBYTE PgmInputs;     // argument string passed as the program's one argument, or null
    PBYTE TermQ;         // name of the queue that receives the termination record, or null
    PBYTE Environment;   // null: the caller's environment
    USHORT InheritOpt;   // SSF_INHERTOPT_*
    USHORT SessionType;  // SSF_TYPE_*
};
using PSTARTDATA = STARTDATA*;

// Identifies the writer of a queue element.
struct REQUESTDATA {
    PID pid;      // process that wrote the element
    ULONG ulData; // writer's request code
};
using PREQUESTDATA = REQUESTDATA*;

// A session's termination record, as it arrives in its termination queue.
struct TERMINATION_RECORD {
    USHORT session_id;  // session that ended
    USHORT result_code; // the program's exit status; nonzero for a signal's end too
};
