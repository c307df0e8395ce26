// How long the platform waits on a desktop, a mirror or a peer, and the one clock every such
// wait reads.
//
// A run's public call (a PM call, a mirror's write) decides its budget once, when it begins, and
// passes it down as absolute deadlines into every wait it makes: name lookups, opens, connects,
// the server's and the owner's first answers. A display that does not answer (a stopped owner,
// a hung server, a stale DISPLAY, a resolver that keeps silent) therefore never holds a call
// longer than its budget, however many steps the call takes. A transfer that keeps moving is
// never cut for being large: each piece must come within plat_desktop_stall_ms of the last, and
// the whole call ends by plat_desktop_call_ms whatever the peer does.
//
// Our owner has no run deadlines: it outlives a slow server and ends only on its own end
// conditions. Only each transfer it serves has the stall rule.
#pragma once

#include <poll.h>
#include <sys/socket.h>

// Milliseconds on CLOCK_MONOTONIC; a negative deadline is no deadline.
using plat_deadline = long long;
constexpr plat_deadline plat_no_deadline = -1;

// Connecting, owning, and the first answer to any request.
constexpr int plat_desktop_answer_ms = 1000;
// A transfer that makes no progress for this long has failed.
constexpr int plat_desktop_stall_ms = 2000;
// The most a public call may take, a transfer that keeps moving included.
constexpr int plat_desktop_call_ms = 60000;

// What an owner's serving loop returns when it gave up the selection at its clear time, while
// it still owned it.
constexpr int plat_served_until_clear = 2;

// The budget of one public call, fixed when the call begins.
struct plat_budget {
    plat_deadline answer; // every wait for a first answer
    plat_deadline end;    // the whole call
};
plat_budget plat_budget_for_call();

long long plat_now_ms();
plat_deadline plat_deadline_after(int ms);
// The deadline of the next piece of a transfer that has just moved.
plat_deadline plat_next_piece(const plat_budget& budget);
// The milliseconds left for poll: -1 for no deadline, 0 once it has passed.
int plat_ms_left(plat_deadline deadline);

// poll until deadline, going back to the wait after an interruption: the number of ready
// descriptors, 0 at the deadline, -1 on failure.
int plat_poll_until(pollfd* fds, nfds_t count, plat_deadline deadline);
// One descriptor: 1 when it is ready for events (or in error or hung up), 0 at the deadline,
// -1 on failure.
int plat_wait_fd(int fd, short events, plat_deadline deadline);
// Connects the non-blocking socket s before deadline: 0 connected, -1 with errno set
// (ETIMEDOUT at the deadline).
int plat_connect_until(int s, const sockaddr* address, socklen_t length, plat_deadline deadline);
