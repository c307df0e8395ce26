// The X11 CLIPBOARD selection, spoken directly on the X11 wire (the programs are static and may
// not load libxcb); PRIMARY instead, wherever CLIPBOARD is named below, in a process that uses
// PRIMARY (plat_selection, as it was when plat_x11_connect connected). One connection per process, made by plat_x11_connect and kept until
// plat_x11_disconnect or the end of the process. Every wait of a call (the name lookup, the
// authority file, the connect, the server's and the owner's first answers) ends by the answer
// deadline of the call's budget, and each piece of a transfer must come by the next piece's
// deadline (plat_next_piece), so nothing a display does can hang a run. No call opens a visible
// window or takes the keyboard focus; none prints or exits.
#pragma once

#include "deadline.hpp"

#include <cstddef>

// Connects to the display that display names (":N", ":N.S", "unix:N", "host:N" over TCP),
// sending MIT-MAGIC-COOKIE-1 from XAUTHORITY or ~/.Xauthority where the server asks for it (an
// authority file that is not a regular file is passed over).
// 0 once the server has accepted the connection; -1 when there is no such display, it refused
// the connection, or it did not answer in time.
int plat_x11_connect(const char* display, const plat_budget& budget = plat_budget_for_call());
void plat_x11_disconnect();

// 1 when CLIPBOARD has an owner that offers a text type (UTF8_STRING, STRING, TEXT,
// text/plain;charset=utf-8, text/plain), 0 when nothing is owned or no text is offered, -1 when
// the server or the owner failed or did not answer in time.
int plat_x11_has_text(const plat_budget& budget = plat_budget_for_call());

// The tag that our own owner put on its window (see plat_x11_serve), when the current owner of
// CLIPBOARD is one of ours: 1 with the tag NUL-terminated in out, 0 when the owner is not ours
// or nothing is owned, -1 on failure, a tag longer than capacity - 1 included.
int plat_x11_owner_tag(char* out, std::size_t capacity, const plat_budget& budget = plat_budget_for_call());

// Converts CLIPBOARD to text, preferring UTF8_STRING / text/plain;charset=utf-8, then STRING /
// text/plain, reading INCR transfers to the end. Up to capacity bytes are stored at buffer and
// *length is set to their number, or to capacity + 1 when the owner offered more: the read then
// stops at once, with the first capacity bytes at buffer, and the text is not whole. 0 when the
// owner's answer was taken, 1 when nothing is owned or the owner refused every text type, -1 on
// failure or when the deadlines pass.
int plat_x11_read_text(char* buffer, std::size_t capacity, std::size_t* length, const plat_budget& budget = plat_budget_for_call());

// Clears CLIPBOARD (owner None), so that whoever owned it, our owner included, loses it.
// 0 once the server has done it, -1 otherwise.
int plat_x11_clear(const plat_budget& budget = plat_budget_for_call());

// The owner's loop, for the owner process only. Takes CLIPBOARD with an unmapped window that
// carries tag, confirms the ownership by writing one byte to confirm_fd (and closing it) only
// once the server reports the window as the owner, then serves the first length bytes of the
// file item, read by pieces, to every requestor at once (TARGETS, TIMESTAMP, MULTIPLE,
// UTF8_STRING, STRING, TEXT, text/plain; INCR pieces of 256 KiB for larger texts). It waits on the
// server without deadlines, and ends only once another client has taken the selection or it has
// been cleared (after every transfer under way has finished), when the display goes, or when
// the item has been cut under it. Where a clipboard manager owns CLIPBOARD_MANAGER, the text is
// offered to it (SAVE_TARGETS). Returns 0 when it ended normally, -1 when the ownership could not
// be taken or confirmed in time (confirm_fd is then closed unwritten) or the connection failed
// before that. A text marked as a secret (plat_text_secret) is also offered as the target
// x-kde-passwordManagerHint, holding "secret", and is never offered to a clipboard manager;
// nor is PRIMARY.
// At clear_at (0: never), if it still owns the selection, it gives it up and ends with
// plat_served_until_clear.
int plat_x11_serve(int item, std::size_t length, const char* tag, int confirm_fd, plat_deadline clear_at = 0);
