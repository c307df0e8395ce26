// Talking to tmux and to the controlling terminal, for the write-only mirrors of new texts where
// no desktop is: tmux's paste buffer (and, through tmux, the outer terminal's clipboard) and
// OSC 52 to the terminal. Which mirror a run uses is the choice's (desktop.hpp); reads never
// come from a mirror.
//
// Every step waits within the budget of the call that makes it: a tmux server that accepts no
// connection, a tmux that never answers, a terminal that takes no byte each end the step by the
// answer deadline; a peer that keeps taking a long text is given the stall rule for each piece.
#pragma once

#include "deadline.hpp"

#include <cstddef>

// Whether a tmux server accepts a connection on the socket a tmux command would reach (the
// first field of TMUX, else this user's default socket).
bool plat_tmux_ready(const plat_budget& budget);
// Puts text (length bytes, none of them NUL) into our paste buffer, or deletes the buffer
// for an empty text, since tmux keeps no empty one. 0 or -1.
int plat_tmux_load(const char* text, std::size_t length, const plat_budget& budget);
// Deletes our paste buffer: 0 when it is gone or was never there, -1 when the server cannot be
// reached.
int plat_tmux_clear(const plat_budget& budget);

// Whether the controlling terminal can be opened.
bool plat_terminal_ready(const plat_budget& budget);

// The largest text sent as OSC 52: terminals cap the sequence, some near 100 kB, and drop a
// longer one whole.
constexpr std::size_t plat_osc52_max_text = 74994; // 99,992 bytes of base64

// Sends text as OSC 52 to the controlling terminal: 0 when it is written, or when it was not
// sent because it is longer than plat_osc52_max_text; -1 on failure.
int plat_osc52_send(const char* text, std::size_t length, const plat_budget& budget);
// Asks the terminal to clear its clipboard. 0 or -1.
int plat_osc52_clear(const plat_budget& budget);
