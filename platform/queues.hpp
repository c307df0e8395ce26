// Queues. A name lives in the user's state directory, owned by one process at a time, and is
// free again the moment its owner ends, however it ends.
#pragma once

#include "os2_types.hpp"

// Creates the queue pszName ("\QUEUES\..."); ERROR_QUE_DUPLICATE while the name is owned.
APIRET DosCreateQueue(PHQUEUE phq, ULONG priority, PCSZ pszName);

// Reads the first element, waiting for it with DCWW_WAIT. The element's memory is freed by
// DosFreeMem. A queue that nothing can ever write gives ERROR_QUE_EMPTY rather than a hang.
APIRET DosReadQueue(HQUEUE hq, PREQUESTDATA pRequest, PULONG pcbData, PPVOID ppbuf,
                    ULONG ulElement, ULONG wait, PBYTE ppriority, HEV hsem);
