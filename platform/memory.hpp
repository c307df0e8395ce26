// Private and shared memory objects.
#pragma once

#include "os2_types.hpp"

// Reserves a private object of cb bytes; pages are committed now only with PAG_COMMIT.
APIRET DosAllocMem(PPVOID ppb, ULONG cb, ULONG flag);

// Commits (PAG_COMMIT), decommits (PAG_DECOMMIT) or changes the access of every page the range
// touches. The range must lie inside one object: 487 otherwise.
APIRET DosSetMem(PVOID pb, ULONG cb, ULONG flag);

// Frees the object whose base is pb, private or shared.
APIRET DosFreeMem(PVOID pb);

// Allocates an unnamed shared object below 4 GiB, at the same address in every process that
// gains access. pszName must be null: named objects are not supported.
APIRET DosAllocSharedMem(PPVOID ppb, PCSZ pszName, ULONG cb, ULONG flag);

// Gives this process access to the gettable object whose base is pb.
APIRET DosGetSharedMem(PVOID pb, ULONG flag);
