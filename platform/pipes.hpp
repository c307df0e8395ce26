// Unnamed pipes and reads and writes on handles.
#pragma once

#include "os2_types.hpp"

// Creates an unnamed pipe. Both handles are inherited by programs this process starts, and
// neither is 0, 1 or 2. A read from the read end returns at once: an empty pipe whose writer
// still exists gives ERROR_NO_DATA instead of waiting.
APIRET DosCreatePipe(PHFILE phfRead, PHFILE phfWrite, ULONG cb);

// Reads up to cbRead bytes; *pcbActual is 0 at end of input. Waits for data.
APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual);

// Writes all cbWrite bytes; a closed reader gives ERROR_BROKEN_PIPE.
APIRET DosWrite(HFILE hFile, const void* pBuffer, ULONG cbWrite, PULONG pcbActual);

APIRET DosClose(HFILE hFile);
