/*
 * Turns absolute deadlines on the monotonic clock into waits on descriptors. The time left is
 * worked out again before each poll, so an interrupted wait resumes with what remains and not with
 * its full length. The connect builds on the single-descriptor wait, which builds on the poll
 * loop, and nothing is kept between calls.
 */
#include "deadline.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <time.h>

long long plat_now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

plat_deadline plat_deadline_after(int ms) { return plat_now_ms() + ms; }

plat_budget plat_budget_for_call()
{
    long long now = plat_now_ms();
    return {now + plat_desktop_answer_ms, now + plat_desktop_call_ms};
}

// A piece that arrives at 59000 in a call ending at 60000 gives 60000, not 61000.
plat_deadline plat_next_piece(const plat_budget& budget)
{
    plat_deadline next = plat_deadline_after(plat_desktop_stall_ms);
    return budget.end < 0 ? next : std::min(next, budget.end);
}

int plat_ms_left(plat_deadline deadline)
{
    if (deadline < 0) return -1;
    long long left = deadline - plat_now_ms();
    // A deadline further off than an int can hold is clamped, since poll takes its timeout as an
    // int.
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

int plat_poll_until(pollfd* fds, nfds_t count, plat_deadline deadline)
{
    for (;;) {
        int ready = poll(fds, count, plat_ms_left(deadline));
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

int plat_wait_fd(int fd, short events, plat_deadline deadline)
{
    pollfd p = {fd, events, 0};
    int ready = plat_poll_until(&p, 1, deadline);
    return ready < 0 ? -1 : ready > 0 ? 1 : 0;
}

int plat_connect_until(int s, const sockaddr* address, socklen_t length, plat_deadline deadline)
{
    for (;;) {
        if (connect(s, address, length) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) break;
        // A unix socket whose listener's backlog is full says EAGAIN and never completes by
        // itself: it is tried again every few milliseconds while the deadline allows, as a
        // listener that drains its backlog would let it in.
        int left = plat_ms_left(deadline);
        if (left == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        poll(nullptr, 0, left < 0 || left > 10 ? 10 : left);
    }
    // The connection is now being made in the background. The socket turns writable when that
    // ends, in success or failure alike, so SO_ERROR has to be read to tell which.
    if (errno != EINPROGRESS) return -1;
    int ready = plat_wait_fd(s, POLLOUT, deadline);
    if (ready < 0) return -1;
    if (ready == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
    if (error == 0) return 0;
    errno = error;
    return -1;
}
