// Anchor blocks, message queues and the clipboard. The clipboard is a per-user store in the
// state directory: one file per item, clipboard/<format>, holding exactly the item's bytes.
#pragma once

#include "os2_types.hpp"

// Returns 0 when the state directory cannot be used (not a directory, a symbolic link, owned
// by another user, open to group or others, or impossible to create).
HAB WinInitialize(ULONG flOptions);
BOOL WinTerminate(HAB hab);
HMQ WinCreateMsgQueue(HAB hab, LONG cmsg);
BOOL WinDestroyMsgQueue(HMQ hmq);

// True when the clipboard holds an item of format fmt; needs no open clipboard.
BOOL WinQueryClipbrdFmtInfo(HAB hab, ULONG fmt, PULONG prgfFmtInfo);

// Opens the clipboard for this process, waiting while another process has it open.
BOOL WinOpenClipbrd(HAB hab);
BOOL WinCloseClipbrd(HAB hab);

// The calls below need the clipboard open in this process.
BOOL WinEmptyClipbrd(HAB hab);

// Makes the giveable shared object at ulData the item of format fmt, replacing the old item
// in one step; the object then belongs to the clipboard. Items of other formats stay.
BOOL WinSetClipbrdData(HAB hab, ULONG ulData, ULONG fmt, ULONG rgfFmtInfo);

// The address of the item's data, readable until the clipboard is closed. A CF_TEXT item
// reads as if a NUL followed its bytes, so a text stored without one still ends.
ULONG WinQueryClipbrdData(HAB hab, ULONG fmt);
