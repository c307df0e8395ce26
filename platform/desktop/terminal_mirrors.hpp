// Talking to tmux and to the controlling terminal, for the write-only mirrors of new texts where
// no desktop is: tmux's paste buffer (and, through tmux, the outer terminal's clipboard) and
// OSC 52 to the terminal. Which mirror a run uses is the choice's (desktop.hpp). A read asks the
// terminal (or tmux, which asks the outer terminal) for its clipboard first.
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
// The selection that OSC 52 names, in sending, clearing and asking: 'c' (the clipboard, the
// default) or 'p' (PRIMARY).
void plat_osc52_use_selection(char letter);
// Asks the terminal to clear its clipboard. 0 or -1.
int plat_osc52_clear(const plat_budget& budget);

// How long a terminal that has not answered at all is waited for: one that asks its user
// whether we may read the clipboard gives them this long, while one that refuses answers the
// sentinel at once.
constexpr int plat_osc52_quiet_ms = 5000;

// Asks the controlling terminal for its clipboard with OSC 52, the terminal in raw mode only for
// the time of the question, its settings restored before the return (and by
// plat_release_process_terminal at any end meanwhile). The first answer must come by the
// budget's answer deadline, each later piece by the stall rule. 1 with the text (its bytes up to
// the first NUL, *length of them, in buffer), 0 when the terminal gave no clipboard answer (or
// cannot be asked, as from a background job), -1 when its answer is not base64, decodes to more
// than capacity bytes, or stops short.
int plat_osc52_read(char* buffer, std::size_t capacity, std::size_t* length, const plat_budget& budget);
// Has tmux fetch the outer terminal's clipboard into a new paste buffer (refresh-client -l),
// waiting for it to the budget's answer deadline, and takes that buffer, else our own one. The
// values of plat_osc52_read; 0 when neither buffer is there.
int plat_tmux_read(char* buffer, std::size_t capacity, std::size_t* length, const plat_budget& budget);
// Notes the terminal's settings as they are before any question, in a process that uses the
// OSC 52 mirror, so that the end of this process can undo a question's raw mode that a process
// it started (and ended) left behind.
void plat_terminal_note_settings();
// Puts back the terminal's settings if the process ends during a question, or finds the
// terminal in the raw mode of a question made from the settings noted. Signal-safe.
void plat_release_process_terminal();
