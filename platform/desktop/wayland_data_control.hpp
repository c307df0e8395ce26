// The Wayland clipboard (or primary selection) through a data-control protocol (ext_data_control_manager_v1, else
// zwlr_data_control_manager_v1), spoken directly on the Wayland wire (the programs are static
// and may not load libwayland-client). One connection per process, made by
// plat_wayland_connect and kept until plat_wayland_disconnect or the end of the process. Every
// call that waits on the compositor or on another client has a deadline from its budget: the
// answer deadline for connecting and every first answer, the stall rule (plat_next_piece) for
// each later piece of a transfer. No surface is
// ever made, nothing takes the keyboard focus; no call prints or exits.
#pragma once

#include "deadline.hpp"

#include <cstddef>

// Connects to the compositor that WAYLAND_DISPLAY names (a name under XDG_RUNTIME_DIR, or an
// absolute path), binds a seat and the data-control manager and gets the seat's data device.
// display is what WAYLAND_DISPLAY holds: null means "wayland-0", as for every Wayland client,
// and an empty name names nothing. 0 on success; -1 when there is no such compositor, it
// refused the connection, it offers no data-control global or no seat, or it did not answer
// in time. It waits for one answer (the globals); the calls that need the selection wait for
// the second. Where the process uses PRIMARY (plat_selection), it waits for the second too
// and fails unless the compositor has a primary selection: zwlr_data_control_manager_v1 of
// version 2 or ext_data_control_manager_v1, and a primary_selection event for the new device.
int plat_wayland_connect(const char* display, const plat_budget& budget = plat_budget_for_call());
void plat_wayland_disconnect();

// A program we start to read the clipboard takes over our connection rather than making its
// own: connecting, binding and learning the selection again is a third of a short paste. The
// word it inherits, "VORLIX_WAYLAND_CONNECTION=" and our pid, the descriptor and the state of
// the connection's objects in hex, is written only while nothing is under way on it (no
// message half read, no sync unanswered, no source of ours; queued requests are sent first)
// and the selection is not one of ours, whose reader asks the store instead. false, and
// nothing written, otherwise.
// Once the program has started, plat_wayland_disconnect lets our end go: the program's copy of
// the descriptor keeps the connection, which is then its own.
bool plat_wayland_handover_entry(char* out, std::size_t capacity, int* fd);
const char* plat_wayland_handover_name();
// Takes over the connection that the parent's word names, once per process: 0 when it is ours
// now, -1 when there is no word, it is not our parent's, or its descriptor is no stream
// socket connected to the compositor that display names (the caller then connects itself).
// A descriptor from our parent that fails the checks is closed.
int plat_wayland_adopt(const char* display);
// Makes the socket that the parent's word names close-on-exec again at once, whether or not the
// process ever takes it over: no program it starts inherits the connection.
void plat_wayland_claim_inherited();

// 1 when the current selection offers a text type (text/plain;charset=utf-8, text/plain,
// UTF8_STRING, TEXT, STRING), 0 when there is no selection or it offers no text, -1 on failure.
int plat_wayland_has_text(const plat_budget& budget = plat_budget_for_call());

// The tag that our own owner offered (see plat_wayland_serve), when the current selection is
// one of ours: 1 with the tag NUL-terminated in out, 0 when it is not ours or there is none,
// -1 on failure, a tag that does not fit in capacity bytes with its NUL included (never cut).
int plat_wayland_owner_tag(char* out, std::size_t capacity, const plat_budget& budget = plat_budget_for_call());

// Receives the selection as text, preferring text/plain;charset=utf-8 / UTF8_STRING, then
// text/plain / STRING, to the end of the transfer, storing it at buffer and its length in
// *length, or capacity + 1 when the source sent more than capacity bytes: the read then stops at
// the first byte past it, with the first capacity bytes at buffer, and the text is not whole (as
// for X11). 0 when the source's text was taken, 1 when there is no selection or it offers no
// text, -1 on failure: the owner sent nothing within the answer deadline, stalled (or the reader
// was held up past the stall rule, after which an owner may have dropped the paste); the compositor
// went during the transfer; or the offer read was replaced before the compositor confirmed the
// end of the transfer (the protocol carries no length: a source cancelled by another copy ends
// its pipe as if its text were whole). The buffer is written in order as the bytes come, so
// its pages are first touched here: 60 MiB into 4 KiB pages costs twice the transfer, into
// huge pages (the platform's large objects) nothing to speak of.
int plat_wayland_read_text(char* buffer, std::size_t capacity, std::size_t* length, const plat_budget& budget = plat_budget_for_call());

// Clears the selection, so that whoever offered it, our owner included, loses it. 0 once the
// compositor has taken the request (a round trip), -1 otherwise.
int plat_wayland_clear(const plat_budget& budget = plat_budget_for_call());

// The owner's loop, for the owner process only, once on the connection plat_wayland_connect
// made.
// Offers the text types and tag (at most 255 bytes) as the selection, confirms by writing one
// byte to confirm_fd (and closing it) once the compositor has taken the selection without
// cancelling it within the answer deadline, then sends the first length bytes of the regular
// file item (by reads, never a mapping) to every receiver, as many at once as memory and
// descriptors allow, until the source is cancelled (another client took the selection, or it
// was cleared) or the compositor goes; pastes under way are finished first, and one that
// stalls is dropped. An item that holds fewer than length bytes when they are sent (another
// program cut it) ends the owner: it gives up the selection, then closes every paste. SIGPIPE
// is ignored from here on. Returns 0 when it ended normally (the compositor going or the item
// cut is a normal end), -1 when the selection could not be set or confirmed in time
// (confirm_fd is then closed unwritten) or the compositor reported a protocol error.
// At clear_at (0: never), if the source is still the selection, it withdraws it (the compositor
// clears the selection only while it is ours), closes the pastes and ends with
// plat_served_until_clear.
int plat_wayland_serve(int item, std::size_t length, const char* tag, int confirm_fd, plat_deadline clear_at = 0);
