// Write-only mirrors of new texts where no desktop is: tmux's paste buffer (and, through tmux,
// the outer terminal's clipboard) and OSC 52 to the controlling terminal. Reads never come from
// a mirror.
#pragma once

#include "desktop.hpp"

#include <cstddef>

// Whether the mirror can be used at all: a tmux server that accepts a connection, a controlling
// terminal that can be opened.
bool plat_mirror_ready(plat_mirror_kind mirror, const plat_budget& budget);

// The largest text sent as OSC 52: terminals cap the sequence, some near 100 kB, and drop a
// longer one whole.
constexpr std::size_t plat_osc52_max_text = 74994; // 99,992 bytes of base64

// Sends a new text (its bytes up to the first NUL) to the mirror. 0 when it is there, or when
// OSC 52 was not sent because the text is longer than plat_osc52_max_text; -1 on failure.
int plat_mirror_text(plat_mirror_kind mirror, const char* text, std::size_t length, const plat_budget& budget);

// Takes our text out of the mirror: tmux's buffer of ours is deleted, the terminal is asked to
// clear its clipboard. 0 or -1.
int plat_mirror_clear(plat_mirror_kind mirror, const plat_budget& budget);
