// How long the platform waits on a desktop. A display that does not answer (a stopped owner, a
// hung server, a stale DISPLAY) must never hang a run, while a large transfer that keeps moving
// must never be cut.
#pragma once

// Connecting, owning, and the first answer to any request.
constexpr int plat_desktop_answer_ms = 1000;
// A transfer that makes no progress for this long has failed.
constexpr int plat_desktop_stall_ms = 2000;
